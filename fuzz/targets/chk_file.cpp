// Checkpoint files: the encrypted file as stored, then the tables behind the decryption.
#include <stdexcept>

#include "data/collection_files.hpp"
#include "data/file_naming.hpp"
#include "data/zdc_metadata.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvane;
    fuzz::ensure_loggers();
    static const auto record = fuzz::sample_record();
    const auto& log = fuzz::quiet_logger();
    const std::string name = record->basename + ".chk";
    std::vector<std::uint8_t> plain;
    const bool raw = size > 0 && data[0] == 0xff;  // now and then the stored bytes as they are
    try {
        if (raw) {
            fuzz::write_scratch(name, data + 1, size - 1);
        } else {
            const auto cipher = fuzz::sealed_checkpoint(data, size);
            fuzz::write_scratch(name, cipher.data(), cipher.size());
        }
        load_checkpoint_file(fuzz::scratch_dir(), record, plain, log);
    } catch (const std::runtime_error&) {
        // "Failed to decrypt checkpoint file" and the other refusals
    }
    return 0;
}

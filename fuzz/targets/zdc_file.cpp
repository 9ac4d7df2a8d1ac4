// Collection-details files: the table in the clear, and the same bytes behind the collection's
// encryption (so the fuzzer explores what a decrypted file can hold).
#include <stdexcept>

#include "data/collection_files.hpp"
#include "data/zdc_metadata.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvane;
    fuzz::ensure_loggers();
    const auto& log = fuzz::quiet_logger();
    ZDCMetadata::fromFlatBuffer(data, size, log);
    const std::string plain = fuzz::write_scratch("plain.zdc", data, size);
    load_collection_details(plain, log, nullptr, nullptr);
    const auto cipher = fuzz::encrypt_for_fuzz(data, size);
    const std::string secret = fuzz::write_scratch("secret.zdc", cipher.data(), cipher.size());
    load_collection_details(secret, log, fuzz::fuzz_key().data(), fuzz::fuzz_iv().data());
    return 0;
}

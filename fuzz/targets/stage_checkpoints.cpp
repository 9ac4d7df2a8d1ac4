// The merge's and the pyramid's checkpoints behind the collection's encryption.
#include <stdexcept>

#include "fuzz_support.hpp"
#include "level_n/level_n_checkpoint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvane;
    fuzz::ensure_loggers();
    // One record serves all runs, so each run overwrites the same file.
    static const auto record = fuzz::sample_record();
    const auto cipher = fuzz::sealed_checkpoint(data, size);
    fuzz::write_scratch(record->basename + ".chk", cipher.data(), cipher.size());
    try {
        // Both loaders read the same file. Separate try blocks let the second run even when the
        // first refuses the input.
        load_merge_checkpoint(fuzz::scratch_dir(), record, fuzz::quiet_logger());
    } catch (const std::runtime_error&) {
    }
    try {
        const auto read = load_level_n_checkpoint(fuzz::scratch_dir(), record, fuzz::quiet_logger());
        // The resume point is computed only when the file held a level-N checkpoint.
        if (read.found == LevelNCheckpointRead::Found::LEVEL_N) read.state.resumePoint();
    } catch (const std::runtime_error&) {
    }
    return 0;
}

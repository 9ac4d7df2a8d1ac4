// Tile chunks as read back from a data fragment: spectrogram and IQ chunks. The readers' own
// errors are std::runtime_error; anything else (an OpenCV exception, say) escapes and ends the run.
#include <stdexcept>

#include "fuzz_support.hpp"
#include "tile_store/tile_chunk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvane;
    fuzz::ensure_loggers();
    try {
        decode_tile_chunk(data, size);
    } catch (const std::runtime_error&) {
    }
    try {
        decode_iq_tile_chunk(data, size);
    } catch (const std::runtime_error&) {
    }
    return 0;
}

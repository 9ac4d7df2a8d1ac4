// A whole raw file through the block reader: every block's header, skips and decoding of every
// channel, as stage ONE reads them.
#include <stdexcept>

#include "fuzz_support.hpp"
#include "level_0/guppi_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvane;
    fuzz::ensure_loggers();
    const std::string path = fuzz::write_scratch("raw.0000.raw", data, size);
    try {
        GuppiReader reader(path, (size & 1) != 0, (size & 2) != 0);
        for (int i = 0; i < 64 && !reader.is_past_last_file(); ++i) {
            // Alternate decoding everything, a channel range and skipping the data portion.
            const bool read = (i % 3) != 2;
            if (!reader.advance_block(read, i % 3 == 1 ? 1 : 0, i % 3 == 1 ? 2 : -1)) break;
        }
    } catch (const std::runtime_error&) {
        // GuppiReadError and the other refusals are the reader's own clear errors
    }
    return 0;
}

// The 88-byte index records of ".zdm" and ".iqm" files, as loaded from memory with and without
// duplicates, under a byte limit and with a hash to check.
#include <vector>

#include "data/index_files.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvane;
    fuzz::ensure_loggers();
    const std::vector<std::uint8_t> bytes(data, data + size);
    const auto& log = fuzz::quiet_logger();
    const bool skip = size > 0 && (data[0] & 1) != 0;
    loadZDM(bytes, skip, log, -1, "");
    loadIQM(bytes, skip, log, -1, "");
    loadZDM(bytes, !skip, log, static_cast<std::int64_t>(size / 2), std::string(64, '0'));
    return 0;
}

// Tag files as found in a backend's tag directories, read with and without their images.
#include <vector>

#include "data/tag.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvane;
    fuzz::ensure_loggers();
    const std::vector<std::uint8_t> bytes(data, data + size);
    Tag::fromFlatBuffer(bytes, true, fuzz::quiet_logger());
    Tag::fromFlatBuffer(bytes, false, fuzz::quiet_logger());
    return 0;
}

// The archive file list, as fetched from the bucket or found in the share directory.
#include <stdexcept>

#include "archive/archive_list.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvane;
    fuzz::ensure_loggers();
    try {
        read_archive_list(data, size);
    } catch (const std::runtime_error&) {
        // ArchiveListError: the list's own clear refusal
    }
    return 0;
}

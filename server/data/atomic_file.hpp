#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvane {

// Writes bytes to path through "{path}.tmp" (write, flush, fsync, close, rename). On failure the
// ".tmp" file is removed and the target is untouched.
struct ReplaceResult {
    enum Step { done, open, write, rename } step = done;
    std::string tmp;     // the temporary path
    std::string reason;  // the system's text of the failure
    explicit operator bool() const { return step == done; }
};
ReplaceResult replace_file_atomically(const std::string& path, const void* data, std::size_t size);
inline ReplaceResult replace_file_atomically(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    return replace_file_atomically(path, bytes.data(), bytes.size());
}

}  // namespace zelvane

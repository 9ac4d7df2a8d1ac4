#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvane {

// Writes bytes to path through "{path}.tmp" (write, flush, fsync, close, rename). On failure the
// ".tmp" file is removed and the target is untouched. With DirectorySync::YES the directory is
// flushed after the rename as well, so the new file survives a power cut (checkpoints and the
// files they rely on); a failure there (SYNC) comes after the target was replaced.
enum class DirectorySync { NO, YES };
struct ReplaceResult {
    // (The lower-case names are the earlier ones, until every caller uses the upper-case names.)
    enum Step { DONE, OPEN, WRITE, RENAME, SYNC, done = DONE, open = OPEN, write = WRITE, rename = RENAME } step = DONE;
    std::string tmp;     // the temporary path
    std::string reason;  // the system's text of the failure
    explicit operator bool() const { return step == DONE; }
};
ReplaceResult replace_file_atomically(const std::string& path, const void* data, std::size_t size,
                                      DirectorySync directory = DirectorySync::NO);
inline ReplaceResult replace_file_atomically(const std::string& path, const std::vector<std::uint8_t>& bytes,
                                             DirectorySync directory = DirectorySync::NO) {
    return replace_file_atomically(path, bytes.data(), bytes.size(), directory);
}

}  // namespace zelvane

/*
 * Replaces a file by writing the new content to a ".tmp" file beside it, syncing and closing that,
 * and renaming it over the target, so a failed write leaves the old file in place. The result
 * names the step that failed and the reason.
 */
#include "data/atomic_file.hpp"

#include "data/durable_file.hpp"
#include "data/file_handle.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace zelvane {

ReplaceResult replace_file_atomically(const std::string& path, const void* data, std::size_t size,
                                      DirectorySync directory) {
    ReplaceResult r;
    r.tmp = path + ".tmp";
    FileHandle f = FileHandle::open(r.tmp, "wb");
    if (!f) {
        r.step = ReplaceResult::OPEN;
        r.reason = std::strerror(errno);
        return r;
    }
    // A size of 0 skips fwrite(), so data may be null then; the sync runs only after a complete
    // write.
    const bool written = (size == 0 || std::fwrite(data, 1, size, f.get()) == size) && sync_stream(f.get(), r.tmp);
    // Saved before close(), which runs in either case and may change errno.
    const int e = errno;
    const bool closed = f.close();
    if (!written || !closed) {
        r.step = ReplaceResult::WRITE;
        r.reason = std::strerror(written ? errno : e);
    } else {
        std::error_code ec;
        fs::rename(r.tmp, path, ec);
        if (ec) {
            r.step = ReplaceResult::RENAME;
            r.reason = ec.message();
        } else if (directory == DirectorySync::YES && !sync_directory(fs::path(path).parent_path().string())) {
            r.step = ReplaceResult::SYNC;
            r.reason = std::strerror(errno);
            return r;  // the target is the new file already; there is no ".tmp" left to remove
        }
    }
    if (!r) {
        // A failed removal is ignored, so the result keeps the original step and reason.
        std::error_code ignored;
        fs::remove(r.tmp, ignored);
    }
    return r;
}

}  // namespace zelvane

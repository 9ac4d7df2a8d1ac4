/*
 * Forces file and directory contents to disk, through a replaceable hook when one is set and
 * through fsync otherwise.
 */
#include "data/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace zelvane {

namespace {

std::mutex seam_mutex;
SyncSeam seam;

int run_sync(int fd, const std::string& path) {
    SyncSeam s;
    {
        // Copied under the lock but called outside it, so a slow hook doesn't block set_sync_seam.
        std::lock_guard lock(seam_mutex);
        s = seam;
    }
    if (s) return s(fd, path);
    int rc = 0;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

void set_sync_seam(SyncSeam next) {
    std::lock_guard lock(seam_mutex);
    seam = std::move(next);
}

bool sync_descriptor(int fd, const std::string& path) { return fd >= 0 && run_sync(fd, path) == 0; }

bool sync_stream(std::FILE* stream, const std::string& path) {
    // fflush must come first, since fsync can't see bytes still in the stream's buffer.
    return stream != nullptr && std::fflush(stream) == 0 && sync_descriptor(fileno(stream), path);
}

bool sync_directory(const std::string& directory) {
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = sync_descriptor(fd, directory);
    // close may overwrite errno, which callers need for the sync failure.
    const int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

}  // namespace zelvane

#pragma once
// Every flush to the disk of this process (data/durable_file.hpp), in order, while the object
// lives; the flushes still happen. Header-only.

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "data/durable_file.hpp"

namespace zelvane::test {

class SyncTrace {
public:
    SyncTrace() {
        set_sync_seam([this](int fd, const std::string& path) {
            {
                std::lock_guard lock(mutex_);
                paths_.push_back(path);
            }
            return ::fsync(fd);
        });
    }
    ~SyncTrace() { set_sync_seam({}); }
    SyncTrace(const SyncTrace&) = delete;
    SyncTrace& operator=(const SyncTrace&) = delete;

    std::vector<std::string> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
};

}  // namespace zelvane::test

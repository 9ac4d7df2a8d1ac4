#pragma once
// Every flush to the disk of this process (data/durable_file.hpp), in order, while the object
// lives; the flushes still happen. Header-only.

#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "data/durable_file.hpp"

namespace zelvane::test {

class SyncTrace {
public:
    // at_each: called with each path before it is flushed (to look at the files at that moment).
    explicit SyncTrace(std::function<void(const std::string&)> at_each = {}) : at_each_(std::move(at_each)) {
        set_sync_seam([this](int fd, const std::string& path) {
            if (at_each_) at_each_(path);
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
    std::function<void(const std::string&)> at_each_;
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
};

}  // namespace zelvane::test

#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace zelvane {

// The MD5 of a file that is being written, computed beside the writer: the bytes already in the
// file are read once, then every block handed to feed() is hashed from memory on a task of its own,
// so a downloaded file is never read back and the transfer never waits for the digest (unless the
// task falls more than `max_queued_bytes` behind, which bounds the memory).
class StreamingMd5 {
public:
    // Starts the task: it first hashes the first `prefix_bytes` of the file at `path` (none: 0).
    StreamingMd5(const std::string& path, std::uint64_t prefix_bytes,
                 std::size_t max_queued_bytes = std::size_t{64} << 20);
    // Abandons a digest that was not finished.
    ~StreamingMd5();
    StreamingMd5(const StreamingMd5&) = delete;
    StreamingMd5& operator=(const StreamingMd5&) = delete;

    void feed(const void* data, std::size_t size);
    // No more bytes: the future gives the 32 lower-case hex digits, or an empty text when the
    // bytes on disk could not be read. Call once.
    std::future<std::string> finish();
    // Drops the digest (the transfer failed); the task ends soon.
    void abandon();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::future<std::string> result_;
    bool finished_ = false;
};

}  // namespace zelvane

/*
 * Computes an MD5 on a separate task while the data is still arriving. The caller's thread packs
 * bytes into blocks and queues them; the task hashes the file's prefix first and then the queued
 * blocks in order, handing emptied blocks back for reuse. One mutex and one condition variable
 * serve both directions: the task waits for blocks, the feeder for room. feed() comes first, then
 * either finish(), which gives away the future, or abandon(), which empties the queue and waits
 * for the task.
 */
#include "engine/streaming_md5.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "data/hashing.hpp"

namespace zelvane {

namespace {
constexpr std::size_t block_bytes = std::size_t{1} << 20;
}

// Owned jointly by the StreamingMd5 object and the task, so it lives until both have let go. The
// mutex guards the queue, the spares, the byte count and the flags; filling needs no lock because
// the task never touches it.
struct StreamingMd5::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::vector<char>> full;    // blocks waiting to be hashed, in order
    std::vector<std::vector<char>> spare;  // hashed blocks for reuse
    // Counts the blocks in full plus the one being hashed, whose size is taken off only after
    // md5.update.
    std::size_t queued_bytes = 0;
    std::size_t max_queued_bytes = 0;
    bool done = false;
    bool abandoned = false;
    std::vector<char> filling;  // the block feed() fills (job thread only)

    std::string run(const std::string& path, std::uint64_t prefix_bytes) {
        Md5Stream md5;
        if (!md5.open()) return fail();
        if (prefix_bytes > 0 && !hash_prefix(md5, path, prefix_bytes)) return fail();
        for (;;) {
            std::vector<char> block;
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return abandoned || done || !full.empty(); });
                if (abandoned) return {};
                if (full.empty()) break;  // done and drained
                block = std::move(full.front());
                full.pop_front();
            }
            md5.update(block.data(), block.size());
            {
                std::lock_guard lock(mutex);
                // abandon() may have set queued_bytes to 0 during the update; subtracting then
                // would wrap the unsigned count.
                if (abandoned) return {};
                queued_bytes -= block.size();
                block.clear();
                if (spare.size() < 4) spare.push_back(std::move(block));
            }
            cv.notify_all();
        }
        Digest16 digest{};
        md5.digestSoFar(digest);
        return digest16_to_hex(digest);
    }

    // True only if exactly prefix_bytes were read: 2.5 MiB takes reads of 1, 1 and 0.5 MiB. A
    // short file or an abandoned digest leaves left above 0.
    bool hash_prefix(Md5Stream& md5, const std::string& path, std::uint64_t prefix_bytes) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return false;
        std::vector<char> buf(block_bytes);
        std::uint64_t left = prefix_bytes;
        while (left > 0) {
            {
                std::lock_guard lock(mutex);
                if (abandoned) break;
            }
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
            const std::size_t got = std::fread(buf.data(), 1, want, f);
            if (got != want) break;
            md5.update(buf.data(), got);
            left -= got;
        }
        std::fclose(f);
        return left == 0;
    }

    // An unreadable prefix gives no digest; the queue is still drained so feed() never blocks.
    std::string fail() {
        std::unique_lock lock(mutex);
        abandoned = true;
        full.clear();
        queued_bytes = 0;
        cv.notify_all();
        return {};
    }

    void push_filling() {
        if (filling.empty()) return;
        std::unique_lock lock(mutex);
        // An empty queue admits a block even over the limit: with a limit of 1 MiB and one full
        // block being hashed, a second may wait, 2 MiB in all.
        cv.wait(lock, [&] { return abandoned || queued_bytes + filling.size() <= max_queued_bytes || full.empty(); });
        if (abandoned) {
            filling.clear();
            return;
        }
        queued_bytes += filling.size();
        full.push_back(std::move(filling));
        filling.clear();
        if (!spare.empty()) {
            filling = std::move(spare.back());
            spare.pop_back();
        }
        lock.unlock();
        cv.notify_all();
    }
};

StreamingMd5::StreamingMd5(const std::string& path, std::uint64_t prefix_bytes, std::size_t max_queued_bytes)
    : shared_(std::make_shared<Shared>()) {
    shared_->max_queued_bytes = std::max(max_queued_bytes, block_bytes);
    shared_->filling.reserve(block_bytes);
    result_ = std::async(std::launch::async, [s = shared_, path, prefix_bytes] { return s->run(path, prefix_bytes); });
}

StreamingMd5::~StreamingMd5() {
    if (!finished_) abandon();
}

// With 0.75 MiB in filling, 0.5 MiB of data is split: 0.25 MiB completes the block, which is
// queued, and 0.25 MiB starts the next.
void StreamingMd5::feed(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    Shared& s = *shared_;
    while (size > 0) {
        if (s.filling.capacity() < block_bytes) s.filling.reserve(block_bytes);
        const std::size_t n = std::min(size, block_bytes - s.filling.size());
        s.filling.insert(s.filling.end(), p, p + n);
        p += n;
        size -= n;
        if (s.filling.size() == block_bytes) s.push_filling();
    }
}

std::future<std::string> StreamingMd5::finish() {
    // The partly filled block goes in before done is set; otherwise the task could find the queue
    // empty and done true, and end without the last bytes.
    shared_->push_filling();
    {
        std::lock_guard lock(shared_->mutex);
        shared_->done = true;
    }
    shared_->cv.notify_all();
    finished_ = true;
    return std::move(result_);
}

void StreamingMd5::abandon() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->abandoned = true;
        shared_->full.clear();
        shared_->queued_bytes = 0;
    }
    shared_->cv.notify_all();
    finished_ = true;
    // After finish() the future has been moved out and is no longer valid, so there is nothing to
    // wait for.
    if (result_.valid()) result_.wait();
}

}  // namespace zelvane

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zelvane {

// Progress of one tiling stage of a job. The job thread writes it while the window reads it on every
// frame, so each figure is an atomic of its own (relaxed order: each is a single value with a single
// writer at a time, and the panel only shows them).
struct StageProgress {
    std::atomic<bool> complete{false};  // stage ONE: worked through its last pass
    std::atomic<double> value{0.0};     // stage ONE: Hz x s done; stages TWO and THREE: percent
    std::atomic<std::uint64_t> checkpoints{0};
    std::atomic<std::int64_t> start_time{now_seconds()};
    std::atomic<std::int64_t> elapsed{0};

    StageProgress() = default;
    StageProgress(const StageProgress&) = delete;
    StageProgress& operator=(const StageProgress&) = delete;

    void reset() {
        complete.store(false, std::memory_order_relaxed);
        value.store(0.0, std::memory_order_relaxed);
        checkpoints.store(0, std::memory_order_relaxed);
        start_time.store(now_seconds(), std::memory_order_relaxed);
        elapsed.store(0, std::memory_order_relaxed);
    }

    void add_value(double delta) {
        value.store(value.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    }

    static std::int64_t now_seconds() {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

}  // namespace zelvane

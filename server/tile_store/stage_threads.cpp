#include "tile_store/stage_threads.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <opencv2/core/utility.hpp>

namespace zelvane {

std::uint64_t usable_cores() {
    // The machine's core count overstates what a process confined to fewer cores (taskset, a
    // container's cpuset) can run on: threads beyond its set only queue for the same cores.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::uint64_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::uint64_t stage_thread_count() {
    const std::uint64_t cores = usable_cores();
    const char* text = std::getenv("ZELVANE_THREADS");
    if (text == nullptr) return cores;
    std::uint64_t wanted = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, wanted);
    if (ec != std::errc() || ptr != end || wanted == 0 || wanted > cores) return cores;
    return wanted;
}

StageThreadsScope::StageThreadsScope(std::uint64_t threads) {
#if defined(__SANITIZE_THREAD__)
    // Under the race detector the pool stays on the calling thread (see side_by_side.hpp).
    (void)threads;
#else
    previous_ = cv::getNumThreads();
    const int wanted = static_cast<int>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(threads, 1024)));
    if (wanted != previous_) {
        // One thread means the calling thread alone (the library's 1 would still start a pool).
        cv::setNumThreads(wanted == 1 ? 0 : wanted);
        changed_ = true;
    }
#endif
}

StageThreadsScope::~StageThreadsScope() {
    if (changed_) cv::setNumThreads(previous_);
}

}  // namespace zelvane

#pragma once

#include <cstdint>

namespace zelvane {

// The cores this process may run on (its CPU affinity), at least 1.
std::uint64_t usable_cores();

// How many threads a stage works with: every core the process may run on, or fewer when the environment
// variable ZELVANE_THREADS holds a smaller positive number (a value that is not a positive whole
// number, or one above that count, leaves all of them in use).
std::uint64_t stage_thread_count();

// Holds the library's thread pool at a thread count for as long as it lives, and gives the pool
// back its earlier count when it goes (after a stop or an error as well).
class StageThreadsScope {
public:
    explicit StageThreadsScope(std::uint64_t threads);
    ~StageThreadsScope();
    StageThreadsScope(const StageThreadsScope&) = delete;
    StageThreadsScope& operator=(const StageThreadsScope&) = delete;

private:
    int previous_ = 0;
    bool changed_ = false;
};

}  // namespace zelvane

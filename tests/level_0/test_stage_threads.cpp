#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <opencv2/core/utility.hpp>

#include "tile_store/stage_threads.hpp"

namespace zelvane {
namespace {

TEST(StageThreads, CountFromTheMachineLoweredByTheEnvironment) {
    const std::uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
    struct Case {
        const char* value;  // nullptr: unset
        std::uint64_t expected;
    };
    const std::string above = std::to_string(cores + 1);
    const Case cases[] = {
        {nullptr, cores}, {"1", 1},      {"", cores},    {"0", cores},           {"-2", cores},
        {"2x", cores},    {" 2", cores}, {"abc", cores}, {above.c_str(), cores}, {"99999999999999999999999", cores},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        if (c.value == nullptr) {
            unsetenv("ZELVANE_THREADS");
        } else {
            setenv("ZELVANE_THREADS", c.value, 1);
        }
        EXPECT_EQ(stage_thread_count(), c.expected);
    }
    if (cores >= 2) {
        setenv("ZELVANE_THREADS", "2", 1);
        EXPECT_EQ(stage_thread_count(), 2u);
    }
    unsetenv("ZELVANE_THREADS");
}

#if !defined(__SANITIZE_THREAD__)
// The threads the library's pool runs a loop of many items on.
std::set<std::thread::id> pool_threads() {
    std::mutex m;
    std::set<std::thread::id> ids;
    cv::parallel_for_(cv::Range(0, 256), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
            volatile double x = 0;
            for (int k = 0; k < 20000; ++k) x = x + k;  // long enough for the pool to share out
        }
        const std::lock_guard<std::mutex> lock(m);
        ids.insert(std::this_thread::get_id());
    });
    return ids;
}

TEST(StageThreadsScope, OneThreadIsTheCallingThreadAndTheCountComesBackAfterAnError) {
    const int before = cv::getNumThreads();
    try {
        const StageThreadsScope scope(1);
        EXPECT_EQ(pool_threads(), std::set<std::thread::id>{std::this_thread::get_id()});
        throw std::runtime_error("mid-stage");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(cv::getNumThreads(), before);
}
#endif

}  // namespace
}  // namespace zelvane

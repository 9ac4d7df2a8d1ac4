#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "tile_store/side_by_side.hpp"
#include "tile_store/stage_threads.hpp"

namespace zelvane {
namespace {

// The cores of the calling thread's affinity mask, as the kernel reports them.
std::uint64_t affinity_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    return static_cast<std::uint64_t>(CPU_COUNT(&set));
}

TEST(StageThreads, CountFromTheMachineLoweredByTheEnvironment) {
    const std::uint64_t cores = affinity_cores();
    ASSERT_GT(cores, 0u);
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

TEST(StageThreads, CountFromTheCoresTheProcessMayRunOnNotTheMachine) {
    // Confine the calling thread to its first one or two allowed cores (as taskset does to a
    // process): the count follows the mask, and ZELVANE_THREADS may only lower it further.
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    int kept = 0;
    for (int c = 0; c < CPU_SETSIZE && kept < 2; ++c) {
        if (CPU_ISSET(c, &before)) {
            CPU_SET(c, &narrow);
            ++kept;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(narrow), &narrow), 0);
    unsetenv("ZELVANE_THREADS");
    const std::uint64_t confined = stage_thread_count();
    const std::uint64_t usable = usable_cores();
    setenv("ZELVANE_THREADS", "64", 1);
    const std::uint64_t above = stage_thread_count();
    setenv("ZELVANE_THREADS", "1", 1);
    const std::uint64_t lowered = stage_thread_count();
    unsetenv("ZELVANE_THREADS");
    ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
    EXPECT_EQ(confined, static_cast<std::uint64_t>(kept));
    EXPECT_EQ(usable, static_cast<std::uint64_t>(kept));
    EXPECT_EQ(above, static_cast<std::uint64_t>(kept));
    EXPECT_EQ(lowered, 1u);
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

// Items made side by side and taken in order as soon as each is made: every item is taken once,
// in order, with at most `window` items taken up and not yet taken at any time; a failure takes no
// item after the lowest one that failed and reports that one's error.
TEST(MadeSideBySideTakenInOrder, EveryItemOnceInOrderWithinTheWindow) {
    struct Case {
        std::size_t count;
        std::size_t window;
    };
    for (const Case c : {Case{0, 8}, Case{1, 8}, Case{200, 8}, Case{200, 1}, Case{57, 3}, Case{40, 5}}) {
        SCOPED_TRACE(testing::Message() << c.count << " items, window " << c.window);
        std::mutex m;
        std::size_t inFlight = 0;  // taken up by make and not yet taken
        std::size_t most = 0;
        std::vector<std::size_t> order;
        std::vector<std::size_t> made(c.count);
        zelvane::side_by_side_pipeline(
            c.count, c.window,
            [&](std::size_t k, const auto&) {
                {
                    const std::lock_guard<std::mutex> lock(m);
                    most = std::max(most, ++inFlight);
                }
                // Later items finish first now and then, so that some wait to be taken.
                if (k % 5 == 0) std::this_thread::yield();
                made[k] = k * 3;
            },
            [&](std::size_t k) {
                const std::lock_guard<std::mutex> lock(m);
                EXPECT_EQ(made[k], k * 3);
                order.push_back(k);
                --inFlight;
                return true;
            });
        ASSERT_EQ(order.size(), c.count);
        for (std::size_t k = 0; k < order.size(); ++k) EXPECT_EQ(order[k], k);
        EXPECT_LE(most, c.window);
    }
}

TEST(MadeSideBySideTakenInOrder, AFailureTakesNothingAfterTheLowestFailedItem) {
    for (const bool inTake : {false, true}) {
        SCOPED_TRACE(inTake ? "take fails" : "make fails");
        std::mutex m;
        std::vector<std::size_t> order;
        try {
            zelvane::side_by_side_pipeline(
                100, 12,
                [&](std::size_t k, const auto&) {
                    if (!inTake && (k == 31 || k == 60)) throw std::runtime_error("item " + std::to_string(k));
                },
                [&](std::size_t k) {
                    if (inTake && k == 31) throw std::runtime_error("item 31");
                    const std::lock_guard<std::mutex> lock(m);
                    order.push_back(k);
                    return true;
                });
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "item 31");
        }
        ASSERT_EQ(order.size(), 31u);
        for (std::size_t k = 0; k < order.size(); ++k) EXPECT_EQ(order[k], k);
    }
}

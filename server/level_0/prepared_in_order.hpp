#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "tile_store/side_by_side.hpp"

namespace zelvane {

// Work made side by side and taken in order without waves: `workers` threads each take the next
// item, make(k) it, and whichever thread completes the item the order waits for takes it and every
// later item already made (take(k, result), k = 0 .. count - 1 in that order, one take at a time).
// No thread waits for a wave's slowest item, and no take holds up the making. A thread takes a new
// item only while fewer than `window` items are taken up and not yet taken, so the results held
// follow the window, not count. On a failure no item after the lowest one that failed is taken, and
// that item's error is rethrown, as a loop one item after another would report it.
template <typename Result, typename Make, typename Take>
void make_side_by_side_take_in_order(std::size_t count, std::size_t workers, std::size_t window, Make&& make,
                                     Take&& take) {
    if (count == 0) return;
    window = std::max<std::size_t>(1, window);
    workers = std::max<std::size_t>(1, std::min(workers, count));
    std::mutex mutex;
    std::condition_variable room;
    std::vector<std::optional<Result>> made(count);
    std::size_t claimed = 0;  // items taken up by a thread
    std::size_t taken = 0;    // items given to take, in order
    std::size_t failedAt = count;
    std::exception_ptr error;
    const auto fail = [&](std::size_t k, std::exception_ptr e) {
        if (k < failedAt) {
            failedAt = k;
            error = std::move(e);
        }
        room.notify_all();
    };
    run_side_by_side(workers, [&](std::size_t) {
        for (;;) {
            std::size_t k = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                room.wait(lock, [&] { return failedAt < count || claimed >= count || claimed < taken + window; });
                if (failedAt < count || claimed >= count) return;
                k = claimed++;
            }
            std::optional<Result> result;
            std::exception_ptr makeError;
            try {
                result.emplace(make(k));
            } catch (...) {
                makeError = std::current_exception();
            }
            std::unique_lock<std::mutex> lock(mutex);
            if (makeError) {
                fail(k, std::move(makeError));
                return;
            }
            made[k] = std::move(result);
            while (taken < count && taken < failedAt && made[taken].has_value()) {
                try {
                    take(taken, *made[taken]);
                } catch (...) {
                    fail(taken, std::current_exception());
                    made[taken].reset();
                    return;
                }
                made[taken].reset();
                ++taken;
            }
            room.notify_all();
        }
    });
    if (error) std::rethrow_exception(error);
}

}  // namespace zelvane

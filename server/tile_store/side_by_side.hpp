#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "tile_store/stage_threads.hpp"

namespace zelvane {

// Runs fn(0) .. fn(count - 1) on the library's thread pool (items must be independent), then
// rethrows the error of the lowest item that failed, so a failure is reported as a loop one item
// after another would report it.
template <typename Fn>
void run_side_by_side(std::size_t count, Fn&& fn) {
    if (count == 0) return;
    std::vector<std::exception_ptr> errors(count);
    const auto body = [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
            const auto k = static_cast<std::size_t>(i);
            try {
                fn(k);
            } catch (...) {
                errors[k] = std::current_exception();
            }
        }
    };
    if (count == 1) {
        body(cv::Range(0, 1));
    } else {
#if defined(__SANITIZE_THREAD__)
        // The race detector cannot follow the library's thread pool (an uninstrumented library):
        // under it the items run on plain threads, and the library itself on the calling thread.
        static std::once_flag serial;
        std::call_once(serial, [] { cv::setNumThreads(0); });
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> workers;
        const std::size_t n = std::min<std::size_t>(count, std::max<std::uint64_t>(2, stage_thread_count()));
        for (std::size_t w = 0; w < n; ++w) {
            workers.emplace_back([&] {
                for (std::size_t k = next++; k < count; k = next++)
                    body(cv::Range(static_cast<int>(k), static_cast<int>(k) + 1));
            });
        }
        for (auto& t : workers) t.join();
#else
        cv::parallel_for_(cv::Range(0, static_cast<int>(count)), body);
#endif
    }
    for (const auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

// Work made side by side and results taken in order, in waves of `wave` items: make(k) gives the
// result of item k, take(k, result) is called for k = 0 .. count - 1 in that order on the calling
// thread. Only one wave of results is held at a time, so their memory follows the wave, not count.
template <typename Result, typename Make, typename Take>
void side_by_side_in_order(std::size_t count, std::size_t wave, Make&& make, Take&& take) {
    wave = std::max<std::size_t>(1, wave);
    std::vector<Result> results;
    for (std::size_t from = 0; from < count; from += wave) {
        const std::size_t n = std::min(wave, count - from);
        results.assign(n, Result{});
        run_side_by_side(n, [&](std::size_t k) { results[k] = make(from + k); });
        for (std::size_t k = 0; k < n; ++k) {
            take(from + k, results[k]);
            results[k] = Result{};
        }
    }
}

namespace side_by_side_detail {

// Runs loop(0) .. loop(n - 1) at once, each on a thread of its own as far as there are threads
// (the library's pool; plain threads under the race detector, see run_side_by_side).
template <typename Loop>
void run_loops(std::size_t n, Loop&& loop) {
    if (n <= 1) {
        loop(0);
        return;
    }
#if defined(__SANITIZE_THREAD__)
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < n; ++w) threads.emplace_back([&, w] { loop(w); });
    for (auto& t : threads) t.join();
#else
    cv::parallel_for_(
        cv::Range(0, static_cast<int>(n)),
        [&](const cv::Range& r) {
            for (int i = r.start; i < r.end; ++i) loop(static_cast<std::size_t>(i));
        },
        static_cast<double>(n));
#endif
}

// The threads a stage's side-by-side work runs on.
inline std::size_t worker_count() {
#if defined(__SANITIZE_THREAD__)
    return static_cast<std::size_t>(std::max<std::uint64_t>(2, stage_thread_count()));
#else
    return static_cast<std::size_t>(std::max(1, cv::getNumThreads()));
#endif
}

// Thrown by an await whose item failed: the item waiting on it is given up, not failed.
struct Abandoned {};

}  // namespace side_by_side_detail

// Items 0 .. count - 1 made side by side and taken in order, taking overlapped with the making of
// later items, so that no thread waits at the end of a batch for its slowest item and the taking
// (appends to a store, say) is not a pause between batches.
//
// make(k, await) makes item k; it may call await(j) for an earlier item j (j < k) it needs, which
// returns once j is made. Items are begun in order, so an item's wait always ends. take(k) is
// called for k = 0, 1, ... in order, one call at a time (on whichever thread finds the next item
// made, the results of make visible to it), and returns false to take no more (a stop). At most
// `window` items past the first one not yet taken are begun, so what waits to be taken follows the
// window, not count. A failure of make(k) or take(k) ends the work: no later item is taken, items
// begun finish, and the error of the lowest item that failed is rethrown - the files and the error
// of a loop that makes and takes one item after another.
template <typename Make, typename Take>
void side_by_side_pipeline(std::size_t count, std::size_t window, Make&& make, Take&& take) {
    if (count == 0) return;
    window = std::max<std::size_t>(1, window);
    enum : char { pending, made, failed };
    std::mutex m;
    std::condition_variable changed;
    std::vector<char> state(count, pending);
    std::vector<std::exception_ptr> errors(count);
    std::size_t next = 0;     // the next item to begin
    std::size_t taken = 0;    // items taken
    std::size_t end = count;  // no item at or after it is begun or taken (lowered by a failure or a stop)
    bool draining = false;
    const auto await = [&](std::size_t j) {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return state[j] != pending; });
        if (state[j] == failed) throw side_by_side_detail::Abandoned{};
    };
    const auto loop = [&](std::size_t) {
        std::unique_lock lock(m);
        for (;;) {
            changed.wait(lock, [&] { return next >= end || next < taken + window; });
            if (next >= end) return;
            const std::size_t k = next++;
            lock.unlock();
            bool ok = true;
            try {
                make(k, await);
            } catch (const side_by_side_detail::Abandoned&) {
                ok = false;
            } catch (...) {
                errors[k] = std::current_exception();
                ok = false;
            }
            lock.lock();
            state[k] = ok ? made : failed;
            if (!ok) end = std::min(end, k);
            changed.notify_all();
            if (draining) continue;
            // One thread at a time takes, in order, whatever is made next; the others go on making.
            draining = true;
            while (taken < end && state[taken] == made) {
                const std::size_t t = taken;
                lock.unlock();
                bool more = false;
                std::exception_ptr error;
                try {
                    more = take(t);
                } catch (...) {
                    error = std::current_exception();
                }
                lock.lock();
                if (error) {
                    errors[t] = error;
                    end = std::min(end, t);
                } else {
                    taken = t + 1;
                    if (!more) end = std::min(end, taken);
                }
                changed.notify_all();
            }
            draining = false;
        }
    };
    side_by_side_detail::run_loops(std::min(count, side_by_side_detail::worker_count()), loop);
    for (const auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace zelvane

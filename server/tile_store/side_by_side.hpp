#pragma once

#include <algorithm>
#include <atomic>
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

}  // namespace zelvane

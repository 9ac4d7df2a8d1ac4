#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>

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
        const std::size_t n = std::min<std::size_t>(count, std::max(2u, std::thread::hardware_concurrency()));
        for (std::size_t w = 0; w < n; ++w) {
            workers.emplace_back([&] {
                for (std::size_t k = next++; k < count; k = next++) body(cv::Range(static_cast<int>(k), static_cast<int>(k) + 1));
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

}  // namespace zelvane

#pragma once

#include <cstddef>
#include <exception>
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
        cv::parallel_for_(cv::Range(0, static_cast<int>(count)), body);
    }
    for (const auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace zelvane

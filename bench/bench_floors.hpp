#pragma once
// Floors shared by the benchmarks: the least work a path must do, measured in the same run.

#include <chrono>
#include <cstdint>
#include <cstddef>

#include <opencv2/core.hpp>

#include "level_0/dft/dft_plan_cache.hpp"
#include "tile_store/side_by_side.hpp"

namespace zelvane::bench {

// The transforms of `count` single-channel rows of nfft bins, each thread with its own plan and
// buffers, one after another or side by side; seconds.
inline double transforms(std::int64_t nfft, std::int64_t count, bool sideBySide) {
    constexpr int kDftFlags = cv::DFT_COMPLEX_INPUT | cv::DFT_COMPLEX_OUTPUT | cv::DFT_ROWS;
    const auto work = [nfft](std::size_t) {
        thread_local DftPlanCache cache;
        thread_local cv::Mat frame, out;
        if (frame.cols != nfft) {
            frame.create(1, static_cast<int>(nfft), CV_32FC2);
            cv::randu(frame, -16.0f, 16.0f);
            out.create(1, static_cast<int>(nfft), CV_32FC2);
        }
        const DftPlanKey key{static_cast<int>(nfft), 1, CV_32F, 2, 2, kDftFlags, 0};
        applyPlan(*cache.getPlan(key), frame, &out);
    };
    const auto t0 = std::chrono::steady_clock::now();
    if (sideBySide) {
        run_side_by_side(static_cast<std::size_t>(count), work);
    } else {
        for (std::int64_t k = 0; k < count; ++k) work(static_cast<std::size_t>(k));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace zelvane::bench

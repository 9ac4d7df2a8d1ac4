#pragma once

#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>

namespace zelvane {

// The parameters a transform plan is made from, in the order the plan factory takes them.
struct DftPlanKey {
    int32_t width = 0;   // transform length (matrix columns)
    int32_t height = 0;  // matrix rows
    int32_t depth = 0;   // element depth code (CV_32F here)
    int32_t src_channels = 0;
    int32_t dst_channels = 0;
    int32_t flags = 0;
    int32_t nonzero_rows = 0;

    bool operator==(const DftPlanKey&) const = default;
};

// Keeps one prepared 2-D transform plan and makes it again only when its parameters change.
class DftPlanCache {
public:
    using Plan = cv::Ptr<cv::hal::DFT2D>;

    // The plan for key: the cached one when the key is unchanged, otherwise a new one (the old
    // plan is released).
    Plan& getPlan(const DftPlanKey& key);

private:
    DftPlanKey key_{};
    Plan plan_;
};

// Runs plan from src into the existing matrix dst (not allocated here). Both must be 2-D and of
// the same rows and columns, else a cv::Exception (assertion failure) is thrown.
void applyPlan(cv::hal::DFT2D& plan, const cv::Mat& src, cv::Mat* dst);

}  // namespace zelvane

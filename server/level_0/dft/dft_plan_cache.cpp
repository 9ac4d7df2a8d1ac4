/*
 * Keeps one OpenCV transform plan for as long as its key stays the same, and runs a plan on two
 * matrices.
 */
#include "level_0/dft/dft_plan_cache.hpp"

namespace zelvane {

DftPlanCache::Plan& DftPlanCache::getPlan(const DftPlanKey& key) {
    if (plan_ && key == key_) return plan_;
    // Made before the members change, so if create throws, plan_ and key_ still match.
    Plan fresh = cv::hal::DFT2D::create(key.width, key.height, key.depth, key.src_channels, key.dst_channels, key.flags,
                                        key.nonzero_rows);
    plan_ = std::move(fresh);
    key_ = key;
    return plan_;
}

void applyPlan(cv::hal::DFT2D& plan, const cv::Mat& src, cv::Mat* dst) {
    CV_Assert(src.dims == 2 && dst->dims == 2);
    CV_Assert(src.rows == dst->rows && src.cols == dst->cols);
    plan.apply(src.data, src.step, dst->data, dst->step);
}

}  // namespace zelvane

#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "tile_store/recent_once.hpp"

namespace zelvane {

// PNG bytes of coverage masks, kept for the last few distinct masks: most tiles of a job share one
// mask (all covered, or the same edge), and the encoder is deterministic, so a mask equal to one
// already encoded takes its bytes instead of a second encode. Safe to call from the threads that
// prepare tiles side by side; two threads meeting a new mask together encode it once.
class MaskPngCache {
public:
    static constexpr std::size_t kept = 4;

    // The PNG bytes of the mask (8-bit, one channel), as encode_png gives them.
    std::vector<std::uint8_t> encode(const cv::Mat& mask);
    // How many masks were encoded (not taken from the cache).
    std::uint64_t encodes() const { return pngs.made(); }

private:
    RecentOnce<cv::Mat, std::vector<std::uint8_t>> pngs{kept};
};

}  // namespace zelvane

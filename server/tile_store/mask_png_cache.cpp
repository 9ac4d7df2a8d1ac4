/*
 * Looks a mask up among the recently encoded ones by its pixels and encodes it only on a miss.
 */
#include "tile_store/mask_png_cache.hpp"

#include <cstring>

#include "tile_store/tile_chunk.hpp"

namespace zelvane {

namespace {

bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    const std::size_t row = static_cast<std::size_t>(a.cols) * a.elemSize();
    for (int r = 0; r < a.rows; ++r) {
        if (std::memcmp(a.ptr(r), b.ptr(r), row) != 0) return false;
    }
    return true;
}

}  // namespace

std::vector<std::uint8_t> MaskPngCache::encode(const cv::Mat& mask) {
    // The key is a clone because copying a Mat shares its pixels, which the caller may later
    // overwrite.
    return pngs.get(
        mask, same_bytes, [&] { return mask.clone(); }, [&] { return encode_png(mask); });
}

}  // namespace zelvane

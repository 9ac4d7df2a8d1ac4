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
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (const Entry& e : entries) {
            if (same_bytes(e.mask, mask)) return e.png;
        }
    }
    // Encoded outside the lock; two threads that meet the same new mask both encode it, to the
    // same bytes.
    std::vector<std::uint8_t> png = encode_png(mask);
    const std::lock_guard<std::mutex> lock(mutex);
    ++encoded;
    entries.push_front({mask.clone(), png});
    if (entries.size() > kept) entries.pop_back();
    return png;
}

std::uint64_t MaskPngCache::encodes() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return encoded;
}

}  // namespace zelvane

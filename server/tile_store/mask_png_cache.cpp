#include "tile_store/mask_png_cache.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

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
    std::promise<std::vector<std::uint8_t>> made;
    Png known;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (const Entry& e : entries) {
            if (same_bytes(e.mask, mask)) {
                known = e.png;
                break;
            }
        }
        if (!known.valid()) {
            // Claimed before encoding, so that a thread meeting the same mask meanwhile waits for
            // these bytes instead of encoding them a second time.
            ++encoded;
            entries.push_front({mask.clone(), made.get_future().share()});
            if (entries.size() > kept) entries.pop_back();
        }
    }
    // Waited for outside the lock: the thread encoding it needs the lock if its encode fails.
    if (known.valid()) return known.get();
    try {
        std::vector<std::uint8_t> png = encode_png(mask);
        made.set_value(png);
        return png;
    } catch (...) {
        // Those waiting see the failure too; the next thread to meet the mask tries afresh.
        made.set_exception(std::current_exception());
        const std::lock_guard<std::mutex> lock(mutex);
        std::erase_if(entries, [&](const Entry& e) { return same_bytes(e.mask, mask); });
        throw;
    }
}

std::uint64_t MaskPngCache::encodes() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return encoded;
}

}  // namespace zelvane

#include "gui/support/size_write_back.hpp"

namespace zelvane {

bool SizeWriteBack::observe(int width, int height, int stored_width, int stored_height, double now) {
    // A minimised window reports 0 x 0; that is no size to keep.
    if (width <= 0 || height <= 0 || (width == stored_width && height == stored_height)) {
        pending_ = false;
        return false;
    }
    if (!pending_ || width != width_ || height != height_) {
        pending_ = true;
        width_ = width;
        height_ = height;
        since_ = now;
        return false;
    }
    if (now - since_ < settle_) return false;
    pending_ = false;
    return true;
}

}  // namespace zelvane

#pragma once

namespace zelvane {

// Decides when a new framebuffer size is written into the configuration file: only once the size has
// stayed the same for `settle_seconds`, so a drag that resizes the window over many frames writes
// the file once, with its final size.
class SizeWriteBack {
public:
    explicit SizeWriteBack(double settle_seconds = 0.5) : settle_(settle_seconds) {}

    // Called every frame with the framebuffer size, the size stored in the configuration and the
    // time. True when the caller should store `width` x `height` and write the file now.
    bool observe(int width, int height, int stored_width, int stored_height, double now);

private:
    double settle_;
    bool pending_ = false;
    int width_ = 0;
    int height_ = 0;
    double since_ = 0.0;
};

}  // namespace zelvane

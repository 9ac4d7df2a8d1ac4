#pragma once

#include <cstdint>
#include <vector>

namespace zelvane {

// An audio data source over interleaved stereo 32-bit float samples held in memory (48000 Hz),
// with a frame cursor that the player moves (seek).
class AudioBufferSource {
public:
    static constexpr std::uint32_t sample_rate = 48000;
    static constexpr std::uint32_t channels = 2;

    explicit AudioBufferSource(std::vector<float> samples = {}) : samples_(std::move(samples)) {}

    std::uint64_t frame_count() const { return samples_.size() / channels; }
    std::uint64_t cursor() const { return cursor_; }
    const std::vector<float>& samples() const { return samples_; }

    // 0 with the cursor at `frame`; -2 (cursor unchanged) past the last frame. The frame just past
    // the end is accepted: reading from it gives nothing.
    int seek(std::uint64_t frame) {
        if (frame > frame_count()) return -2;
        cursor_ = frame;
        return 0;
    }

private:
    std::vector<float> samples_;
    std::uint64_t cursor_ = 0;
};

}  // namespace zelvane

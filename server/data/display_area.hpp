#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>

#include "data/audio_buffer_source.hpp"
#include "data/bounds_box.hpp"

namespace zelvane {

// A rectangle of spectrogram tiles at one zoom level, both ends included. Tile i at zoom z stands
// for the level-0 tiles i * 2^z to (i + 1) * 2^z - 1.
struct TileRange {
    TileRange(std::int64_t tiMin, std::int64_t tiMax, std::int64_t fiMin, std::int64_t fiMax, std::uint8_t tz,
              std::uint8_t fz);

    bool operator!=(const TileRange& other) const;
    double timeStartSec(double gridT) const;
    double timeEndSec(double gridT) const;
    double freqStartHz(double gridF) const;
    double freqEndHz(double gridF) const;
    BoundsBox toBounds(double gridT, double gridF) const;
    bool contains(const BoundsBox& box, double gridT, double gridF) const;
    std::string toString() const;

    std::int64_t tiMin = 0;
    std::int64_t tiMax = 0;
    std::int64_t fiMin = 0;
    std::int64_t fiMax = 0;
    std::uint8_t tz = 0;
    std::uint8_t fz = 0;
};

// A rectangle of IQ tiles of one front-end setting and channel; no zoom, edges counted from a time
// origin and a frequency base the caller gives.
struct IQTileRange {
    IQTileRange(std::int64_t tiMin, std::int64_t tiMax, std::int64_t fiMin, std::int64_t fiMax, std::uint8_t fes,
                std::uint8_t ci);

    bool operator!=(const IQTileRange& other) const;
    bool contains(const BoundsBox& box, double gridT, double gridF, double timeOrigin, double freqBase) const;
    std::string toString() const;

    std::int64_t tiMin = 0;
    std::int64_t tiMax = 0;
    std::int64_t fiMin = 0;
    std::int64_t fiMax = 0;
    std::uint8_t fes = 0;
    std::uint8_t ci = 0;
};

// Tests of a direction value: bit 0 horizontal, bit 1 time descending, bit 2 frequency descending.
bool isVertical(std::uint32_t direction);
bool isTimeAscending(std::uint32_t direction);
bool isFrequencyAscending(std::uint32_t direction);

// The image planes of a displayed region with its bounds and direction.
class DisplayArea {
public:
    DisplayArea(const cv::Size& areaSize, const cv::Size& rampSize);

    // New values, mask and a cleared overlay at `size`; no longer populated. The ramp stays.
    void resize(const cv::Size& size);
    // A ramp of `size` along the direction: left to right when horizontal, top to bottom otherwise.
    void makeRamp(const cv::Size& size);
    // A deep copy with its own handle (-1).
    std::shared_ptr<DisplayArea> clone() const;

    cv::Mat values;   // 32-bit float
    cv::Mat mask;     // 8-bit
    cv::Mat ramp;     // 8-bit
    cv::Mat overlay;  // 8-bit; empty until the first resize
    BoundsBox bounds;
    std::uint32_t direction = 0;
    std::int32_t handle = -1;
    bool populated = false;
    std::uint64_t userData = 0;  // free for the owner; no operation here reads or writes it
    std::array<bool, 3> modeFlags{false, false, true};
};

// A rectangle drawn between two pointer positions over a plot region, written by the window's
// thread and read by others: every position is stored and read under the mutex, the two flags are
// atomics.
class SelectionState {
public:
    struct Point {
        float x = 0.0f;
        float y = 0.0f;
    };
    struct Rect {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };

    void setOrigin(const Point& p);
    void setSize(const Point& p);
    void setStart(const Point& p);  // also makes the selection active
    void setCurrent(const Point& p);
    void setEnd(const Point& p);  // also ends it
    void setActive(bool value);
    void setAuxFlag(bool value);
    void setAuxPoint(const Point& p);
    void setAuxValue(std::uint64_t value);

    Point getStart() const;
    Point getCurrent() const;
    Point getEnd() const;
    Point getOrigin() const;
    Point getSize() const;
    bool getActive() const { return active_.load(); }
    Point getAuxPoint() const;
    std::uint64_t getAuxValue() const;

    Point startFromOrigin() const;
    Point currentFromOrigin() const;
    Point endFromOrigin() const;
    Point auxPointFromOrigin() const;

    // Spanned by start and current, relative to the origin; never a negative width or height.
    Rect selectionRect() const;
    Point dragExtent() const;
    bool contains(const Point& p) const;

private:
    Point start_, current_, end_, origin_, size_;
    std::atomic<bool> active_{false};
    std::atomic<bool> auxFlag_{false};
    Point auxPoint_;
    std::uint64_t auxValue_ = 0;
    mutable std::mutex mutex_;
};

// The system clock in whole milliseconds since the epoch.
std::int64_t nowMs();
// Back to the first frame; throws "Failed to seek to beginning" when the source refuses.
void rewindAudioSource(AudioBufferSource& source);

}  // namespace zelvane

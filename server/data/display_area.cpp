/*
 * Converts tile ranges to seconds and hertz, manages the image planes of a displayed region and
 * tracks a pointer selection shared between threads. Tile ranges include their last tile, so an
 * end edge is the start of the tile after it. DisplayArea allocates and copies pixels, and its
 * populated flag tells whether they count as filled. SelectionState takes its mutex once per call,
 * so each result is computed from one consistent set of positions.
 */
#include "data/display_area.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace zelvane {

namespace {

// index * 2^zoom as a double, the shift taken on the 64-bit index (wrapping like the machine's
// shift); zooms of 64 or more, which no collection has, scale the double instead.
double scaled(std::int64_t index, std::uint8_t zoom) {
    if (zoom >= 64) return std::ldexp(static_cast<double>(index), zoom);
    // The unsigned cast keeps the shift defined for negative indexes: -3 at zoom 2 gives -12.
    return static_cast<double>(static_cast<std::int64_t>(static_cast<std::uint64_t>(index) << zoom));
}

}  // namespace

TileRange::TileRange(std::int64_t tiMin, std::int64_t tiMax, std::int64_t fiMin, std::int64_t fiMax, std::uint8_t tz,
                     std::uint8_t fz)
    : tiMin(tiMin), tiMax(tiMax), fiMin(fiMin), fiMax(fiMax), tz(tz), fz(fz) {}

bool TileRange::operator!=(const TileRange& o) const {
    return tiMin != o.tiMin || tiMax != o.tiMax || fiMin != o.fiMin || fiMax != o.fiMax || tz != o.tz || fz != o.fz;
}

double TileRange::timeStartSec(double gridT) const { return scaled(tiMin, tz) * gridT; }
// The added 1 takes in the whole last tile. With tiMin 4, tiMax 5, tz 3 and gridT 0.5, the range
// runs from 32 * 0.5 = 16 to 48 * 0.5 = 24 seconds.
double TileRange::timeEndSec(double gridT) const { return scaled(tiMax + 1, tz) * gridT; }
double TileRange::freqStartHz(double gridF) const { return scaled(fiMin, fz) * gridF; }
double TileRange::freqEndHz(double gridF) const { return scaled(fiMax + 1, fz) * gridF; }

BoundsBox TileRange::toBounds(double gridT, double gridF) const {
    // Tiles carry no power range, so both power limits are 0; the result suits the area tests, but
    // isDegenerate is true for it.
    return BoundsBox(timeStartSec(gridT), timeEndSec(gridT), freqStartHz(gridF), freqEndHz(gridF), 0.0, 0.0);
}

bool TileRange::contains(const BoundsBox& box, double gridT, double gridF) const {
    return box.time.min >= timeStartSec(gridT) && timeEndSec(gridT) >= box.time.max &&
           box.freq.min >= freqStartHz(gridF) && freqEndHz(gridF) >= box.freq.max;
}

std::string TileRange::toString() const {
    return fmt::format("Freq: {}-{} @ {}. Time: {}-{} @ {}", fiMin, fiMax, fz, tiMin, tiMax, tz);
}

IQTileRange::IQTileRange(std::int64_t tiMin, std::int64_t tiMax, std::int64_t fiMin, std::int64_t fiMax,
                         std::uint8_t fes, std::uint8_t ci)
    : tiMin(tiMin), tiMax(tiMax), fiMin(fiMin), fiMax(fiMax), fes(fes), ci(ci) {}

bool IQTileRange::operator!=(const IQTileRange& o) const {
    return tiMin != o.tiMin || tiMax != o.tiMax || fiMin != o.fiMin || fiMax != o.fiMax || fes != o.fes || ci != o.ci;
}

bool IQTileRange::contains(const BoundsBox& box, double gridT, double gridF, double timeOrigin, double freqBase) const {
    const double t0 = static_cast<double>(tiMin) * gridT + timeOrigin;
    // The 1 is added after the conversion to double, so the largest index can't overflow. Tiles 10
    // to 19 with gridT 0.5 and origin 100 cover 105 to 110 seconds.
    const double t1 = (static_cast<double>(tiMax) + 1.0) * gridT + timeOrigin;
    const double f0 = static_cast<double>(fiMin) * gridF + freqBase;
    const double f1 = (static_cast<double>(fiMax) + 1.0) * gridF + freqBase;
    return box.time.min >= t0 && t1 >= box.time.max && box.freq.min >= f0 && f1 >= box.freq.max;
}

std::string IQTileRange::toString() const {
    return fmt::format("Freq: {}-{} @ fes {} channel {}. Time: {}-{}", fiMin, fiMax, fes, ci, tiMin, tiMax);
}

// A clear bit is the default sense, so direction 0 is vertical with both axes ascending. Direction
// 5 is horizontal, time ascending and frequency descending.
bool isVertical(std::uint32_t direction) { return (direction & 1u) == 0; }
bool isTimeAscending(std::uint32_t direction) { return (direction & 2u) == 0; }
bool isFrequencyAscending(std::uint32_t direction) { return (direction & 4u) == 0; }

// The planes are allocated but not cleared, so their pixels mean nothing until populated is set.
DisplayArea::DisplayArea(const cv::Size& areaSize, const cv::Size& rampSize)
    : values(areaSize, CV_32F), mask(areaSize, CV_8U), ramp(rampSize, CV_8U) {}

void DisplayArea::resize(const cv::Size& size) {
    // create keeps the existing memory when size and type already match, so old pixels can remain
    // in values and mask. That is why the overlay is cleared explicitly and populated is reset.
    values.create(size, CV_32F);
    mask.create(size, CV_8U);
    overlay.create(size, CV_8U);
    overlay.setTo(0);
    populated = false;
}

void DisplayArea::makeRamp(const cv::Size& size) {
    ramp.create(size, CV_8U);
    // The ramp follows the direction at the time of the call and must be made again after
    // direction changes. Four columns give 0, 63, 127, 191; four rows give 255, 191, 127, 63 from
    // the top.
    if (!isVertical(direction)) {
        const float cols = static_cast<float>(ramp.cols);
        for (int i = 0; i < ramp.cols; ++i) {
            ramp.col(i).setTo(static_cast<int>(static_cast<float>(i) / cols * 255.0f));
        }
    } else {
        const float rows = static_cast<float>(ramp.rows);
        for (int i = 0; i < ramp.rows; ++i) {
            ramp.row(i).setTo(static_cast<int>((rows - static_cast<float>(i)) / rows * 255.0f));
        }
    }
}

std::shared_ptr<DisplayArea> DisplayArea::clone() const {
    auto copy = std::make_shared<DisplayArea>(values.size(), ramp.size());
    // copyTo gives the copy its own pixels, where plain Mat assignment would share them. An
    // overlay that is still empty stays empty.
    values.copyTo(copy->values);
    mask.copyTo(copy->mask);
    overlay.copyTo(copy->overlay);
    ramp.copyTo(copy->ramp);
    copy->bounds.assignValues(bounds);
    copy->direction = direction;
    copy->populated = populated;
    copy->modeFlags = modeFlags;
    return copy;
}

void SelectionState::setOrigin(const Point& p) {
    std::lock_guard lock(mutex_);
    origin_ = p;
}
void SelectionState::setSize(const Point& p) {
    std::lock_guard lock(mutex_);
    size_ = p;
}
// The point is stored before the flag is raised, so a thread that sees getActive true and then
// calls getStart gets this start or a later one. current_ keeps its earlier value until
// setCurrent, and selectionRect uses it meanwhile.
void SelectionState::setStart(const Point& p) {
    std::lock_guard lock(mutex_);
    start_ = p;
    active_.exchange(true);
}
void SelectionState::setCurrent(const Point& p) {
    std::lock_guard lock(mutex_);
    current_ = p;
}
// Only end_ and the flag change; selectionRect and dragExtent go on measuring to current_.
void SelectionState::setEnd(const Point& p) {
    std::lock_guard lock(mutex_);
    end_ = p;
    active_.exchange(false);
}
void SelectionState::setActive(bool value) {
    std::lock_guard lock(mutex_);
    active_.exchange(value);
}
void SelectionState::setAuxFlag(bool value) {
    std::lock_guard lock(mutex_);
    auxFlag_.exchange(value);
}
void SelectionState::setAuxPoint(const Point& p) {
    std::lock_guard lock(mutex_);
    auxPoint_ = p;
}
void SelectionState::setAuxValue(std::uint64_t value) {
    std::lock_guard lock(mutex_);
    auxValue_ = value;
}

// Returns a copy made under the lock, so x and y belong to the same write. Two separate getter
// calls may still see different states.
#define ZEL_LOCKED_GETTER(type, name, member) \
    type SelectionState::name() const {       \
        std::lock_guard lock(mutex_);         \
        return member;                        \
    }
ZEL_LOCKED_GETTER(SelectionState::Point, getStart, start_)
ZEL_LOCKED_GETTER(SelectionState::Point, getCurrent, current_)
ZEL_LOCKED_GETTER(SelectionState::Point, getEnd, end_)
ZEL_LOCKED_GETTER(SelectionState::Point, getOrigin, origin_)
ZEL_LOCKED_GETTER(SelectionState::Point, getSize, size_)
ZEL_LOCKED_GETTER(SelectionState::Point, getAuxPoint, auxPoint_)
ZEL_LOCKED_GETTER(std::uint64_t, getAuxValue, auxValue_)
#undef ZEL_LOCKED_GETTER

namespace {
SelectionState::Point minus(const SelectionState::Point& a, const SelectionState::Point& b) {
    return {a.x - b.x, a.y - b.y};
}
// Halves to even. Positions come from the mouse: one that is not finite or beyond an int gives 0
// rather than an undefined conversion.
int nearest(float v) {
    // In the default rounding mode 2.5 gives 2 and 3.5 gives 4. The limit is 2^31 - 128, the
    // largest float below 2^31.
    const float r = std::nearbyint(v);
    return std::isfinite(r) && std::fabs(r) < 2147483520.0f ? static_cast<int>(r) : 0;
}
}  // namespace

// Reads the members directly because the mutex isn't recursive: calling getStart here would lock
// it twice.
SelectionState::Point SelectionState::startFromOrigin() const {
    std::lock_guard lock(mutex_);
    return minus(start_, origin_);
}
SelectionState::Point SelectionState::currentFromOrigin() const {
    std::lock_guard lock(mutex_);
    return minus(current_, origin_);
}
SelectionState::Point SelectionState::endFromOrigin() const {
    std::lock_guard lock(mutex_);
    return minus(end_, origin_);
}
SelectionState::Point SelectionState::auxPointFromOrigin() const {
    std::lock_guard lock(mutex_);
    return minus(auxPoint_, origin_);
}

SelectionState::Rect SelectionState::selectionRect() const {
    std::lock_guard lock(mutex_);
    Rect r;
    // The smaller coordinate is the corner whichever way the drag went. Start (50, 20), current
    // (30, 45) and origin (10, 10) give x 20, y 10, width 20, height 25.
    r.x = nearest(std::min(start_.x, current_.x) - origin_.x);
    r.y = nearest(std::min(start_.y, current_.y) - origin_.y);
    r.width = nearest(std::fabs(current_.x - start_.x));
    r.height = nearest(std::fabs(current_.y - start_.y));
    return r;
}

// Signed, unlike the rectangle's size: negative x for a drag to the left.
SelectionState::Point SelectionState::dragExtent() const {
    std::lock_guard lock(mutex_);
    return minus(current_, start_);
}

bool SelectionState::contains(const Point& p) const {
    std::lock_guard lock(mutex_);
    // Both edges are inside: origin 10 with size 100 accepts 10 to 110. A NaN coordinate is
    // outside.
    return origin_.x <= p.x && p.x - origin_.x <= size_.x && origin_.y <= p.y && p.y - origin_.y <= size_.y;
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() /
           1000000;
}

void rewindAudioSource(AudioBufferSource& source) {
    if (source.seek(0) != 0) throw std::runtime_error("Failed to seek to beginning");
}

}  // namespace zelvane

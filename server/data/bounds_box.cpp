/*
 * Copies, compares and prints time-frequency-power boxes, and builds the named and labelled
 * records around them. Equality looks at all six limits, while the area tests treat ranges as
 * closed, so a shared edge counts as overlap and as containment. Copy assignment goes through
 * assignValues, which leaves the serial alone.
 */
#include "data/bounds_box.hpp"

#include <sstream>

#include "data/utilities.hpp"

namespace zelvane {

BoundsBox::BoundsBox() = default;

BoundsBox::BoundsBox(double timeMin, double timeMax, double freqMin, double freqMax, double powerMin, double powerMax)
    : serial(0), time{timeMin, timeMax}, freq{freqMin, freqMax}, power{powerMin, powerMax} {}

BoundsBox::BoundsBox(const BoundsBox& other) : serial(0), time(other.time), freq(other.freq), power(other.power) {}

BoundsBox& BoundsBox::operator=(const BoundsBox& other) {
    assignValues(other);
    return *this;
}

void BoundsBox::assignValues(const BoundsBox& other) {
    time = other.time;
    freq = other.freq;
    power = other.power;
}

// Exact floating-point comparison without a tolerance; a box holding a NaN is unequal even to
// itself.
bool BoundsBox::operator==(const BoundsBox& other) const {
    return time.min == other.time.min && time.max == other.time.max && freq.min == other.freq.min &&
           freq.max == other.freq.max && power.min == other.power.min && power.max == other.power.max;
}

// One flat axis is enough: a box with power 0 to 0, as TileRange::toBounds makes, is degenerate
// whatever its area.
bool BoundsBox::isDegenerate() const { return time.min == time.max || freq.min == freq.max || power.min == power.max; }

bool BoundsBox::intersects(const BoundsBox& other) const {
    // Times 0-10 and 10-20 intersect because they touch at 10. The negated comparisons also let a
    // NaN limit pass as overlapping.
    return !(time.min > other.time.max) && !(other.time.min > time.max) && !(freq.min > other.freq.max) &&
           !(other.freq.min > freq.max);
}

bool BoundsBox::contains(const BoundsBox& other) const {
    return other.time.min >= time.min && other.time.max <= time.max && other.freq.min >= freq.min &&
           other.freq.max <= freq.max;
}

bool BoundsBox::sameArea(const BoundsBox& other) const {
    return time.min == other.time.min && time.max == other.time.max && freq.min == other.freq.min &&
           freq.max == other.freq.max;
}

std::string BoundsBox::toString() const {
    std::ostringstream out;
    out << freq.min << "-" << freq.max << " Hz x " << time.min << "-" << time.max << " Sec x " << power.min << "-"
        << power.max << " dB";
    return out.str();
}

NamedBounds::NamedBounds(const std::string& name_, const BoundsBox& bounds_) : name(name_), bounds(bounds_) {}

void NamedBounds::setText(const std::string& newText) {
    if (&newText != &text) text = newText;
}

// The texts are made once from the arguments, so a later change to bounds does not reach them.
BoundsLabel::BoundsLabel(const double& timeMin, const double& timeMax, const double& freqMin, const double& freqMax,
                         const double& powerMin, const double& powerMax)
    : bounds(timeMin, timeMax, freqMin, freqMax, powerMin, powerMax),
      uuid(generate_uuid()),
      timeText(format_time_local_time(timeMin)),
      freqSpanText(format_frequency(freqMax - freqMin)) {}

}  // namespace zelvane

#pragma once

#include <cstdint>
#include <string>

namespace zelvane {

// A closed range of time (seconds), frequency (Hz) or power (dB).
struct MinMax {
    double min = 0.0;
    double max = 0.0;
};

// A time x frequency x power box: the bounds of a collection, the area of a tag, the region of a
// display area. Power never takes part in the area tests.
class BoundsBox {
public:
    BoundsBox();
    BoundsBox(double timeMin, double timeMax, double freqMin, double freqMax, double powerMin, double powerMax);
    // Copies the six values; the copy's serial starts at zero.
    BoundsBox(const BoundsBox& other);
    // Copies the six values; this box keeps its own serial.
    BoundsBox& operator=(const BoundsBox& other);

    void assignValues(const BoundsBox& other);

    bool operator==(const BoundsBox& other) const;
    bool operator!=(const BoundsBox& other) const { return !(*this == other); }

    bool isDegenerate() const;
    bool intersects(const BoundsBox& other) const;
    bool contains(const BoundsBox& other) const;
    bool sameArea(const BoundsBox& other) const;
    // "<fmin>-<fmax> Hz x <tmin>-<tmax> Sec x <pmin>-<pmax> dB", default stream formatting.
    std::string toString() const;

    // Free for the owner's use (for example a position in a list); never copied, never compared.
    std::uint64_t serial = 0;
    MinMax time;
    MinMax freq;
    MinMax power;
};

struct NamedBounds {
    NamedBounds(const std::string& name, const BoundsBox& bounds);
    void setText(const std::string& newText);
    std::string getText() const { return text; }

    std::string name;
    BoundsBox bounds;
    std::string text;
};

struct BoundsLabel {
    BoundsLabel(const double& timeMin, const double& timeMax, const double& freqMin, const double& freqMax,
                const double& powerMin, const double& powerMax);

    BoundsBox bounds;
    std::string uuid;
    std::string timeText;
    std::string freqSpanText;
};

}  // namespace zelvane

#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace zelvane {

// The window of zoom levels of one pass of stage THREE, bounds inclusive.
struct ZoomBounds {
    std::int64_t tzMin = 0;
    std::int64_t tzMax = 0;
    std::int64_t fzMin = 0;
    std::int64_t fzMax = 0;

    // "tz=[{}, {}] fz=[{}, {}]"
    std::string toString() const { return fmt::format("tz=[{}, {}] fz=[{}, {}]", tzMin, tzMax, fzMin, fzMax); }
    bool operator==(const ZoomBounds&) const = default;
};

// The index box under one top tile at one level: starts inclusive, ends exclusive.
struct TileIndexRange {
    std::int64_t tiStart = 0;
    std::int64_t fiStart = 0;
    std::int64_t tiEnd = 0;
    std::int64_t fiEnd = 0;

    // "time({}, {}) x freq({}, {})"
    std::string toString() const { return fmt::format("time({}, {}) x freq({}, {})", tiStart, tiEnd, fiStart, fiEnd); }
};

// Number of tiles of every level of a window under one tile of its top level:
// (2^(dt + 1) - 1) x (2^(df + 1) - 1); 0 when a difference is negative, the largest value when the
// count does not fit (such a window is always shrunk).
inline std::uint64_t pile_size(std::int64_t dt, std::int64_t df) {
    if (dt < 0 || df < 0) return 0;
    constexpr std::uint64_t most = ~std::uint64_t{0};
    if (dt > 62 || df > 62) return most;
    const std::uint64_t a = (std::uint64_t{2} << dt) - 1;
    const std::uint64_t b = (std::uint64_t{2} << df) - 1;
    return a > most / b ? most : a * b;
}
inline std::uint64_t pile_size(const ZoomBounds& b) { return pile_size(b.tzMax - b.tzMin, b.fzMax - b.fzMin); }

}  // namespace zelvane

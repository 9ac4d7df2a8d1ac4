#include "level_0/tiler0_passes.hpp"

#include <algorithm>
#include <cmath>

#include "level_0/tile0.hpp"

namespace zelvane {

namespace {

// As the grid visits tiles for a batch: from the tile of its lowest frequency while the batch
// reaches beyond the tile's lower edge.
bool visits(const BatchGeometry& g, std::int64_t v, double gridHz) {
    const double firstIndex = std::trunc(g.lowHz / gridHz);
    return static_cast<double>(v) >= firstIndex && g.lowHz + g.spanHz > static_cast<double>(v) * gridHz;
}

// The tiles [from, to) of the pass that a batch can visit, widened by one on each side; false when
// the range is too long to look at (the grid refuses such batches anyway).
bool reach(const BatchGeometry& g, std::int64_t first, std::uint64_t count, double gridHz, std::int64_t& from,
           std::int64_t& to) {
    const double lo = std::floor(g.lowHz / gridHz) - 1.0;
    const double hi = std::ceil((g.lowHz + g.spanHz) / gridHz) + 2.0;
    const double passEnd = static_cast<double>(first) + static_cast<double>(count);
    const double a = std::max(lo, static_cast<double>(first));
    const double b = std::min(hi, passEnd);
    if (!std::isfinite(a) || !std::isfinite(b) || b - a > 4194304.0) return false;
    from = static_cast<std::int64_t>(a);
    to = b > a ? static_cast<std::int64_t>(b) : from;
    return true;
}

}  // namespace

bool same_tiles_drawn(const BatchGeometry& wide, const BatchGeometry& narrow, std::int64_t shift, std::int64_t first,
                      std::uint64_t count, double gridHz, spdlog::logger& logger) {
    if (wide.cols <= 0 || narrow.cols <= 0) return false;
    const double wideBin = wide.spanHz / static_cast<double>(wide.cols);
    const double narrowBin = narrow.spanHz / static_cast<double>(narrow.cols);
    if (wideBin != narrowBin) return false;
    // Beyond the reach of both batches no tile is visited by either.
    std::int64_t wideFrom = 0, wideTo = 0, narrowFrom = 0, narrowTo = 0;
    if (!reach(wide, first, count, gridHz, wideFrom, wideTo) ||
        !reach(narrow, first, count, gridHz, narrowFrom, narrowTo)) {
        return false;
    }
    for (std::int64_t v = std::min(wideFrom, narrowFrom); v < std::max(wideTo, narrowTo); ++v) {
        const bool inWide = visits(wide, v, gridHz);
        if (inWide != visits(narrow, v, gridHz)) return false;
        if (!inWide) continue;
        const double startFreq = static_cast<double>(v) * gridHz;
        const ColumnRange w = select_columns(startFreq, wide.lowHz, gridHz, wideBin, static_cast<int>(wide.cols),
                                             logger);
        const ColumnRange n = select_columns(startFreq, narrow.lowHz, gridHz, narrowBin, static_cast<int>(narrow.cols),
                                             logger);
        const bool wideEmpty = w.end <= w.first;
        const bool narrowEmpty = n.end <= n.first;
        if (wideEmpty != narrowEmpty) return false;
        if (wideEmpty) continue;
        if (w.first != n.first + shift || w.end != n.end + shift) return false;
        // The column part of the batch-to-tile transform (Tile0::addSpectrum).
        const double wideShift = static_cast<double>(w.first) * wideBin + wide.lowHz - startFreq;
        const double narrowShift = static_cast<double>(n.first) * narrowBin + narrow.lowHz - startFreq;
        if (wideShift != narrowShift) return false;
    }
    return true;
}

bool draws_no_tile(const BatchGeometry& batch, std::int64_t first, std::uint64_t count, double gridHz) {
    std::int64_t from = 0, to = 0;
    if (!reach(batch, first, count, gridHz, from, to)) return false;
    for (std::int64_t v = from; v < to; ++v) {
        if (visits(batch, v, gridHz)) return false;
    }
    return true;
}

}  // namespace zelvane

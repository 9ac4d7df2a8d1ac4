/*
 * Accumulates complex FFT rows and their coverage in one time-frequency tile. setRegion fixes the
 * tile's edges, and addSpectrum measures every batch against them to find its pixel position. The
 * images must be zeroed between placement and the first batch, because addSpectrum never resets
 * them. snapshot and restoreRows carry a partly filled tile across an interruption, and the
 * restored tile then goes on receiving batches through the same path.
 */
#include "level_0/iq_tile.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "config/logger_registry.hpp"

namespace zelvane {

double iq_grid_position(const PrecTime& time, const PrecTime& origin, const PrecTime& gridT, std::uint64_t tileH) {
    const double x = ((time - origin) / gridT).toDouble();
    const double r = std::nearbyint(x);
    const double tolerance = 0.01 / static_cast<double>(tileH == 0 ? 1 : tileH);
    return std::fabs(x - r) < tolerance ? r : x;
}

namespace {

// Compares raw bytes, so a float of -0.0 counts as non-zero because its sign bit is set.
bool row_is_zero(const cv::Mat& m, int row) {
    const auto* p = m.ptr<std::uint8_t>(row);
    const std::size_t n = static_cast<std::size_t>(m.cols) * m.elemSize();
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

}  // namespace

IQTile::IQTile(const PrecTime& gridT_, double gridF_, std::uint64_t tileH_, std::uint64_t tileW_, std::uint64_t npol,
               std::shared_ptr<spdlog::logger> logger_)
    : logger(std::move(logger_)), gridT(gridT_), gridF(gridF_), tileH(tileH_), tileW(tileW_) {
    // Written as a negated comparison so that NaN is rejected along with zero and negative steps.
    if (!(gridT.toDouble() > 0)) throw std::runtime_error(fmt::format("gridT <= 0! {}", gridT.toString()));
    if (!(gridF > 0)) throw std::runtime_error(fmt::format("gridF <= 0! {}", gridF));
    if (tileH == 0 || tileW == 0 || tileH > 65536 || tileW > 65536 || npol == 0 || npol > 2) {
        throw std::runtime_error(
            fmt::format("IQ tile of {} x {} with {} polarizations is out of range", tileH, tileW, npol));
    }
    if (!logger) throw std::invalid_argument("IQTile needs a logger");
    const int h = static_cast<int>(tileH);
    const int w = static_cast<int>(tileW);
    data.resize(npol);
    // create allocates without initialising, so the pixels are undefined until clear() has run.
    for (auto& d : data) d.create(h, w, CV_32FC2);
    mask.create(h, w, CV_8U);
    transform.create(2, 3, CV_64F);
}

void IQTile::setRegion(std::int64_t ti_, std::int64_t fi_, std::int64_t fes_, std::int64_t ci_, const PrecTime& origin_,
                       double baseHz_, bool clearNow) {
    ti = ti_;
    fi = fi_;
    fes = fes_;
    ci = ci_;
    origin = origin_;
    baseHz = baseHz_;
    // Both edges come from the index rather than from a running sum, so the end of column ti is
    // computed exactly as the start of column ti + 1. In frequency, fi 3 with a gridF of 1000 and
    // a baseHz of 5000 spans 8000 to 9000.
    startTime = origin + gridT * ti;
    endTime = origin + gridT * (ti + 1);
    startFreq = static_cast<double>(fi) * gridF + baseHz;
    endFreq = static_cast<double>(fi + 1) * gridF + baseHz;
    if (clearNow) clear();
    if (log_enabled(*logger, spdlog::level::trace)) {
        logger->trace("setRegion: t:{} f:{} fes: {} c:{} --> t:{}-{} f:{}-{}", ti, fi, fes, ci, startTime.toString(),
                      endTime.toString(), startFreq, endFreq);
    }
}

void IQTile::clear() {
    for (auto& d : data) d.setTo(cv::Scalar::all(0));
    mask.setTo(0);
    transform.setTo(0);
}

IQTileState IQTile::snapshot() const {
    // Bytes, not values, decide: a row of negative zeros is kept as it is.
    int rows = mask.rows;
    // Walks up from the bottom and stops at the first row with a set byte in the mask or in any
    // polarisation. Zero rows above that one are kept, so row numbers in the state equal row
    // numbers in the tile.
    while (rows > 0) {
        bool zero = row_is_zero(mask, rows - 1);
        for (const auto& d : data) zero = zero && row_is_zero(d, rows - 1);
        if (!zero) break;
        --rows;
    }
    IQTileState s;
    s.ti = ti;
    s.fi = fi;
    s.fes = fes;
    s.ci = ci;
    // clone detaches the state from the tile, so later drawing or clearing cannot alter a
    // checkpoint already taken.
    for (const auto& d : data) s.data.push_back(d.rowRange(0, rows).clone());
    s.mask = mask.rowRange(0, rows).clone();
    return s;
}

void IQTile::restoreRows(const IQTileState& state) {
    const int rows = state.mask.rows;
    bool fits = state.data.size() == data.size() && state.mask.type() == CV_8U && rows <= mask.rows &&
                state.mask.cols == mask.cols;
    // Testing fits first in the loop condition keeps state.data[p] from being read past its end
    // when the polarisation counts differ.
    for (std::size_t p = 0; fits && p < data.size(); ++p) {
        fits = state.data[p].type() == CV_32FC2 && state.data[p].rows == rows && state.data[p].cols == data[p].cols;
    }
    if (!fits) {
        throw std::runtime_error(fmt::format("IQ tile rows of {} x {} do not fit a tile of {} x {}", rows,
                                             state.mask.cols, mask.rows, mask.cols));
    }
    if (rows == 0) return;
    // Size and type already match here, so copyTo writes straight into the tile's own memory. Rows
    // further down are not touched and must already be zero.
    state.mask.copyTo(mask.rowRange(0, rows));
    for (std::size_t p = 0; p < data.size(); ++p) state.data[p].copyTo(data[p].rowRange(0, rows));
}

int IQTile::addSpectrum(const std::vector<cv::Mat>& rows, const cv::Mat& coverage, std::vector<cv::Mat>& scratch,
                        cv::Mat& scratchCoverage, const PrecTime& start, double lowHz, double timeSpan, double spanHz) {
    const PrecTime end = start + timeSpan;
    // t0 and t1 are the time columns holding the batch's start and end. An end exactly on a
    // boundary belongs to the following column.
    const double t0 = std::trunc(iq_grid_position(start, origin, gridT, tileH));
    const double t1 = std::trunc(iq_grid_position(end, origin, gridT, tileH));
    const auto tiD = static_cast<double>(ti);
    if (const int refused = tile_refusal(t0, t1, tiD, startFreq, endFreq, lowHz, spanHz, *logger)) return refused;
    const bool trace = log_enabled(*logger, spdlog::level::trace);
    // A tenth of a pixel in Hz: a gridF of 1000 over 500 pixels gives 0.2. A batch overlapping by
    // less, or not at all, is reported as drawn without adding anything. The time checks below use
    // a tenth of a row likewise.
    const double w = gridF / static_cast<double>(tileW) * 0.1;
    if (lowHz + spanHz - startFreq < w) {
        if (trace) logger->trace("spectrum barely overlaps tile left, no need to add");
        return placement::drawn;
    }
    if (endFreq - lowHz < w) {
        if (trace) logger->trace("spectrum barely overlaps tile right, no need to add");
        return placement::drawn;
    }
    const PrecTime q = gridT / static_cast<double>(tileH) * 0.1;
    if (end - startTime < q) {
        if (trace) logger->trace("spectrum barely overlaps tile above, no need to add");
        return placement::drawn;
    }
    if (endTime - start < q) {
        if (trace) logger->trace("spectrum barely overlaps tile below, no need to add");
        return placement::drawn;
    }
    // Fewer polarisations than the tile holds are accepted, and the remaining planes stay as they
    // are.
    if (rows.empty() || rows.size() > data.size() || rows[0].empty()) {
        throw std::runtime_error(
            fmt::format("IQ batch has {} polarizations for a tile of {}", rows.size(), data.size()));
    }
    for (const auto& r : rows) {
        if (r.type() != CV_32FC2 || r.size() != coverage.size() || coverage.type() != CV_8U) {
            throw std::runtime_error("IQ batch rows and coverage differ in shape or type");
        }
    }
    const double bin = spanHz / static_cast<double>(rows[0].cols);
    const double rowPeriod = timeSpan / static_cast<double>(rows[0].rows);
    const double rowsPerSec = static_cast<double>(tileH) / gridT.toDouble();
    const double pxPerHz = static_cast<double>(tileW) / gridF;
    if (trace) {
        logger->trace("addSpectrum with bounds freq({},{}) time({},{})", lowHz, lowHz + spanHz, start.toString(),
                      end.toString());
        logger->trace("tile bounds freq({}, {}), time({},{})", startFreq, endFreq, startTime.toString(),
                      endTime.toString());
    }
    const ColumnRange cr = select_columns(startFreq, lowHz, gridF, bin, rows[0].cols, *logger);
    // The transform maps source column x to a * x + b and source row y to e * y + s, counted from
    // the cropped matrix, hence cr.first in b. With 2 Hz bins, 0.5 pixels per Hz, startFreq 5100,
    // lowHz 5000 and first 50, b is (100 + 5000 - 5100) * 0.5 = 0. A batch starting before the
    // tile gives a negative s.
    const double a = bin * pxPerHz;
    const double b = (static_cast<double>(cr.first) * bin + lowHz - startFreq) * pxPerHz;
    const double e = rowPeriod * rowsPerSec;
    const double s = (start - startTime).toDouble() * rowsPerSec;
    if (std::fabs(a - 1) > 0.01) throw std::runtime_error(fmt::format("Frequency scale is not near 1: {}", a));
    if (std::fabs(e - 1) > 0.01) throw std::runtime_error(fmt::format("Time scale is not near 1: {}", e));
    // Shifts must be whole within 0.01, or bins would fall between pixels: 49.995 passes, 49.98
    // throws. These checks precede any change to the transform or images, so a batch refused here
    // leaves the tile as it was.
    if (std::fabs(b - std::round(b)) > 0.01) {
        throw std::runtime_error(fmt::format("Freq shift is not near integer: {}", b));
    }
    if (std::fabs(s - std::round(s)) > 0.01) {
        throw std::runtime_error(fmt::format("Time shift is not near integer: {}", s));
    }
    double* t = transform.ptr<double>();
    t[0] = a;
    t[1] = 0;
    t[2] = b;
    t[3] = 0;
    t[4] = e;
    t[5] = s;
    // A batch that ends exactly at endTime already yields next_time, since t1 is then ti + 1. The
    // code is returned even when no column is selected, because progress in time does not depend
    // on frequency.
    const int code = t1 > tiD ? placement::next_time : placement::drawn;
    if (cr.end <= cr.first) return code;
    const cv::Range cols(cr.first, cr.end);
    // Coverage and every polarisation use the same columns and transform, which keeps each mask
    // pixel aligned with its data.
    warp_add_rows(coverage(cv::Range::all(), cols), transform, scratchCoverage, mask);
    if (scratch.size() < rows.size()) scratch.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        warp_add_rows(rows[i](cv::Range::all(), cols), transform, scratch[i], data[i]);
    }
    return code;
}

}  // namespace zelvane

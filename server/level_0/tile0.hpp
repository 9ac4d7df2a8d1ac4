#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "data/prec_time.hpp"

namespace zelvane {

// Result codes of the tile placements (bits; a plane returns the or of its tiles' codes).
namespace placement {
inline constexpr int drawn = 0;          // drawn, the batch ends inside the current time index
inline constexpr int next_time = 1;      // the batch reaches into (or starts on) the next time index
inline constexpr int too_late = 2;       // the batch starts after the tile's time index
inline constexpr int too_far_left = 4;   // the batch lies wholly below the tile's frequencies
inline constexpr int too_far_right = 8;  // the batch lies wholly above the tile's frequencies
inline constexpr int too_early = 16;     // the batch ends before the tile's time index
}  // namespace placement

// Where a batch from time-grid position c to position d (grid steps from the plane's origin) falls
// against the time column being filled, for both planes: drawn (it reaches into the column),
// next_time (it starts on the next column's boundary, within 1e-5 of a step), too_late or
// too_early (logged at error level).
int time_placement(double c, double d, std::int64_t currentTimeIndex, spdlog::logger& logger);

// The refusals both tiles make of a batch whose time spans the truncated grid columns [t0, t1] and
// whose frequencies run from lowHz to lowHz + spanHz, for a tile at time index ti covering
// [startFreq, endFreq]: too_late, too_far_left, too_far_right or too_early (logged as the tiles log
// them), checked in that order; drawn when the tile takes the batch.
int tile_refusal(double t0, double t1, double ti, double startFreq, double endFreq, double lowHz, double spanHz,
                 spdlog::logger& logger);

// The value of a tile's bounds before it is placed for the first time.
inline constexpr double tile_unplaced_bound = std::numeric_limits<double>::min();

// Warps src (a selection of batch rows) by the 2 x 3 batch-to-tile transform into a tile of
// acc's size, bilinearly with a constant border of 0 (cv::warpAffine), and adds the result to acc
// (saturating for 8-bit images). Only the destination rows that src can reach (plus the
// interpolation margin) are warped: every other row of the full warp is 0, so acc ends up exactly
// as with a warp of the whole tile. scratch is working space for the warped rows (only those of
// the band; left alone where every column position is a whole source column, whose sums are
// computed in place).
// Returns the destination row range [first, end) that was warped.
std::pair<int, int> warp_add_rows(const cv::Mat& src, const cv::Mat& transform, cv::Mat& scratch, cv::Mat& acc);

// The destination rows [first, end) that warp_add_rows works on (and writes) for a source of
// srcRows rows and a tile of `rows` rows.
std::pair<int, int> warp_rows_reached(int srcRows, const cv::Mat& transform, int rows);

// The reference form: a warp of the whole tile into scratch, added to all of acc.
void warp_add_full(const cv::Mat& src, const cv::Mat& transform, cv::Mat& scratch, cv::Mat& acc);

// Column range [first, end) of a batch (cols columns of width binHz starting at lowHz) that feeds
// a tile starting at tileLowHz and gridF wide. first == end when nothing overlaps. Logs the
// trace lines of the column choice when trace is on.
struct ColumnRange {
    int first = 0;
    int end = 0;
};
ColumnRange select_columns(double tileLowHz, double lowHz, double gridF, double binHz, int cols,
                           spdlog::logger& logger);

// One level-0 spectrogram tile: accumulated power (dB) and coverage of tileH x tileW pixels, rows
// along time (row 0 at the start time) and columns along frequency (column 0 at the lowest).
class Tile0 {
public:
    // Throws std::runtime_error "gridT <= 0! ({}, {})", "gridF <= 0! {}" or
    // "impossible condition: tzfz != 0".
    Tile0(std::int64_t tz, std::int64_t fz, const PrecTime& gridT, double gridF, std::uint64_t tileH,
          std::uint64_t tileW, std::shared_ptr<spdlog::logger> logger);

    // Places the tile at (ti, fi): sets its bounds and zeroes data, mask and transform.
    void setIndex(std::int64_t ti, std::int64_t fi);
    // setIndex in two steps, so that the clearing of new tiles can run side by side: place sets
    // the indices and bounds, clear zeroes the images and the transform.
    void place(std::int64_t ti, std::int64_t fi);
    void clear();
    // The clear of a tile that is only drawn into: zeroes just the rows drawn since the last
    // clear (none in a tile just made, which is all zero), and from then on counts the rows it
    // is drawn into.
    void clearDrawn();
    // The rows [first, end) outside of which data and mask are all zero: those drawn into since
    // clearDrawn (none in a tile just made), or every row after clear (whose images the caller
    // may fill as it likes).
    std::pair<int, int> heldRows() const { return {heldFirst, heldEnd}; }

    // Draws a batch (power CV_32F, coverage CV_8U, same shape) starting at `start`, timeSpan
    // seconds long, covering spanHz from lowHz, into the tile. Returns a placement code.
    int addSpectrum(const cv::Mat& power, const cv::Mat& coverage, cv::Mat& scratchPower, cv::Mat& scratchCoverage,
                    const PrecTime& start, double lowHz, double timeSpan, double spanHz);

    std::int64_t ti = std::numeric_limits<std::int64_t>::min();
    std::int64_t fi = std::numeric_limits<std::int64_t>::min();
    std::int64_t tz = 0;
    std::int64_t fz = 0;
    PrecTime gridT;
    double gridF = 0.0;
    std::uint64_t tileH = 0;
    std::uint64_t tileW = 0;
    PrecTime startTime{tile_unplaced_bound};
    double startFreq = tile_unplaced_bound;
    PrecTime endTime{tile_unplaced_bound};
    double endFreq = tile_unplaced_bound;
    std::shared_ptr<spdlog::logger> logger;
    cv::Mat data;       // CV_32F, accumulated power in dB (in `pixels`)
    cv::Mat mask;       // CV_8U, accumulated coverage 0..255 (in `pixels`)
    cv::Mat transform;  // 2 x 3 CV_64F, of the last placement
    // Warp targets of this tile (a band of rows), so that tiles can be drawn side by side.
    cv::Mat scratchPower;
    cv::Mat scratchCoverage;

private:
    // Pages for data and mask straight from the system, which hands them out zeroed and backs
    // them with memory only where they are written: a tile drawn in a few rows costs the memory
    // and the clearing of those rows, not of the whole tile.
    std::shared_ptr<void> pixels;
    std::size_t pixelBytes = 0;
    // Rows whose pages were written since the tile was made. A page first read (the warps add to
    // what a row holds) is mapped to the system's zero page and copied on its first write, which
    // costs a fault more and every thread of the process a flush of its address cache; the rows a
    // batch reaches are made writable at once before they are drawn instead.
    std::vector<char> writtenRows;
    void makeWritable(int first, int end);
    int heldFirst = 0;
    int heldEnd = 0;
};

}  // namespace zelvane

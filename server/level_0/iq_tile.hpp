#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "data/prec_time.hpp"
#include "level_0/tile0.hpp"

namespace zelvane {

// Time-grid position (start - origin) / gridT as a double, snapped to the nearest whole grid step
// when it lies within a hundredth of a tile row of one, so that a batch that starts on a grid
// boundary is never placed a rounding error before it.
double iq_grid_position(const PrecTime& time, const PrecTime& origin, const PrecTime& gridT, std::uint64_t tileH);

// One IQ tile of a time column in progress as a checkpoint carries it: its indices and its first
// rows (the rows below them are still zero), so that a resumed run goes on filling the same tile
// and writes it once, whole, as a run never interrupted does.
struct IQTileState {
    std::int64_t ti = 0;
    std::int64_t fi = 0;
    std::int64_t fes = 0;
    std::int64_t ci = 0;
    std::vector<cv::Mat> data;  // per polarisation: rows x tileW, CV_32FC2
    cv::Mat mask;               // rows x tileW, CV_8U
};

// One IQ tile: the complex FFT values of each polarisation and their coverage, one tile pixel per
// FFT bin and row (no resampling). Time index t counts grid steps from the plane's origin;
// frequency index f counts grid steps from the channel's lower edge baseHz.
class IQTile {
public:
    // Throws std::runtime_error "gridT <= 0! {}" or "gridF <= 0! {}".
    IQTile(const PrecTime& gridT, double gridF, std::uint64_t tileH, std::uint64_t tileW, std::uint64_t npol,
           std::shared_ptr<spdlog::logger> logger);

    // Places the tile; zeroes its images and transform unless clearNow is false (then clear()
    // follows before the tile is drawn, on the thread that draws it).
    void setRegion(std::int64_t ti, std::int64_t fi, std::int64_t fes, std::int64_t ci, const PrecTime& origin,
                   double baseHz, bool clearNow = true);
    // Zeroes the images and the transform.
    void clear();

    // Draws one channel's rows (one complex matrix per polarisation) and coverage. Returns a
    // placement code (tile0.hpp); throws when the batch does not fall on whole tile pixels.
    int addSpectrum(const std::vector<cv::Mat>& rows, const cv::Mat& coverage, std::vector<cv::Mat>& scratch,
                    cv::Mat& scratchCoverage, const PrecTime& start, double lowHz, double timeSpan, double spanHz);

    // The tile's indices and the rows up to the last one that holds any non-zero byte.
    IQTileState snapshot() const;
    // Copies the state's rows into the tile, which setRegion has placed at the state's indices.
    void restoreRows(const IQTileState& state);

    static constexpr std::int64_t unplaced = std::numeric_limits<std::int64_t>::min();
    std::int64_t ti = unplaced;
    std::int64_t fi = unplaced;
    std::int64_t fes = unplaced;
    std::int64_t ci = unplaced;
    PrecTime origin{tile_unplaced_bound};
    double baseHz = tile_unplaced_bound;
    PrecTime startTime{tile_unplaced_bound};
    double startFreq = tile_unplaced_bound;
    PrecTime endTime{tile_unplaced_bound};
    double endFreq = tile_unplaced_bound;
    std::shared_ptr<spdlog::logger> logger;
    PrecTime gridT;
    double gridF = 0.0;
    std::uint64_t tileH = 0;
    std::uint64_t tileW = 0;
    std::vector<cv::Mat> data;  // per polarisation, CV_32FC2
    cv::Mat mask;               // CV_8U
    cv::Mat transform;          // 2 x 3 CV_64F
    // Warp targets of this tile, so that tiles can be drawn side by side.
    std::vector<cv::Mat> scratch;
    cv::Mat scratchCoverage;
};

}  // namespace zelvane

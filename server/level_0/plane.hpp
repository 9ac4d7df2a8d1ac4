#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "data/prec_time.hpp"
#include "level_0/tile0.hpp"

namespace zelvane {

class GuppiToSpectrum;
class Tile0Writer;

// Lays batches of spectrum rows into the level-0 spectrogram tiles of one time index for one
// frequency pass, and hands the filled tiles to the level-0 tile writer. Job thread only.
class Plane {
public:
    // Throws std::runtime_error "gridT <= 0! {}" (the time's text) or "gridF <= 0! {}".
    Plane(std::shared_ptr<Tile0Writer> writer, const PrecTime& gridT, std::uint64_t tileH, std::uint64_t tileW,
          double gridF);
    ~Plane();
    Plane(const Plane&) = delete;
    Plane& operator=(const Plane&) = delete;

    // Restricts the frequency indices that get tiles to [first, first + count); 0: no restriction.
    void setActiveFreqRange(std::int64_t first, std::uint64_t count);
    void setTimeIndex(std::int64_t index);

    // Draws the first nrows rows of the source's batch into the tiles it overlaps. spanOverride
    // (Hz) changes the span over which tiles are visited, 0 meaning the source's own span.
    // Returns the or of the placement codes (see tile0.hpp).
    int addSpectrum(const GuppiToSpectrum& source, std::uint64_t nrows, double spanOverride);

    // The same for a batch given as matrices: power (CV_32F, dB) and coverage (CV_8U) rows, the
    // time of row 0, seconds per row, the frequency of column 0 and the batch's frequency span.
    int addRows(const cv::Mat& power, const cv::Mat& coverage, std::uint64_t nrows, const PrecTime& start,
                double rowPeriod, double lowHz, double spanHz, double spanOverride);

    // Writes every active tile (ascending frequency index) and merges the power ranges that the
    // writer reports. Tiles without any fully covered pixel take no part in the range.
    void saveTiles();
    // Moves every active tile to the back of the pool.
    void recycleTiles();
    bool hasUnsavedData() const { return unsaved; }
    // (minPowerDb, maxPowerDb) over the tiles saved so far.
    std::pair<double, double> getPowerRange() const { return {minPowerDb, maxPowerDb}; }

    // Read access for the tiler and the tests.
    const std::map<std::int64_t, std::shared_ptr<Tile0>>& tiles() const { return activeTiles; }
    std::size_t pooledTiles() const { return tilePool.size(); }
    std::int64_t timeIndex() const { return currentTimeIndex; }

private:
    std::shared_ptr<Tile0Writer> writer;
    PrecTime gridT;
    double gridF = 0.0;
    std::uint64_t tileH = 0;
    std::uint64_t tileW = 0;
    double minPowerDb = std::numeric_limits<double>::max();
    double maxPowerDb = std::numeric_limits<double>::lowest();
    std::shared_ptr<spdlog::logger> logger;
    std::map<std::int64_t, std::shared_ptr<Tile0>> activeTiles;
    std::deque<std::shared_ptr<Tile0>> tilePool;
    std::vector<std::shared_ptr<Tile0>> visitTiles;  // the tiles of the batch in hand
    std::vector<int> codes;
    std::vector<char> freshTiles;  // per visited tile: placed by this batch, still to be cleared
    std::uint64_t numActiveFreqInds = 0;
    std::int64_t firstActiveFreqInd = 0;
    std::int64_t lastActiveFreqInd = 0;
    std::int64_t currentTimeIndex = 0;
    bool unsaved = false;
};

}  // namespace zelvane

#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "data/prec_time.hpp"
#include "level_0/iq_tile.hpp"

namespace zelvane {

class GuppiToSpectrum;
class IQTileWriter;

// Lays the complex rows of each batch into the IQ tiles of its GUPPI channels for one frequency
// pass, and hands filled tiles to the IQ tile writer. Job thread only.
class IQPlane {
public:
    // Throws std::runtime_error "gridT <= 0! {}" or "gridF <= 0! {}".
    IQPlane(std::shared_ptr<IQTileWriter> writer, const PrecTime& gridT, std::uint64_t tileH, std::uint64_t tileW,
            std::uint64_t nfft, double gridF, bool ascending);
    ~IQPlane();
    IQPlane(const IQPlane&) = delete;
    IQPlane& operator=(const IQPlane&) = delete;

    // Channels first .. first + count - 1, each width Hz wide from lowEdge (in the batch's
    // frequency order). Throws "Cannot change active channels with unsaved data".
    void setActiveChannels(const PrecTime& origin, std::int64_t first, std::uint64_t count, double width,
                           double lowEdge, std::pair<double, double> activeFreqRange);
    void setFes(std::int64_t value) { fes = value; }
    void setTimeIndexFrom(const PrecTime& time);
    void nextTimeIndex() { ++currentTimeIndex; }
    // For a resume: the time index as the interrupted run had it.
    void setTimeIndex(std::int64_t index) { currentTimeIndex = index; }
    // The time index (from the origin) that holds `time`.
    std::int64_t timeIndexOf(const PrecTime& time) const;
    const PrecTime& timeOrigin() const { return origin; }

    int addSpectrum(const GuppiToSpectrum& source, std::uint64_t nrows, double spanOverride);
    // The same for a batch given as matrices (one complex matrix per polarisation).
    int addRows(const std::vector<cv::Mat>& iqRows, const cv::Mat& coverage, std::uint64_t nrows, const PrecTime& start,
                double rowPeriod, double spanOverride);

    void saveTiles();
    void recycleTiles();
    // The tiles of the time column in progress, for a checkpoint, and their return on resume
    // (after setActiveChannels and setTimeIndex). Throws when a state does not fit the plane.
    std::vector<IQTileState> snapshotTiles() const;
    void restoreTiles(const std::vector<IQTileState>& states);
    bool hasUnsavedData() const { return unsaved; }

    // Read access for the tiler and the tests.
    std::int64_t timeIndex() const { return currentTimeIndex; }
    const std::map<std::int64_t, std::map<std::int64_t, std::shared_ptr<IQTile>>>& tiles() const { return activeTiles; }
    const std::map<std::int64_t, std::pair<double, double>>& channels() const { return channelBounds; }
    std::size_t pooledTiles() const { return tilePool.size(); }

private:
    std::shared_ptr<IQTileWriter> writer;
    PrecTime gridT;
    double gridF = 0.0;
    std::uint64_t tileH = 0;
    std::uint64_t tileW = 0;
    std::uint64_t nfft = 0;
    bool ascending = true;
    std::shared_ptr<spdlog::logger> logger;
    std::map<std::int64_t, std::map<std::int64_t, std::shared_ptr<IQTile>>> activeTiles;
    std::deque<std::shared_ptr<IQTile>> tilePool;
    std::vector<cv::Mat> tmpTileIQ;
    PrecTime origin;
    std::map<std::int64_t, std::pair<double, double>> channelBounds;
    std::map<std::int64_t, std::vector<cv::Mat>> channelRows;
    std::map<std::int64_t, cv::Mat> channelCoverage;
    std::int64_t currentTimeIndex = 0;
    std::int64_t fes = 0;
    std::int64_t maxFreqInd = 0;
    std::pair<double, double> activeFreqRange{0.0, 0.0};
    bool unsaved = false;
    struct Visit {
        std::shared_ptr<IQTile> tile;
        std::int64_t channel;
        double lowHz;
        double spanHz;
        bool fresh;  // placed for this batch: cleared by the thread that draws it
    };
    std::vector<Visit> visits;  // the tiles of the batch in hand
};

}  // namespace zelvane

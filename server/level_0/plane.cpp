/*
 * Draws batches of power rows into the level 0 tiles of one time index, with a tile for each
 * frequency index a batch touches. addRows checks the batch's place in time, gathers tiles from
 * activeTiles or the pool and draws them in parallel; saveTiles hands them to the writer and
 * recycleTiles returns them to the pool. setTimeIndex must come before the rows it applies to, as
 * new tiles are placed at the current index. Save before recycling, because recycling writes
 * nothing.
 */
#include "level_0/plane.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "config/logger_registry.hpp"
#include "level_0/guppi_to_spectrum.hpp"
#include "tile_store/side_by_side.hpp"
#include "level_0/tile0_writer.hpp"
#include "level_0/tile_pool.hpp"

namespace zelvane {

namespace {

// Frequency tiles visited for one batch beyond which the span is taken as damaged input.
constexpr double kMaxTilesPerBatch = 1 << 20;

}  // namespace

Plane::Plane(std::shared_ptr<Tile0Writer> writer_, const PrecTime& gridT_, std::uint64_t tileH_, std::uint64_t tileW_,
             double gridF_)
    : writer(std::move(writer_)),
      gridT(gridT_),
      gridF(gridF_),
      tileH(tileH_),
      tileW(tileW_),
      logger(get_logger("Stage1Plane", "")) {
    // Both grid steps are divisors in addRows. The negated test refuses NaN as well as zero and
    // negative values.
    if (!(gridT.toDouble() > 0)) {
        throw std::runtime_error(fmt::format("gridT <= 0! {}", gridT.toString()));
    }
    if (!(gridF > 0)) throw std::runtime_error(fmt::format("gridF <= 0! {}", gridF));
}

Plane::~Plane() { logger->debug("Plane destructor"); }

// The range includes both ends: first 10 with count 4 gives last 13. A count of 0 lifts the limit
// in addRows.
void Plane::setActiveFreqRange(std::int64_t first, std::uint64_t count) {
    numActiveFreqInds = count;
    firstActiveFreqInd = first;
    lastActiveFreqInd = first + static_cast<std::int64_t>(count) - 1;
}

void Plane::setTimeIndex(std::int64_t index) { currentTimeIndex = index; }

int Plane::addSpectrum(const GuppiToSpectrum& source, std::uint64_t nrows, double spanOverride) {
    return addRows(source.specRows, source.maskRows, nrows, source.getStartTime(), source.rowPeriod,
                   source.lowestFreqHz, source.freqSpanHz, spanOverride);
}

// Returns the time_placement code with no tile touched when the batch is not to be drawn, and
// otherwise the codes of the tiles ORed together. It works in member lists, so two calls on one
// Plane must not overlap.
int Plane::addRows(const cv::Mat& power, const cv::Mat& coverage, std::uint64_t nrows, const PrecTime& start,
                   double rowPeriod, double lowHz, double spanHz, double spanOverride) {
    if (nrows > static_cast<std::uint64_t>(power.rows) || power.size() != coverage.size()) {
        throw std::runtime_error(
            fmt::format("Batch of {} rows asked of {} x {} spectrum rows", nrows, power.rows, power.cols));
    }
    const double timeSpan = static_cast<double>(nrows) * rowPeriod;
    // Start and end in units of gridT: with a gridT of 10 s, 8 rows of 0.5 s from 25 s on run from
    // 2.5 to 2.9.
    const double c = (start / gridT).toDouble();
    const double d = ((start + timeSpan) / gridT).toDouble();
    if (const int code = time_placement(c, d, currentTimeIndex, *logger); code != placement::drawn) return code;
    // The override changes which tiles are visited; the drawing below still gets spanHz.
    const double span = spanOverride != 0 ? spanOverride : spanHz;
    const double firstIndex = std::trunc(lowHz / gridF);
    // A non-finite index must not reach the integer cast, where the result is undefined, and the
    // limit bounds the loop below.
    if (!std::isfinite(firstIndex) || !std::isfinite(span) || (lowHz + span) / gridF - firstIndex > kMaxTilesPerBatch) {
        throw std::runtime_error(fmt::format("Spectrum batch at {} Hz spanning {} Hz is out of range", lowHz, span));
    }
    auto v = static_cast<std::int64_t>(firstIndex);
    if (log_enabled(*logger, spdlog::level::trace)) logger->trace("Lowest frequency = {} Hz", lowHz);

    const int rows = static_cast<int>(nrows);
    const cv::Mat batchPower = power.rowRange(0, rows);
    const cv::Mat batchCoverage = coverage.rowRange(0, rows);
    // The tiles the batch visits, in ascending frequency index.
    std::vector<std::shared_ptr<Tile0>>& visit = visitTiles;
    visit.clear();
    freshTiles.clear();
    // The upper edge is exclusive: 150 Hz from 1050 Hz with gridF 100 visits 10 and 11, as 1200 >
    // 12 * 100 is false.
    while (lowHz + span > static_cast<double>(v) * gridF) {
        if (numActiveFreqInds == 0 || (firstActiveFreqInd <= v && v <= lastActiveFreqInd)) {
            std::shared_ptr<Tile0> tile;
            bool fresh = false;
            const auto found = activeTiles.find(v);
            if (found != activeTiles.end()) {
                tile = found->second;
            } else {
                tile = take_pooled_tile(tilePool, [&] {
                    return std::make_shared<Tile0>(0, 0, gridT, gridF, tileH, tileW, logger);
                });
                tile->place(currentTimeIndex, v);
                fresh = true;
                activeTiles.emplace(v, tile);
            }
            if (tile->fi != v) {
                throw std::runtime_error(fmt::format("Tile freq ind mismatch! {} vs {}", tile->fi, v));
            }
            visit.push_back(tile);
            freshTiles.push_back(fresh ? 1 : 0);
            unsaved = true;
        }
        ++v;
    }

    // Tiles are independent of one another: draw them side by side, each with its own scratch.
    codes.assign(visit.size(), placement::drawn);
    // Each frequency index is visited once, so no two threads share a tile, and each writes its
    // own element of codes, which is sized beforehand.
    run_side_by_side(visit.size(), [&](std::size_t k) {
        Tile0& tile = *visit[k];
        // A new tile is cleared by the thread that draws it, and only in the rows it was drawn into.
        if (freshTiles[k] != 0) tile.clearDrawn();
        codes[k] = tile.addSpectrum(batchPower, batchCoverage, tile.scratchPower, tile.scratchCoverage, start, lowHz,
                                    timeSpan, spanHz);
    });
    int result = placement::drawn;
    for (const int code : codes) result |= code;
    return result;
}

void Plane::saveTiles() {
    if (log_enabled(*logger, spdlog::level::debug)) {
        const std::int64_t lo = activeTiles.empty() ? 0 : activeTiles.begin()->first;
        const std::int64_t hi = activeTiles.empty() ? -1 : activeTiles.rbegin()->first;
        logger->debug("Saving tiles {} to {}", lo, hi);
    }
    // The map is ordered, so the writer gets the tiles by ascending frequency index. They stay
    // active afterwards and can take more rows, which sets unsaved again.
    std::vector<std::shared_ptr<Tile0>> tiles;
    tiles.reserve(activeTiles.size());
    for (const auto& [index, tile] : activeTiles) tiles.push_back(tile);
    for (const auto& r : writer->writeTiles(tiles)) {
        // A tile without a fully covered pixel reports no range and takes no part in it.
        if (r.ranged) {
            maxPowerDb = std::max(r.max, maxPowerDb);
            minPowerDb = std::min(r.min, minPowerDb);
        }
    }
    unsaved = false;
}

// Tiles enter the pool with their old pixels; addRows clears them when they are taken out again.
void Plane::recycleTiles() {
    for (const auto& [index, tile] : activeTiles) tilePool.push_back(tile);
    activeTiles.clear();
    unsaved = false;
}

}  // namespace zelvane

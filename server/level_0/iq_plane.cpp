/*
 * Sorts batches of complex spectrum rows into tiles on a time and frequency grid, one set of tiles
 * per coarse channel and one time index at a time. setActiveChannels must come first, as it fixes
 * the origin and the frequency edges; setTimeIndexFrom follows it, since it puts the time index
 * back to 0. addRows then cuts each batch by channel, finds or creates the tiles it touches and
 * draws them side by side. The unsaved flag is raised by drawing and restoring and lowered by
 * saving and recycling. Recycled tiles go to a pool from which later ones are taken.
 */
#include "level_0/iq_plane.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "config/logger_registry.hpp"
#include "level_0/guppi_to_spectrum.hpp"
#include "level_0/iq_tile_writer.hpp"
#include "level_0/tile_pool.hpp"
#include "tile_store/side_by_side.hpp"

namespace zelvane {

IQPlane::IQPlane(std::shared_ptr<IQTileWriter> writer_, const PrecTime& gridT_, std::uint64_t tileH_,
                 std::uint64_t tileW_, std::uint64_t nfft_, double gridF_, bool ascending_)
    : writer(std::move(writer_)),
      gridT(gridT_),
      gridF(gridF_),
      tileH(tileH_),
      tileW(tileW_),
      nfft(nfft_),
      ascending(ascending_),
      logger(get_logger("IQPlane", "")) {
    // The negated comparison also rejects NaN, which a plain "<= 0" test would let through.
    if (!(gridT.toDouble() > 0)) throw std::runtime_error(fmt::format("gridT <= 0! {}", gridT.toString()));
    if (!(gridF > 0)) throw std::runtime_error(fmt::format("gridF <= 0! {}", gridF));
}

IQPlane::~IQPlane() { logger->debug("IQPlane destructor"); }

void IQPlane::setActiveChannels(const PrecTime& origin_, std::int64_t first, std::uint64_t count, double width,
                                double lowEdge, std::pair<double, double> range) {
    // The tiles in hand belong to the old origin and channel edges, so they must be saved or
    // recycled before these change.
    if (unsaved) throw std::runtime_error("Cannot change active channels with unsaved data");
    recycleTiles();
    origin = origin_;
    activeFreqRange = range;
    channelBounds.clear();
    const auto n = static_cast<std::int64_t>(count);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t c = first + i;
        // Channel numbers rise with i, but in descending order frequency falls: of 4 channels, the
        // first gets k = 3 and so the highest band, lowEdge + 3 * width to lowEdge + 4 * width.
        const double k = ascending ? static_cast<double>(i) : static_cast<double>(n - 1 - i);
        channelBounds[c] = {lowEdge + k * width, lowEdge + (k + 1) * width};
        activeTiles.erase(c);
    }
    currentTimeIndex = 0;
    // Highest tile index in a channel: a width of 2.5 gridF gives 2, so tiles 0, 1 and 2, the last
    // one only partly covered.
    maxFreqInd = static_cast<std::int64_t>(std::trunc(width / gridF));
}

void IQPlane::setTimeIndexFrom(const PrecTime& time) {
    currentTimeIndex = static_cast<std::int64_t>(std::trunc(iq_grid_position(time, origin, gridT, tileH)));
}

// Computes the index as setTimeIndexFrom does but leaves the current one alone, so a caller can
// compare a time with it.
std::int64_t IQPlane::timeIndexOf(const PrecTime& time) const {
    return static_cast<std::int64_t>(std::trunc(iq_grid_position(time, origin, gridT, tileH)));
}

// Passes on at most two polarisations; the cv::Mat headers copied here share the source's pixels.
int IQPlane::addSpectrum(const GuppiToSpectrum& source, std::uint64_t nrows, double spanOverride) {
    std::vector<cv::Mat> rows(source.iqRows.begin(),
                              source.iqRows.begin() +
                                  static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(source.npol, 2)));
    return addRows(rows, source.maskRows, nrows, source.getStartTime(), source.rowPeriod, spanOverride);
}

int IQPlane::addRows(const std::vector<cv::Mat>& iqRows, const cv::Mat& coverage, std::uint64_t nrows,
                     const PrecTime& start, double rowPeriod, double spanOverride) {
    const double timeSpan = static_cast<double>(nrows) * rowPeriod;
    const double c = iq_grid_position(start, origin, gridT, tileH);
    const double d = iq_grid_position(start + timeSpan, origin, gridT, tileH);
    // A batch that does not fit the current time index is turned away here, before a tile is
    // created or unsaved is set, and the caller gets the reason as the return code.
    if (const int code = time_placement(c, d, currentTimeIndex, *logger); code != placement::drawn) return code;
    const std::size_t npol = iqRows.size();
    if (log_enabled(*logger, spdlog::level::debug)) logger->debug("creating {} tmpTileIQ", npol);
    tmpTileIQ.resize(npol);
    if (log_enabled(*logger, spdlog::level::debug)) {
        logger->debug("Splitting spectrum into {} channels of size {} x {}", channelBounds.size(), nfft, nrows);
    }

    // Without channels there is nothing to draw, and the begin() and rbegin() reads below need at
    // least one entry.
    if (channelBounds.empty()) return placement::drawn;
    const std::int64_t smallest = channelBounds.begin()->first;
    const std::int64_t largest = channelBounds.rbegin()->first;
    const auto width = static_cast<std::int64_t>(nfft);
    const int rows = static_cast<int>(nrows);
    for (const auto& m : iqRows) {
        // One rectangle is cut from the coverage and every polarisation alike, so their sizes must
        // agree. The columns must hold the whole channel range: channels 4 to 7 of 1024 bins need
        // 4096.
        if (m.type() != CV_32FC2 || m.size() != coverage.size() || nrows > static_cast<std::uint64_t>(m.rows) ||
            (largest - smallest + 1) * width > m.cols) {
            throw std::runtime_error(
                fmt::format("IQ batch of {} x {} does not hold {} rows of channels {} to {} of {} bins", m.rows, m.cols,
                            nrows, smallest, largest, nfft));
        }
    }
    channelRows.clear();
    channelCoverage.clear();
    for (const auto& [ch, bounds] : channelBounds) {
        // Columns run in rising frequency, matching the bounds set in setActiveChannels. For
        // channels 4 to 7 of 1024 bins, channel 6 starts at column 2048 when ascending and at 1024
        // when descending.
        const std::int64_t x = width * (ascending ? ch - smallest : largest - ch);
        const cv::Rect r(static_cast<int>(x), 0, static_cast<int>(width), rows);
        auto& list = channelRows[ch];
        // These are views into the caller's matrices, not copies, so the rows must stay unchanged
        // until the drawing below is done.
        for (const auto& m : iqRows) list.push_back(m(r));
        channelCoverage[ch] = coverage(r);
    }

    const bool trace = log_enabled(*logger, spdlog::level::trace);
    int result = placement::drawn;
    for (const auto& [ch, bounds] : channelBounds) {
        const auto [lowHz, highHz] = bounds;
        if (trace) logger->trace("Channel {}-{} Hz", lowHz, highHz);
        // An override changes only how many tiles are considered, still capped by maxFreqInd; the
        // tile is always given the channel's real width.
        const double span = spanOverride != 0 ? spanOverride : highHz - lowHz;
        auto& tiles = activeTiles[ch];
        for (std::int64_t f = 0; static_cast<double>(f) * gridF < span; ++f) {
            if (maxFreqInd < f) {
                if (log_enabled(*logger, spdlog::level::debug)) {
                    logger->debug("freqInd {} > maxFreqInd {}", f, maxFreqInd);
                }
                break;
            }
            const double tileLo = lowHz + static_cast<double>(f) * gridF;
            const double tileHi = lowHz + static_cast<double>(f + 1) * gridF;
            // Both comparisons are strict, so a tile that merely touches the edge of the active
            // range is kept.
            if (tileLo > activeFreqRange.second || activeFreqRange.first > tileHi) {
                if (trace) logger->trace("freqInd {} does not overlap activeFreqRange", f);
                continue;
            }
            if (trace) logger->trace("freqInd {} overlaps activeFreqRange", f);
            std::shared_ptr<IQTile> tile;
            bool fresh = false;
            const auto found = tiles.find(f);
            if (found != tiles.end()) {
                tile = found->second;
            } else {
                tile = take_pooled_tile(tilePool, [&] {
                    return std::make_shared<IQTile>(gridT, gridF, tileH, tileW, npol, logger);
                });
                // A pooled tile may still carry an earlier region's data; fresh marks it to be
                // cleared just before its first drawing.
                tile->setRegion(currentTimeIndex, f, fes, ch, origin, lowHz, false);
                fresh = true;
                tiles.emplace(f, tile);
            }
            if (tile->fi != f) throw std::runtime_error(fmt::format("Tile freq ind mismatch! {} vs {}", tile->fi, f));
            if (tile->ci != ch) {
                throw std::runtime_error(fmt::format("Tile channel ind mismatch! {} vs {}", tile->ci, ch));
            }
            visits.push_back({tile, ch, lowHz, highHz - lowHz, fresh});
            unsaved = true;
        }
    }
    // Tiles are independent of one another: draw them side by side, each with its own scratch. A
    // new tile is cleared by the thread that draws it: a whole-tile clear is no serial work.
    std::vector<int> codes(visits.size(), placement::drawn);
    // Each channel and frequency index pair is visited once, so no two threads share a tile or an
    // element of codes. The maps are read with at(), which never inserts and so is fine to call
    // concurrently.
    run_side_by_side(visits.size(), [&](std::size_t k) {
        const Visit& v = visits[k];
        if (v.fresh) v.tile->clear();
        codes[k] = v.tile->addSpectrum(channelRows.at(v.channel), channelCoverage.at(v.channel), v.tile->scratch,
                                       v.tile->scratchCoverage, start, v.lowHz, timeSpan, v.spanHz);
    });
    visits.clear();
    // Codes are combined bit by bit, so what a single tile reports survives in the result even if
    // the others were drawn.
    for (const int code : codes) result |= code;
    return result;
}

// Hands the tiles to the writer one channel at a time. They stay active, so later rows can still
// be added to them, and unsaved is lowered only once every channel has gone through without an
// exception.
void IQPlane::saveTiles() {
    for (const auto& [ch, tiles] : activeTiles) {
        if (log_enabled(*logger, spdlog::level::debug)) {
            logger->debug("Channel {}: Saving tiles {} to {}", ch, tiles.empty() ? 0 : tiles.begin()->first,
                          tiles.empty() ? -1 : tiles.rbegin()->first);
        }
        std::vector<std::shared_ptr<IQTile>> list;
        list.reserve(tiles.size());
        for (const auto& [f, tile] : tiles) list.push_back(tile);
        writer->writeTiles(list);
    }
    unsaved = false;
}

std::vector<IQTileState> IQPlane::snapshotTiles() const {
    std::vector<IQTileState> out;
    for (const auto& [ch, tiles] : activeTiles) {
        for (const auto& [f, tile] : tiles) out.push_back(tile->snapshot());
    }
    return out;
}

// Rebuilds tiles from a checkpoint. The channels and the time index must already be set, because
// each state is checked against them.
void IQPlane::restoreTiles(const std::vector<IQTileState>& states) {
    for (const IQTileState& s : states) {
        const auto bounds = channelBounds.find(s.ci);
        if (bounds == channelBounds.end() || s.fi < 0 || s.fi > maxFreqInd || s.ti != currentTimeIndex ||
            s.data.empty() || s.data.size() > 2) {
            throw std::runtime_error(
                fmt::format("Checkpoint IQ tile ti({}) fi({}) ci({}) does not fit the pass", s.ti, s.fi, s.ci));
        }
        auto& tiles = activeTiles[s.ci];
        // emplace would silently keep the first of two tiles with the same key, so a repeat is
        // caught beforehand.
        if (tiles.count(s.fi) != 0) {
            throw std::runtime_error(
                fmt::format("Checkpoint IQ tile ti({}) fi({}) ci({}) occurs twice", s.ti, s.fi, s.ci));
        }
        // Only a pooled tile with the same number of polarisations as the saved state is reused;
        // otherwise a new one is made.
        const std::shared_ptr<IQTile> tile = take_pooled_tile(
            tilePool, [&](const IQTile& pooled) { return pooled.data.size() == s.data.size(); },
            [&] { return std::make_shared<IQTile>(gridT, gridF, tileH, tileW, s.data.size(), logger); });
        tile->setRegion(s.ti, s.fi, s.fes, s.ci, origin, bounds->second.first);
        tile->restoreRows(s);
        tiles.emplace(s.fi, tile);
        // Restored rows count as unsaved, so the channels cannot be changed until they are saved
        // or recycled.
        unsaved = true;
    }
}

// Empties the plane without writing anything, so tiles whose data is wanted must go through
// saveTiles first.
void IQPlane::recycleTiles() {
    for (const auto& [ch, tiles] : activeTiles) {
        for (const auto& [f, tile] : tiles) tilePool.push_back(tile);
    }
    activeTiles.clear();
    unsaved = false;
}

}  // namespace zelvane

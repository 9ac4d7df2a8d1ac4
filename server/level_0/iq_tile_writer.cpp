/*
 * Turns finished IQ tiles into hashed chunks and appends them with their index records. Each tile
 * passes through prepare, which quantises and encodes without touching the store, and then append,
 * which does. This split lets several tiles be prepared at once while the files still grow in tile
 * order. The scale and offset found during quantisation travel in the chunk, so log magnitudes can
 * be recovered approximately as (value - offset) / scale.
 */
#include "level_0/iq_tile_writer.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "config/logger_registry.hpp"
#include "data/iq_metadatum.hpp"
#include "level_0/iq_tile.hpp"
#include "tile_store/side_by_side.hpp"
#include "level_0/tiler0_budget.hpp"
#include "tile_store/tile_chunk.hpp"

namespace zelvane {

namespace {

constexpr double kPhaseScale = 40.58451048843331;  // 255 / (2 pi)

}  // namespace

// logger is declared before store in the class, so it is already initialised when store receives
// it.
IQTileWriter::IQTileWriter(const std::string& directory, const std::uint64_t& firstFileIndex,
                           const std::string& basename, std::uint64_t fragmentLimit)
    : logger(get_logger("IQWriter", "")),
      store(FragmentStore::Kind::iq, "IQTileWriter", directory, firstFileIndex, basename, logger, fragmentLimit) {}

void IQTileWriter::loadCheckpoint(const std::string& iqmName, const std::string& iqsName,
                                  const std::uint64_t& iqmPosition, const std::uint64_t& iqsPosition,
                                  const std::uint64_t& fileIndex, const std::string& iqmHash) {
    store.loadCheckpoint(iqmName, iqsName, iqmPosition, iqsPosition, fileIndex, iqmHash);
}

// Uses the member work matrices, which is what quantizedImage() exposes. prepare has its own Work
// instead, so it neither changes that image nor shares buffers between threads.
void IQTileWriter::quantize(const std::vector<cv::Mat>& planes, const cv::Mat& mask, float& scale, float& offset) {
    quantizeInto(planes, mask, work, scale, offset);
}

void IQTileWriter::quantizeInto(const std::vector<cv::Mat>& planes, const cv::Mat& mask, Work& w, float& scale,
                                float& offset) const {
    if (planes.size() != 2) throw std::runtime_error(fmt::format("tile->size() != 2: {}", planes.size()));
    for (int p = 0; p < 2; ++p) {
        if (planes[static_cast<std::size_t>(p)].type() != CV_32FC2) {
            throw std::runtime_error(
                fmt::format("tile->at({}).type() != CV_32FC2: {}", p, planes[static_cast<std::size_t>(p)].type()));
        }
    }
    w.quantized.create(planes[0].rows, planes[0].cols, CV_8UC4);
    // Mid-grey with scale 1 and offset 0 is the complete result for both early returns below.
    w.quantized.setTo(cv::Scalar::all(128));
    scale = 1.0f;
    offset = 0.0f;
    // Only mask values of 255 survive, so partly covered pixels have no influence on the range.
    cv::threshold(mask, w.thresholded, 254, 255, cv::THRESH_BINARY);
    double mn = 0, mx = 0;
    cv::minMaxLoc(w.thresholded, &mn, &mx);
    if (mx == 0) {
        logger->warn("mask all zeros");
        return;
    }
    w.parts.resize(2);
    w.logMagnitudes.resize(2);
    w.phases.resize(2);
    double lo = 0.0;
    double hi = 0.0;
    for (std::size_t p = 0; p < 2; ++p) {
        cv::split(planes[p], w.parts);
        cv::cartToPolar(w.parts[0], w.parts[1], w.logMagnitudes[p], w.phases[p]);
        // Keeps the logarithm finite for zero magnitude, which becomes about -23.03.
        w.logMagnitudes[p] += 1e-10;
        cv::log(w.logMagnitudes[p], w.logMagnitudes[p]);
        cv::minMaxLoc(w.logMagnitudes[p], &mn, &mx, nullptr, nullptr, w.thresholded);
        // One flat polarisation is enough to leave the whole image mid-grey, even if the other has
        // a usable range.
        if (mn >= mx) {
            logger->warn("minVal >= maxVal: {} vs {}", mn, mx);
            return;
        }
        // Both polarisations share one range, which keeps their levels comparable. It starts at 0,
        // so it always includes log 0, a magnitude of 1. Logs of -3 to 1 and -2 to 2 give lo -3
        // and hi 2, hence scale 51 and offset 153: -3 maps to 0, 0 to 153 and 2 to 255.
        lo = std::min(mn, lo);
        hi = std::max(mx, hi);
    }
    scale = static_cast<float>(255.0 / (hi - lo));
    offset = static_cast<float>(-lo * static_cast<double>(scale));
    w.channels.resize(4);
    for (std::size_t p = 0; p < 2; ++p) {
        // Channels 0 and 1 take the log magnitudes, 2 and 3 the phases. convertTo rounds and
        // saturates, so partly covered pixels outside the range clip to 0 or 255. A phase of pi /
        // 2 becomes 63.75, stored as 64.
        w.logMagnitudes[p].convertTo(w.channels[p], CV_8U, static_cast<double>(scale), static_cast<double>(offset));
        w.phases[p].convertTo(w.channels[p + 2], CV_8U, kPhaseScale);
    }
    cv::merge(w.channels, w.quantized);
}

IQTileWriter::Prepared IQTileWriter::prepare(const IQTile& tile) const {
    Prepared p;
    Work w;
    float scale = 1.0f;
    float offset = 0.0f;
    quantizeInto(tile.data, tile.mask, w, scale, offset);
    const std::vector<std::uint8_t> imagePng = encode_png(w.quantized);
    // The mask is encoded as it stands, partial coverage included, not the thresholded copy used
    // for the range.
    const std::vector<std::uint8_t> maskPng = maskPngs.encode(tile.mask);
    IQTileChunkFields f;
    f.ti = tile.ti;
    f.fi = tile.fi;
    f.fes = tile.fes;
    f.ci = tile.ci;
    f.originTime = tile.origin;
    f.originFreq = tile.baseHz;
    f.scale = scale;
    f.offset = offset;
    // The fields point at local buffers, so the chunk has to be built before this function
    // returns.
    f.image = &imagePng;
    f.mask = &maskPng;
    p.chunk = hashed_iq_tile_chunk(f);
    p.ti = tile.ti;
    p.fi = tile.fi;
    p.fes = tile.fes;
    p.ci = tile.ci;
    return p;
}

void IQTileWriter::append(const Prepared& p) { store.appendIndexed<IQMetadatum>(p.chunk, p.ti, p.fi, p.fes, p.ci); }

void IQTileWriter::writeTile(const std::shared_ptr<IQTile>& tile) { append(prepare(*tile)); }

// The tiles are read by reference while being prepared, so they must not be drawn into or cleared
// until this returns.
void IQTileWriter::writeTiles(const std::vector<std::shared_ptr<IQTile>>& tiles) {
    // As Tile0Writer::writeTiles: prepared side by side, appended in order.
    side_by_side_in_order<Prepared>(
        tiles.size(), 2 * static_cast<std::size_t>(stage_one_threads()),
        [&](std::size_t k) { return prepare(*tiles[k]); }, [&](std::size_t, const Prepared& p) { append(p); });
}

}  // namespace zelvane

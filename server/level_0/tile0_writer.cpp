#include "level_0/tile0_writer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "config/logger_registry.hpp"
#include "data/zel_metadatum.hpp"
#include "tile_store/side_by_side.hpp"
#include "level_0/tiler0_budget.hpp"
#include "level_0/tile0.hpp"
#include "tile_store/tile_chunk.hpp"

namespace zelvane {

namespace {

constexpr int kBins = 2000;

}  // namespace

Tile0Writer::Tile0Writer(const std::string& directory, const std::uint64_t& firstFileIndex, const std::string& basename,
                         double lowFraction_, double highFraction_, std::uint64_t fragmentLimit)
    : logger(get_logger("Stage1Writer", "")),
      lowFraction(lowFraction_),
      highFraction(highFraction_),
      store(FragmentStore::Kind::spectrogram, "Tile0Writer", directory, firstFileIndex, basename, logger,
            fragmentLimit) {}

void Tile0Writer::loadCheckpoint(const std::string& zdmName, const std::string& zdsName,
                                 const std::uint64_t& zdmPosition, const std::uint64_t& zdsPosition,
                                 const std::uint64_t& fileIndex, const std::string& zdmHash) {
    store.loadCheckpoint(zdmName, zdsName, zdmPosition, zdsPosition, fileIndex, zdmHash);
}

bool Tile0Writer::quantize(const cv::Mat& data, const cv::Mat& mask, float& scale, float& offset, double& min,
                           double& max) {
    return quantizeInto(data, mask, 0, data.rows, quantized, thresholded, scale, offset, min, max);
}

namespace {

// data x scale + offset in 8 bits, converted only in rows [first, end): every other row is zero,
// and takes the conversion of a zero.
void convert_rows(const cv::Mat& data, int first, int end, float scale, float offset, cv::Mat& quantized) {
    const double a = static_cast<double>(scale);
    const double b = static_cast<double>(offset);
    if (first > 0 || end < data.rows) {
        cv::Mat zero(1, 1, CV_32F, cv::Scalar(0));
        cv::Mat zeroQ;
        zero.convertTo(zeroQ, CV_8U, a, b);
        quantized.setTo(zeroQ.at<std::uint8_t>(0, 0));
    }
    if (end <= first) return;
    cv::Mat rows = quantized.rowRange(first, end);
    data.rowRange(first, end).convertTo(rows, CV_8U, a, b);
}

}  // namespace

bool Tile0Writer::quantizeInto(const cv::Mat& data, const cv::Mat& mask, int first, int end, cv::Mat& quantized,
                               cv::Mat& thresholded, float& scale, float& offset, double& min, double& max) const {
    quantized.create(data.rows, data.cols, CV_8U);
    scale = 1.0f;
    offset = 0.0f;
    first = std::clamp(first, 0, data.rows);
    end = std::clamp(end, first, data.rows);
    // Outside rows [first, end) the mask is 0: no pixel there is covered, and the data there is 0.
    const cv::Mat dataRows = data.rowRange(first, end);
    min = 0;
    max = 0;
    if (end > first) {
        cv::threshold(mask.rowRange(first, end), thresholded, 254, 255, cv::THRESH_BINARY);
        cv::minMaxLoc(thresholded, &min, &max);
    }
    if (max == 0) {
        logger->warn("mask all zeros");
        quantized.setTo(128);
        min = 0;
        max = 0;
        return false;
    }
    cv::minMaxLoc(dataRows, &min, &max, nullptr, nullptr, thresholded);
    if (min >= max) {
        logger->warn("minDB >= maxDB: {} vs {}", min, max);
        quantized.setTo(128);
        return true;
    }
    if (lowFraction <= 0 && highFraction >= 1) {
        scale = static_cast<float>(255.0 / (max - min));
        offset = static_cast<float>(-min * static_cast<double>(scale));
        convert_rows(data, first, end, scale, offset, quantized);
        return true;
    }

    // The range between two cumulative fractions of the covered pixels' histogram.
    const double lo1 = lowFraction > 0 ? lowFraction : 0.0;
    const double hi1 = std::min(highFraction, 1.0);
    const auto histLo = static_cast<float>(min);
    const auto histHi = static_cast<float>(max + 0.5 * (max - min) / kBins);
    const double width = static_cast<double>(histHi) - static_cast<double>(histLo);
    std::array<std::uint64_t, kBins> counts{};
    std::uint64_t n = 0;
    for (int r = 0; r < dataRows.rows; ++r) {
        const float* d = dataRows.ptr<float>(r);
        const std::uint8_t* m = thresholded.ptr<std::uint8_t>(r);
        for (int c = 0; c < dataRows.cols; ++c) {
            if (m[c] == 0) continue;
            const double x = (static_cast<double>(d[c]) - histLo) / width * kBins;
            const int b = std::clamp(static_cast<int>(std::floor(x)), 0, kBins - 1);
            ++counts[static_cast<std::size_t>(b)];
            ++n;
        }
    }
    int lower = -1;
    if (lo1 > 0) {
        double sum = 0;
        lower = kBins - 1;
        for (int b = 0; b < kBins; ++b) {
            sum += static_cast<double>(counts[static_cast<std::size_t>(b)]) / static_cast<double>(n);
            if (sum >= lo1) {
                lower = b;
                break;
            }
        }
    }
    int upper = kBins + 1;
    if (hi1 < 1) {
        double rest = 1.0;
        upper = 1;
        for (int b = kBins - 1; b >= 0; --b) {
            rest -= static_cast<double>(counts[static_cast<std::size_t>(b)]) / static_cast<double>(n);
            if (rest <= hi1) {
                upper = b + 1;
                break;
            }
        }
    }
    if (lower >= upper) {
        logger->warn("lowerInd >= upperInd");
        quantized.setTo(128);
        return true;
    }
    const double w = (max - min) / kBins;
    const double lo = min + lower * w;
    const double hi = min + upper * w;
    scale = static_cast<float>(255.0 / (hi - lo));
    offset = static_cast<float>(-lo * static_cast<double>(scale));
    convert_rows(data, first, end, scale, offset, quantized);
    min = lo;
    max = hi;
    return true;
}

Tile0Writer::Prepared Tile0Writer::prepare(const Tile0& tile) const {
    Prepared p;
    // Kept by each thread for its next tile: a new image a tile would take fresh pages from the
    // system for every tile, each a fault on its first write.
    thread_local cv::Mat image;
    thread_local cv::Mat thresholdedMask;
    float scale = 1.0f;
    float offset = 0.0f;
    const auto [first, end] = tile.heldRows();
    p.ranged = quantizeInto(tile.data, tile.mask, first, end, image, thresholdedMask, scale, offset, p.min, p.max);
    const std::vector<std::uint8_t> imagePng = encode_png(image);
    const std::vector<std::uint8_t> maskPng = maskPngs.encode(tile.mask);
    TileChunkFields f;
    f.ti = tile.ti;
    f.fi = tile.fi;
    f.tz = tile.tz;
    f.fz = tile.fz;
    f.scale = scale;
    f.offset = offset;
    f.mean = &imagePng;
    f.peak = &imagePng;
    f.mask = &maskPng;
    p.chunk = hashed_tile_chunk(f);
    p.ti = tile.ti;
    p.fi = tile.fi;
    p.tz = tile.tz;
    p.fz = tile.fz;
    return p;
}

void Tile0Writer::append(const Prepared& p) { store.appendIndexed<ZelMetadatum>(p.chunk, p.ti, p.fi, p.tz, p.fz); }

bool Tile0Writer::writeTile(const std::shared_ptr<Tile0>& tile, double& min, double& max) {
    const Prepared p = prepare(*tile);
    append(p);
    min = p.min;
    max = p.max;
    return p.ranged;
}

std::vector<Tile0Writer::Range> Tile0Writer::writeTiles(const std::vector<std::shared_ptr<Tile0>>& tiles) {
    // Quantising and encoding are independent per tile and done side by side; the chunks are
    // appended in the given order, so the files are those of one writeTile after another. Each
    // chunk is appended as soon as the chunks before it are, and only a few per thread wait for
    // it, so that their memory follows the threads, not the tiles of a pass.
    std::vector<Range> ranges;
    ranges.reserve(tiles.size());
    const auto threads = static_cast<std::size_t>(stage_one_threads());
    std::vector<std::optional<Prepared>> made(tiles.size());
    side_by_side_pipeline(
        tiles.size(), 2 * threads, [&](std::size_t k, const auto&) { made[k].emplace(prepare(*tiles[k])); },
        [&](std::size_t k) {
            const Prepared& p = *made[k];
            append(p);
            ranges.push_back({p.ranged, p.min, p.max});
            made[k].reset();
            return true;
        });
    return ranges;
}

}  // namespace zelvane

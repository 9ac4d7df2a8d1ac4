#include "level_0/iq_tile_writer.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "config/logger_registry.hpp"
#include "data/iq_metadatum.hpp"
#include "level_0/iq_tile.hpp"
#include "level_0/tile_chunk.hpp"

namespace zelvane {

namespace {

constexpr double kPhaseScale = 40.58451048843331;  // 255 / (2 pi)

}  // namespace

IQTileWriter::IQTileWriter(const std::string& directory, const std::uint64_t& firstFileIndex,
                           const std::string& basename, std::uint64_t fragmentLimit)
    : logger(get_logger("IQWriter", "")),
      store(FragmentStore::Kind::iq, "IQTileWriter", directory, firstFileIndex, basename, logger,
            fragmentLimit) {}

void IQTileWriter::loadCheckpoint(const std::string& iqmName, const std::string& iqsName,
                                  const std::uint64_t& iqmPosition, const std::uint64_t& iqsPosition,
                                  const std::uint64_t& fileIndex, const std::string& iqmHash) {
    store.loadCheckpoint(iqmName, iqsName, iqmPosition, iqsPosition, fileIndex, iqmHash);
}

void IQTileWriter::quantize(const std::vector<cv::Mat>& planes, const cv::Mat& mask, float& scale,
                            float& offset) {
    if (planes.size() != 2) throw std::runtime_error(fmt::format("tile->size() != 2: {}", planes.size()));
    for (int p = 0; p < 2; ++p) {
        if (planes[static_cast<std::size_t>(p)].type() != CV_32FC2) {
            throw std::runtime_error(fmt::format("tile->at({}).type() != CV_32FC2: {}", p,
                                                 planes[static_cast<std::size_t>(p)].type()));
        }
    }
    quantized.create(planes[0].rows, planes[0].cols, CV_8UC4);
    quantized.setTo(cv::Scalar::all(128));
    scale = 1.0f;
    offset = 0.0f;
    cv::threshold(mask, thresholded, 254, 255, cv::THRESH_BINARY);
    double mn = 0, mx = 0;
    cv::minMaxLoc(thresholded, &mn, &mx);
    if (mx == 0) {
        logger->warn("mask all zeros");
        return;
    }
    parts.resize(2);
    logMagnitudes.resize(2);
    phases.resize(2);
    double lo = 0.0;
    double hi = 0.0;
    for (std::size_t p = 0; p < 2; ++p) {
        cv::split(planes[p], parts);
        cv::cartToPolar(parts[0], parts[1], logMagnitudes[p], phases[p]);
        logMagnitudes[p] += 1e-10;
        cv::log(logMagnitudes[p], logMagnitudes[p]);
        cv::minMaxLoc(logMagnitudes[p], &mn, &mx, nullptr, nullptr, thresholded);
        if (mn >= mx) {
            logger->warn("minVal >= maxVal: {} vs {}", mn, mx);
            return;
        }
        lo = std::min(mn, lo);
        hi = std::max(mx, hi);
    }
    scale = static_cast<float>(255.0 / (hi - lo));
    offset = static_cast<float>(-lo * static_cast<double>(scale));
    channels.resize(4);
    for (std::size_t p = 0; p < 2; ++p) {
        logMagnitudes[p].convertTo(channels[p], CV_8U, static_cast<double>(scale), static_cast<double>(offset));
        phases[p].convertTo(channels[p + 2], CV_8U, kPhaseScale);
    }
    cv::merge(channels, quantized);
}

void IQTileWriter::writeTile(const std::shared_ptr<IQTile>& tile) {
    float scale = 1.0f;
    float offset = 0.0f;
    quantize(tile->data, tile->mask, scale, offset);
    imagePng = encode_png(quantized);
    maskPng = encode_png(tile->mask);
    IQTileChunkFields f;
    f.ti = tile->ti;
    f.fi = tile->fi;
    f.fes = tile->fes;
    f.ci = tile->ci;
    f.originTime = tile->origin;
    f.originFreq = tile->baseHz;
    f.scale = scale;
    f.offset = offset;
    f.image = &imagePng;
    f.mask = &maskPng;
    chunk = build_iq_tile_chunk(f);
    const auto at = store.appendChunk(chunk);
    Digest32 digest;
    blake3_hash(chunk.data(), chunk.size(), digest);
    const IQMetadatum record(tile->ti, tile->fi, tile->fes, tile->ci, at.start, chunk.size(), at.file,
                             digest.data());
    std::uint8_t bytes[metadatum_record_size];
    record.toRecord().to_bytes(bytes);
    store.appendRecord(bytes);
}

}  // namespace zelvane

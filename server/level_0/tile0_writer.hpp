#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "tile_store/fragment_store.hpp"
#include "tile_store/mask_png_cache.hpp"

namespace zelvane {

class Tile0;

// The store of stage ONE for spectrogram tiles: quantises each finished level-0 tile to 8 bits,
// PNG-encodes image and coverage, appends the TileChunk to "fragmented/{basename}-{n}.zds" and its
// 88-byte record to "fragmented/{basename}.zdm". Job thread only.
class Tile0Writer {
public:
    static constexpr std::uint64_t default_fragment_limit = 2147483647;

    // lowFraction <= 0 and highFraction >= 1 switch the range bounds off (stage ONE passes -1, 2).
    Tile0Writer(const std::string& directory, const std::uint64_t& firstFileIndex, const std::string& basename,
                double lowFraction, double highFraction, std::uint64_t fragmentLimit = default_fragment_limit);

    // Puts both files back to a checkpoint's positions; what lies beyond them is removed. Called
    // at most once, right after construction.
    void loadCheckpoint(const std::string& zdmName, const std::string& zdsName, const std::uint64_t& zdmPosition,
                        const std::uint64_t& zdsPosition, const std::uint64_t& fileIndex, const std::string& zdmHash);

    // Quantises data (CV_32F dB) over its fully covered pixels into `quantized`. Returns false
    // when no pixel is fully covered ("mask all zeros"); min and max are then 0 and are no range.
    bool quantize(const cv::Mat& data, const cv::Mat& mask, float& scale, float& offset, double& min, double& max);

    // Writes one tile; min and max are those of quantize, and the result says whether they are a
    // power range (false: no covered pixel).
    bool writeTile(const std::shared_ptr<Tile0>& tile, double& min, double& max);

    // Writes several tiles, in order, with the same files as one writeTile after another.
    struct Range {
        bool ranged = false;
        double min = 0.0;
        double max = 0.0;
    };
    std::vector<Range> writeTiles(const std::vector<std::shared_ptr<Tile0>>& tiles);

    std::uint64_t getFileIndex() { return store.fileIndex(); }
    std::int64_t getZdsPosition() { return store.dataPosition(); }
    std::int64_t getZdmPosition() { return store.indexPosition(); }
    std::string getZdsPath() { return store.dataPath(); }
    std::string getZdmPath() { return store.indexPath(); }
    std::string getDirectory() const { return store.directory(); }
    std::string getBasename() const { return store.basename(); }
    std::string getZdmHash() { return store.indexHash(); }
    // Both files and their directory to the disk, before a checkpoint names them.
    void sync() { store.sync(); }

    // The quantised image of the last tile (for tests).
    const cv::Mat& quantizedImage() const { return quantized; }

private:
    // A tile quantised, encoded and packed, ready to be appended.
    struct Prepared {
        HashedChunk chunk;  // made side by side, hashed there too
        bool ranged = false;
        double min = 0.0;
        double max = 0.0;
        std::int64_t ti = 0, fi = 0, tz = 0, fz = 0;
    };
    // Rows [first, end) of data and mask may hold values; every other row is all zero.
    bool quantizeInto(const cv::Mat& data, const cv::Mat& mask, int first, int end, cv::Mat& quantized,
                      cv::Mat& thresholded, float& scale, float& offset, double& min, double& max) const;
    Prepared prepare(const Tile0& tile) const;
    void append(const Prepared& p);

    std::shared_ptr<spdlog::logger> logger;
    double lowFraction = -1.0;
    double highFraction = 2.0;
    FragmentStore store;
    mutable MaskPngCache maskPngs;  // prepare is const and runs side by side
    cv::Mat quantized;
    cv::Mat thresholded;
};

}  // namespace zelvane

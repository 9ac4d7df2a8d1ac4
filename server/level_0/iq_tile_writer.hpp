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

class IQTile;

// The store of stage ONE for IQ tiles: turns each tile's two complex planes into one 4-channel
// 8-bit image (log magnitude and phase of both polarisations), PNG-encodes image and coverage,
// appends the IQTileChunk to "fragmented/{basename}-{n}.iqs" and its record to
// "fragmented/{basename}.iqm". Job thread only.
class IQTileWriter {
public:
    static constexpr std::uint64_t default_fragment_limit = 2147483647;

    IQTileWriter(const std::string& directory, const std::uint64_t& firstFileIndex, const std::string& basename,
                 std::uint64_t fragmentLimit = default_fragment_limit);

    void loadCheckpoint(const std::string& iqmName, const std::string& iqsName, const std::uint64_t& iqmPosition,
                        const std::uint64_t& iqsPosition, const std::uint64_t& fileIndex, const std::string& iqmHash);

    // Quantises the planes (CV_32FC2 each, exactly two) over the fully covered pixels into the
    // 4-channel image. Throws "tile->size() != 2: {}" and "tile->at({}).type() != CV_32FC2: {}".
    void quantize(const std::vector<cv::Mat>& planes, const cv::Mat& mask, float& scale, float& offset);
    void writeTile(const std::shared_ptr<IQTile>& tile);
    // Several tiles, in order, with the same files as one writeTile after another.
    void writeTiles(const std::vector<std::shared_ptr<IQTile>>& tiles);

    std::uint64_t getFileIndex() { return store.fileIndex(); }
    std::int64_t getIqsPosition() { return store.dataPosition(); }
    std::int64_t getIqmPosition() { return store.indexPosition(); }
    std::string getIqsPath() { return store.dataPath(); }
    std::string getIqmPath() { return store.indexPath(); }
    std::string getIqmHash() { return store.indexHash(); }
    // Both files and their directory to the disk, before a checkpoint names them.
    void sync() { store.sync(); }

    const cv::Mat& quantizedImage() const { return work.quantized; }

private:
    // The work matrices of one quantisation.
    struct Work {
        cv::Mat quantized;
        std::vector<cv::Mat> parts;
        std::vector<cv::Mat> logMagnitudes;
        std::vector<cv::Mat> phases;
        std::vector<cv::Mat> channels;
        cv::Mat thresholded;
    };
    struct Prepared {
        HashedChunk chunk;  // made side by side, hashed there too
        std::int64_t ti = 0, fi = 0, fes = 0, ci = 0;
    };
    void quantizeInto(const std::vector<cv::Mat>& planes, const cv::Mat& mask, Work& w, float& scale,
                      float& offset) const;
    Prepared prepare(const IQTile& tile) const;
    void append(const Prepared& p);

    std::shared_ptr<spdlog::logger> logger;
    FragmentStore store;
    mutable MaskPngCache maskPngs;  // prepare is const and runs side by side
    Work work;
};

}  // namespace zelvane

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "level_0/iq_tile.hpp"

namespace zelvane {

class ZDCMetadata;
class GuppiReader;
class Tile0Writer;
class IQTileWriter;

// What a resumed run needs beyond the stored batch to go on exactly as the interrupted run did.
struct Level0ResumeState {
    bool present = false;
    std::uint8_t phase = 0;       // 0: inside the row loop; 1: before the block is split
    std::vector<cv::Mat> frames;  // per polarisation: channels x fftSamp, CV_32FC2
    std::uint64_t fftSamp = 0;
    std::int64_t makerBatchStartSample = 0;  // relative to the resume block
    std::uint64_t fftCount = 0;
    std::int64_t iqTimeIndex = 0;
    std::int64_t redrawStartSec = 0;  // start of the stored batch (spectrumRows)
    double redrawStartFrac = 0.0;
    std::int64_t iqOriginSec = 0;  // the IQ grid's time origin
    double iqOriginFrac = 0.0;
    std::vector<IQTileState> iqTiles;  // the IQ time column in progress
};

// The resume point of stage ONE, stored as the level-0 table of the collection's checkpoint file.
class Level0CheckpointInfo {
public:
    // Note the order: currentTimeIndex comes before passComplete here, while the members and the
    // table hold passComplete first. The matrices are deep-copied; null leaves them empty.
    Level0CheckpointInfo(const bool& stageComplete, const std::uint64_t& passIndex,
                         const std::int64_t& firstActiveFreqInd, const std::uint64_t& tilesPerPass,
                         const std::int64_t& currentTimeIndex, const bool& passComplete, const double& workDone,
                         const std::int64_t& blockSampleOffset, const std::int64_t& batchFileIndex,
                         const std::int64_t& batchBlockIndex, const std::int64_t& batchStartSample,
                         const double& channelsLowHz, const std::uint64_t& activeChannelCount,
                         const cv::Mat* spectrumRows, const std::vector<cv::Mat>* iqRows);

    // Writes the collection details (encrypted), then the checkpoint. Throws "Failed to save
    // zdc_metadata during checkpoint" and the checkpoint file's own errors. Sets the record's zdmHash
    // and iqmHash from the writers' running hashes (the files are not read again).
    static void save(const std::shared_ptr<ZDCMetadata>& metadata, const std::shared_ptr<GuppiReader>& reader,
                     const std::shared_ptr<Tile0Writer>& tile0Writer, const std::shared_ptr<IQTileWriter>& iqTileWriter,
                     std::vector<std::uint8_t>& spectrumBytes, std::vector<std::vector<std::uint8_t>>& iqBytes,
                     const std::uint64_t& rows, const Level0CheckpointInfo& info,
                     const std::shared_ptr<spdlog::logger>& logger);

    // The stored checkpoint with the reader (replaced) and the writers repositioned; empty when
    // there is no level-0 checkpoint. Throws when one exists but does not match or is damaged.
    static std::shared_ptr<Level0CheckpointInfo> load(const std::shared_ptr<ZDCMetadata>& metadata,
                                                      const std::vector<std::vector<std::string>>& groups,
                                                      std::shared_ptr<GuppiReader>& reader,
                                                      const std::shared_ptr<Tile0Writer>& tile0Writer,
                                                      const std::shared_ptr<IQTileWriter>& iqTileWriter,
                                                      const std::shared_ptr<spdlog::logger>& logger);

    bool stageComplete = false;
    std::uint64_t passIndex = 0;
    std::int64_t firstActiveFreqInd = 0;
    std::uint64_t tilesPerPass = 0;
    bool passComplete = false;
    std::int64_t currentTimeIndex = 0;
    double workDone = 0.0;
    std::int64_t blockSampleOffset = 0;
    std::int64_t batchFileIndex = 0;
    std::int64_t batchBlockIndex = 0;
    std::int64_t batchStartSample = 0;
    double channelsLowHz = 0.0;
    std::uint64_t activeChannelCount = 0;
    cv::Mat spectrumRows;
    std::vector<cv::Mat> iqRows;
    std::uint64_t readerFileIndex = 0;
    std::uint64_t readerBlockIndex = 0;
    Level0ResumeState resume;
};

}  // namespace zelvane

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "data/prec_time.hpp"

namespace zelvane {

class ZDCMetadata;
class Level0CheckpointInfo;
class Tile0Writer;
class IQTileWriter;
class GuppiReader;
class GuppiBlock;
class GuppiToSpectrum;
class Plane;
class IQPlane;
struct StageProgress;

// Stage ONE of a job: reads the job's GUPPI raw files block by block, turns them into FFT rows,
// lays them into level-0 spectrogram tiles (and IQ tiles), hands finished tiles to the writers and
// records resume points. Runs on the job thread; only requestStop may be called from elsewhere.
class Tiler0 {
public:
    // memoryGB > 0 is the budget in decimal GB; otherwise the budget comes from the configuration.
    Tiler0(const std::string& inputDir, const std::string& outputDir,
           std::shared_ptr<ZDCMetadata> metadata, bool& dryRun, bool& spareFlag, float memoryGB);
    ~Tiler0();
    Tiler0(const Tiler0&) = delete;
    Tiler0& operator=(const Tiler0&) = delete;

    // The whole stage; returns normally after a stop request as well.
    void process(StageProgress* progress);
    void requestStop();

    std::int64_t firstActiveTile();
    void updatePowerRange(const std::shared_ptr<Plane>& plane);

    std::uint64_t getTilesPerPass() const { return tilesPerPass; }
    std::uint64_t getChannelCount() const { return channelCount; }
    double getSampleRate() const { return sampleRate; }

private:
    void processPasses();
    bool selectChannels(std::uint64_t& firstChan);
    bool checkChannelOrder(std::uint64_t firstChan);
    void computeFftRows();
    void addCompleteBatch();
    void addPartialBatch();
    std::int32_t saveFilledTiles(std::uint64_t rowCount);
    bool handleTimeGap();
    void logBatchState();

    // Helpers of our own.
    std::string rawPath(const std::string& filename) const;
    bool stopping() const { return stopRequested.load(); }
    void saveIntraPassCheckpoint();
    void savePassCheckpoint(bool stageComplete);
    void addProgressRow();
    double passLo() const;
    double passHi() const;
    void drawIQBatch(std::uint64_t rows, const char* what);

    std::atomic<bool> stopRequested{false};
    std::string inputDir;
    std::string basename;
    std::string outputDir;
    std::shared_ptr<ZDCMetadata> metadata;
    std::uint64_t firstFragment = 0;
    bool enableIQ = false;
    std::int64_t tileHeight = 0;
    std::int64_t tileWidth = 0;
    double gridHz = 0.0;
    PrecTime gridSec;
    std::shared_ptr<spdlog::logger> logger;
    std::uint64_t limitNumFFTs = 0;
    bool dryRun = false;
    bool spareFlag = false;
    double sampleRate = -1.0;
    double rowSeconds = 0.0;
    std::uint64_t channelCount = 0;
    std::uint64_t fftCount = 0;
    std::uint64_t nfft = 0;
    std::uint64_t overlap = 0;
    std::int64_t step = 0;
    std::uint64_t tilesPerPass = 1;
    std::uint64_t passIndex = 0;
    std::shared_ptr<Level0CheckpointInfo> checkpoint;
    std::vector<std::uint8_t> spectrumBytes;
    std::vector<std::vector<std::uint8_t>> iqBytes;
    std::shared_ptr<Tile0Writer> tile0Writer;
    std::shared_ptr<IQTileWriter> iqTileWriter;
    std::shared_ptr<GuppiReader> reader;
    std::shared_ptr<GuppiBlock> block;
    std::uint64_t fileIndexBase = 0;
    std::int64_t blockSampleOffset = 0;
    PrecTime expectedTime;
    std::shared_ptr<GuppiToSpectrum> g2s;
    std::shared_ptr<Plane> tf;
    std::shared_ptr<IQPlane> iq;
    std::uint64_t batchRows = 10;
    std::int64_t firstActiveFreqInd = 0;
    double channelsLowHz = 0.0;
    double channelsHighHz = 0.0;
    std::uint64_t activeChannelCount = 0;
    std::int64_t currentTimeIndex = 0;
    StageProgress* progress = nullptr;

    // File groups of the run (paths), filled by process.
    std::vector<std::vector<std::string>> fileGroups;
};

}  // namespace zelvane

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "data/prec_time.hpp"
#include "level_0/guppi_header.hpp"
#include "level_0/tiler0_budget.hpp"

namespace zelvane {

class ZDCMetadata;
class Level0CheckpointInfo;
class Tile0Writer;
class IQTileWriter;
class GuppiReader;
class GuppiToSpectrum;
class Plane;
class IQPlane;
struct StageProgress;

// Stage ONE of a job: reads the job's GUPPI raw files block by block, turns them into FFT rows,
// lays them into level-0 spectrogram tiles (and IQ tiles), hands finished tiles to the writers and
// records resume points. Runs on the job thread; only requestStop may be called from elsewhere.
//
// A run stopped or killed at any point and resumed gives the same files as a run never stopped:
// a checkpoint is written only at a batch boundary right after tiles were written, and it holds
// everything the run needs to go on from there (the spectrum maker's frames and counters, the IQ
// grid's time column, the batch drawn into the new column), while the writers cut their files
// back to the checkpoint's positions.
class Tiler0 {
public:
    // memoryGB > 0 is the budget in decimal GB; otherwise the budget comes from the configuration.
    // fragmentLimit is handed to the writers (their default in normal use).
    Tiler0(const std::string& inputDir, const std::string& outputDir, std::shared_ptr<ZDCMetadata> metadata,
           bool& dryRun, bool& spareFlag, float memoryGB, std::uint64_t fragmentLimit = 2147483647);
    ~Tiler0();
    Tiler0(const Tiler0&) = delete;
    Tiler0& operator=(const Tiler0&) = delete;

    // The whole stage; returns normally after a stop request as well.
    void process(StageProgress* progress);
    void requestStop();

    std::int64_t firstActiveTile();
    void updatePowerRange(const std::shared_ptr<Plane>& plane);

    std::uint64_t getTilesPerPass() const { return pass.tilesPerPass; }
    // The sizes the pass width was planned from (what the stage's memory follows).
    const StageOneSizes& getMemorySizes() const { return settings.memorySizes; }
    float getBudgetGB() const { return settings.budgetGB; }
    // For tests: a pass width of the caller's choosing instead of the planned one (not aligned).
    void forceTilesPerPass(std::uint64_t tiles) {
        pass.tilesPerPass = settings.budgetTilesPerPass = std::max<std::uint64_t>(1, tiles);
    }
    // For tests: the channels each pass decoded, as [first, first + count) per pass in order.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& decodedChannels() const { return pass.passChannels; }
    std::uint64_t getChannelCount() const { return settings.channelCount; }
    double getSampleRate() const { return settings.sampleRate; }
    const std::vector<std::vector<std::string>>& getFileGroups() const { return settings.fileGroups; }
    // For tests: a stop request raised by the tiler itself after this many checkpoints.
    void stopAfterCheckpoints(std::uint64_t count) { resumeState.stopAfter = count; }
    // For tests: where this run took up its first block (file group, first tile of the pass, file
    // of the group, block of the file, sample of the block), so that a resume shows it read
    // nothing before its checkpoint.
    struct BlockStart {
        bool read = false;
        std::uint64_t group = 0;
        std::int64_t passFirstTile = 0;
        std::uint64_t file = 0;
        std::int64_t block = 0;
        std::int64_t sample = 0;
    };
    const BlockStart& firstBlockRead() const { return resumeState.firstRead; }
    // Whether a block is being read ahead (never once process has returned or thrown).
    bool readingAhead() const;

private:
    void planPasses(float budgetGB);
    // The passes of one file group, each in named steps: the group's band, then per pass its width
    // (from a checkpoint when there is one), its channels, its spectrum maker and planes, every
    // block read and transformed, and its last tiles saved; last the group's final checkpoint.
    void processPasses();
    void findBand();
    void takeUpCheckpointedPass(std::uint64_t& laterWidth);
    void startPass(std::uint64_t firstChan, bool ascending);
    // false when a stop ended it.
    bool readPass(std::uint64_t firstChan);
    enum class NextBlock { READ, DROPPED, END };
    NextBlock takeNextBlock(std::uint64_t firstChan);
    void transformBlock(double share);
    void finishPass();
    void finishGroup(bool stopped);
    void dropIdleEdgeChannels(std::uint64_t& firstChan);
    bool selectChannels(std::uint64_t& firstChan);
    bool checkChannelOrder(std::uint64_t firstChan);
    void computeFftRows();
    void addCompleteBatch();
    void addPartialBatch();
    std::int32_t saveFilledTiles(std::uint64_t rowCount);
    bool handleTimeGap();
    void logBatchState();

    // Helpers of our own.
    bool stopping() const { return stopRequested.load(); }
    void resumeInPass(std::uint64_t firstChan);
    void writeDueCheckpoint(std::uint8_t phase);
    void savePassCheckpoint(bool stageComplete);
    void checkBlockHeader() const;
    void moveIqToNextBatch();
    double passLo() const;
    double passHi() const;

    std::atomic<bool> stopRequested{false};
    std::shared_ptr<ZDCMetadata> metadata;
    std::shared_ptr<spdlog::logger> logger;
    StageProgress* progress = nullptr;

    // What the stage was given and what the first header fixed: the same for the whole run.
    struct Settings {
        std::string inputDir;
        std::string basename;
        std::string outputDir;
        std::uint64_t firstFragment = 0;
        bool enableIQ = false;
        std::int64_t tileHeight = 0;
        std::int64_t tileWidth = 0;
        double gridHz = 0.0;
        PrecTime gridSec;
        std::uint64_t limitNumFFTs = 0;
        bool dryRun = false;
        bool spareFlag = false;
        double sampleRate = -1.0;
        double rowSeconds = 0.0;
        std::uint64_t channelCount = 0;
        std::uint64_t nfft = 0;
        std::uint64_t overlap = 0;
        std::int64_t step = 0;
        std::uint64_t batchRows = 10;
        std::uint64_t fragmentLimit = 2147483647;
        std::vector<std::vector<std::string>> fileGroups;
        std::uint64_t stageThreads = 1;  // stage_thread_count() of the run in hand
        StageOneSizes memorySizes;
        float budgetGB = 0.0f;
        std::uint64_t budgetTilesPerPass = 1;
    } settings;

    // The file group and the pass in hand.
    struct Pass {
        std::uint64_t passIndex = 0;  // the file group
        std::uint64_t tilesPerPass = 1;
        std::uint64_t fftCount = 0;
        std::uint64_t fileIndexBase = 0;  // files of the groups before this one
        std::int64_t blockSampleOffset = 0;
        PrecTime expectedTime;
        std::int64_t firstActiveFreqInd = 0;
        double channelsLowHz = 0.0;
        double channelsHighHz = 0.0;
        std::uint64_t activeChannelCount = 0;
        std::int64_t currentTimeIndex = 0;
        GuppiHeader groupHeader;  // first header of the file group in hand
        double bandLowHz = 0.0;   // edges of the recorded band (all channels)
        double bandHighHz = 0.0;
        std::uint64_t passFirstChan = 0;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> passChannels;
    } pass;

    // Resume points: the checkpoint loaded, the one due, and how a pass is taken up from it.
    struct ResumeState {
        std::shared_ptr<Level0CheckpointInfo> checkpoint;
        std::vector<std::uint8_t> spectrumBytes;
        std::vector<std::vector<std::uint8_t>> iqBytes;
        bool checkpointDue = false;  // tiles were written; a checkpoint follows at the next batch boundary
        cv::Mat redrawRows;          // the batch drawn into the new time column after the last save
        PrecTime redrawStart;
        // Resume inside a pass: the block positioned for it and how to take it up.
        bool resumeBlock = false;
        std::uint8_t resumePhase = 0;
        std::int64_t resumeOffset = 0;
        std::int64_t resumeBatchStart = 0;
        std::uint64_t stopAfter = 0;
        std::uint64_t checkpointsWritten = 0;
        BlockStart firstRead;
    } resumeState;

    // The stage's parts: writers, reader, spectrum maker and planes.
    std::shared_ptr<Tile0Writer> tile0Writer;
    std::shared_ptr<IQTileWriter> iqTileWriter;
    std::shared_ptr<GuppiReader> reader;
    std::shared_ptr<GuppiBlock> block;
    std::shared_ptr<GuppiToSpectrum> g2s;
    std::shared_ptr<Plane> tf;
    std::shared_ptr<IQPlane> iq;

    void noteBlockStart(std::int64_t sample);
};

}  // namespace zelvane

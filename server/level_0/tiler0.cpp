#include "level_0/tiler0.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/config_lock.hpp"
#include "config/logger_registry.hpp"
#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/utilities.hpp"
#include "data/zdc_metadata.hpp"
#include "data/stage_progress.hpp"
#include "level_0/guppi_reader.hpp"
#include "level_0/guppi_to_spectrum.hpp"
#include "level_0/iq_plane.hpp"
#include "level_0/iq_tile_writer.hpp"
#include "level_0/level0_checkpoint.hpp"
#include "level_0/plane.hpp"
#include "level_0/stage_threads.hpp"
#include "level_0/tile0_writer.hpp"
#include "level_0/tiler0_budget.hpp"
#include "level_0/tiler0_passes.hpp"

namespace zelvane {

namespace {

// What the IQ column in progress may take of a checkpoint (the checkpoint reader takes files below
// 2 GiB, and the save holds the content in a few copies while it is encrypted).
constexpr std::uint64_t kIqCheckpointBytes = 768ull << 20;

std::int64_t round_half_away(double x) {
    const double r = std::round(x);
    return std::fabs(r) < 9.2e18 ? static_cast<std::int64_t>(r) : 0;
}

}  // namespace

Tiler0::Tiler0(const std::string& inputDir_, const std::string& outputDir_, std::shared_ptr<ZDCMetadata> metadata_,
               bool& dryRun_, bool& spareFlag_, float memoryGB, std::uint64_t fragmentLimit_)
    : inputDir(inputDir_), outputDir(outputDir_), metadata(std::move(metadata_)), fragmentLimit(fragmentLimit_) {
    if (!metadata) throw std::invalid_argument("Tiler0 needs a collection record");
    basename = metadata->basename;
    enableIQ = metadata->enableIQ;
    tileHeight = metadata->tileSize.height;
    tileWidth = metadata->tileSize.width;
    gridHz = metadata->gridHz;
    gridSec = PrecTime(metadata->gridSec);
    logger = get_logger("Stage1", "");
    limitNumFFTs = metadata->limitNumFFTs;
    nfft = metadata->nfft;
    overlap = metadata->overlap;
    step = static_cast<std::int64_t>(nfft) - static_cast<std::int64_t>(overlap);
    dryRun = dryRun_;
    spareFlag = spareFlag_;
    if (metadata->iqFiles.empty()) throw std::runtime_error("No raw files in collection");
    if (tileHeight <= 0 || tileWidth <= 0 || !(gridHz > 0) || !(gridSec.toDouble() > 0) || step <= 0) {
        throw std::runtime_error(fmt::format("Invalid grid: tiles {} x {}, {} Hz x {} s, nfft {} overlap {}",
                                             tileWidth, tileHeight, gridHz, gridSec.toDouble(), nfft, overlap));
    }

    const float budget = memoryGB > 0.0f ? memoryGB : configured_budget_gb(*logger);

    // Raw-file names come from outside: plain names inside the downloads directory only.
    for (const auto& [name, md5] : metadata->iqFiles) (void)join_plain_name(inputDir, name, "raw file name");
    const std::string first = join_plain_name(inputDir, metadata->iqFiles.front().first, "raw file name");
    reader = std::make_shared<GuppiReader>(first, metadata->swapIQ, metadata->invChanOrder);
    block = reader->get_block_ptr();
    if (!reader->advance_block(false, 0, 0)) throw std::runtime_error("Failed to read first header!");
    if (block->header.NPOL != 2) throw std::runtime_error(fmt::format("npols != 2! {}", block->header.NPOL));
    sampleRate = block->header.sample_rate;
    channelCount = static_cast<std::uint64_t>(block->header.OBSNCHAN);
    rowSeconds = static_cast<double>(step) / sampleRate;
    planPasses(budget);
}

void Tiler0::planPasses(float budgetGB_) {
    budgetGB = budgetGB_;
    // Everything a pass holds, counted from the stage's real sizes (those of the first block).
    const GuppiHeader& h = block->header;
    memorySizes.tileHeight = tileHeight;
    memorySizes.tileWidth = tileWidth;
    memorySizes.enableIQ = enableIQ;
    memorySizes.nfft = nfft;
    memorySizes.batchRows = batchRows;
    memorySizes.tilesPerChannel = sampleRate / gridHz;
    memorySizes.batchPixelRows =
        static_cast<double>(batchRows) * rowSeconds * static_cast<double>(tileHeight) / gridSec.toDouble();
    memorySizes.channelCount = channelCount;
    memorySizes.blockBytesPerChannel =
        h.OBSNCHAN > 0 ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, h.BLOCSIZE / h.OBSNCHAN)) : 0;
    memorySizes.samplesPerChannel = static_cast<std::uint64_t>(std::max<std::int64_t>(0, h.samples_per_channel));
    memorySizes.threads = stage_one_threads();
    // The block the reader decodes ahead of the one in hand: counted whatever the thread count, so
    // that one thread and many plan the same passes (and write the same files).
    memorySizes.readAheadBlocks = 1;
    const StageOneMemory memory = stage_one_memory(memorySizes);
    budgetTilesPerPass = tiles_per_pass_within(static_cast<double>(budgetGB) * 1e9, memory);
    logger->info("Tiles per pass within {} GB: {} ({} MB a tile, {} MB a channel, {} MB for {} threads, {} MB fixed)",
                 budgetGB, budgetTilesPerPass, memory.perTile * 1e-6, (memory.perChannel + memory.readAheadPerChannel) * 1e-6,
                 memory.perThread * memory.threads * 1e-6, memory.threads, memory.fixed * 1e-6);
    if (enableIQ) {
        // The IQ time column in progress travels in every checkpoint (17 bytes a pixel, and its
        // copies while the checkpoint is encrypted): a pass holds no more IQ tiles than keep the
        // checkpoint well inside what a checkpoint file can hold and be read back.
        const auto perTile = static_cast<std::uint64_t>(tileHeight) * static_cast<std::uint64_t>(tileWidth) * 17;
        const std::uint64_t cap = std::max<std::uint64_t>(1, kIqCheckpointBytes / perTile);
        if (budgetTilesPerPass > cap) {
            logger->info("Tiles per pass limited from {} to {} by the IQ tiles a checkpoint carries",
                         budgetTilesPerPass, cap);
            budgetTilesPerPass = cap;
        }
    }
    // Passes of whole channels where the grid allows: a channel cut by a pass edge would be read and
    // transformed in both passes.
    const double bandLow = std::min(block->channel_frequency(static_cast<std::int64_t>(channelCount) - 1),
                                    block->channel_frequency(0)) * 1e6 - 0.5 * sampleRate;
    const double bandTile = std::trunc(bandLow / gridHz);
    const bool bandOnTile = std::fabs(bandTile) < 9.2e18 && bandTile * gridHz == bandLow;
    const std::uint64_t aligned = align_to_channels(budgetTilesPerPass, memorySizes.tilesPerChannel, bandOnTile);
    if (aligned != budgetTilesPerPass) {
        logger->info("Tiles per pass {} aligned to whole channels: {}", budgetTilesPerPass, aligned);
        budgetTilesPerPass = aligned;
    }
    tilesPerPass = budgetTilesPerPass;
}

Tiler0::~Tiler0() { logger->debug("Tiler0 destructor"); }

bool Tiler0::readingAhead() const { return reader && reader->reading_ahead(); }

void Tiler0::requestStop() { stopRequested.exchange(true); }

std::int64_t Tiler0::firstActiveTile() {
    const double a = block->channel_frequency(static_cast<std::int64_t>(channelCount) - 1);
    const double b = block->channel_frequency(0);
    const double low = std::min(a, b) * 1e6 - 0.5 * sampleRate;
    const double tile = std::trunc(low / gridHz);
    if (!(std::fabs(tile) < 9.2e18)) {
        throw std::runtime_error(fmt::format("First tile of {} Hz on a grid of {} Hz is out of range", low, gridHz));
    }
    return static_cast<std::int64_t>(tile);
}

void Tiler0::updatePowerRange(const std::shared_ptr<Plane>& plane) {
    const auto [pmin, pmax] = plane->getPowerRange();
    metadata->bounds.power.min = std::min(pmin, metadata->bounds.power.min);
    metadata->bounds.power.max = std::max(pmax, metadata->bounds.power.max);
}

double Tiler0::passLo() const { return static_cast<double>(firstActiveFreqInd) * gridHz; }
double Tiler0::passHi() const {
    return static_cast<double>(firstActiveFreqInd + static_cast<std::int64_t>(tilesPerPass)) * gridHz;
}

void Tiler0::process(StageProgress* progress_) {
    // The library's pool works at the stage's thread count until the stage returns or throws.
    stageThreads = stage_thread_count();
    const StageThreadsScope threads(stageThreads);
    // The block read ahead is dropped and its thread joined however the stage ends.
    struct ReadAheadOff {
        std::shared_ptr<GuppiReader>& reader;
        ~ReadAheadOff() {
            if (!reader) return;
            try {
                reader->set_read_ahead(false);
            } catch (const std::exception&) {
                // The thread is joined before the file is put back; the position no longer matters.
            }
        }
    } const readAheadOff{reader};
    StageProgress local;
    progress = progress_ != nullptr ? progress_ : &local;

    fileGroups.clear();
    double lastFreq = -1.0;
    for (const auto& [name, md5] : metadata->iqFiles) {
        const std::string path = join_plain_name(inputDir, name, "raw file name");
        GuppiReader probe(path, metadata->swapIQ, metadata->invChanOrder);
        if (!probe.advance_block(false, 0, 0)) {
            throw std::runtime_error(fmt::format("Failed to read the first header of {}", escape_text(path)));
        }
        const double f = probe.get_block_ptr()->header.OBSFREQ;
        if (fileGroups.empty() || f != lastFreq) fileGroups.emplace_back();
        fileGroups.back().push_back(path);
        lastFreq = f;
    }

    tile0Writer = std::make_shared<Tile0Writer>(outputDir, firstFragment, basename, -1.0, 2.0, fragmentLimit);
    if (enableIQ) iqTileWriter = std::make_shared<IQTileWriter>(outputDir, firstFragment, basename, fragmentLimit);
    checkpoint = Level0CheckpointInfo::load(metadata, fileGroups, reader, tile0Writer, iqTileWriter, logger);
    block = reader->get_block_ptr();

    fileIndexBase = 0;
    passIndex = 0;
    if (checkpoint) {
        passIndex = checkpoint->passIndex;
        for (std::uint64_t g = 0; g < passIndex; ++g) fileIndexBase += fileGroups[g].size();
        if (checkpoint->stageComplete) {
            // The group it names is finished: go on with the next one, at the budget's pass width.
            progress->value.store(checkpoint->workDone);
            fileIndexBase += fileGroups[passIndex].size();
            ++passIndex;
            checkpoint.reset();
        }
    }
    bool ranAGroup = false;
    while (passIndex < fileGroups.size()) {
        if (stopping()) {
            logger->info("Stop requested");
            break;
        }
        if (!checkpoint) reader = std::make_shared<GuppiReader>(fileGroups[passIndex], metadata->swapIQ, metadata->invChanOrder);
        reader->advance_block(false, 0, 0);
        block = reader->get_block_ptr();
        processPasses();
        ranAGroup = true;
        fileIndexBase += fileGroups[passIndex].size();
        ++passIndex;
    }
    if (!ranAGroup && !stopping()) progress->complete.store(true);

    // The index file on disk must be exactly what the writer wrote (also after a stop).
    const std::string zdm = zdm_path(outputDir, basename, true);
    const std::string onDisk = blake3_file_hex(zdm);
    const std::string expected = tile0Writer->getZdmHash();
    if (onDisk != expected) {
        logger->error("zdm hash mismatch: {} != {}", onDisk, expected);
        throw std::runtime_error("zdm hash mismatch");
    }
}

void Tiler0::processPasses() {
    reader->close_file();
    if (checkpoint) progress->value.store(checkpoint->workDone);
    firstActiveFreqInd = firstActiveTile();
    logger->debug("First active tile({}) = {} MHz", firstActiveFreqInd,
                  static_cast<double>(firstActiveFreqInd) * gridHz * 1e-6);
    {
        const double a = block->channel_frequency(static_cast<std::int64_t>(channelCount) - 1);
        const double b = block->channel_frequency(0);
        bandLowHz = std::min(a, b) * 1e6 - 0.5 * sampleRate;
        bandHighHz = std::max(a, b) * 1e6 + 0.5 * sampleRate;
    }
    bool stopped = false;
    std::uint64_t laterWidth = 0;  // after a pass taken up at its own width: the width of the rest
    for (;; firstActiveFreqInd += static_cast<std::int64_t>(tilesPerPass)) {
        fftCount = 0;
        if (laterWidth != 0) {
            tilesPerPass = laterWidth;
            laterWidth = 0;
        }
        if (stopping()) {
            stopped = true;
            break;
        }
        if (checkpoint) {
            logger->info("Found checkpoint");
            firstActiveFreqInd = checkpoint->firstActiveFreqInd;
            const std::uint64_t own = std::max<std::uint64_t>(1, checkpoint->tilesPerPass);
            tilesPerPass = std::max<std::uint64_t>(1, std::min(tilesPerPass, checkpoint->tilesPerPass));
            if (!checkpoint->passComplete && own != tilesPerPass) {
                // The pass in progress holds the channels and tiles of its own width; narrower, it
                // would not fit its checkpoint (the budget can shrink between runs, with the
                // memory available). It ends at its width, the passes after it take the smaller.
                logger->info("Pass taken up at its own width of {} tiles; {} for the passes after it", own,
                             tilesPerPass);
                laterWidth = tilesPerPass;
                tilesPerPass = own;
            }
            if (checkpoint->passComplete) {
                logger->debug("pass-level checkpoint, advance firstActiveFreqInd");
                firstActiveFreqInd += static_cast<std::int64_t>(std::max<std::uint64_t>(1, checkpoint->tilesPerPass));
                logger->debug("Pass-level checkpoint. Can delete it now");
                checkpoint.reset();
            }
        }
        logger->debug("Using tiles [{}, {}) --> {}-{} MHz", firstActiveFreqInd,
                      firstActiveFreqInd + static_cast<std::int64_t>(tilesPerPass), passLo() * 1e-6, passHi() * 1e-6);
        std::uint64_t firstChan = 0;
        if (!selectChannels(firstChan)) {
            logger->info("Unable to find channel containing frequency range of interest. We're done!");
            checkpoint.reset();
            break;
        }
        const bool ascending = checkChannelOrder(firstChan);
        passFirstChan = firstChan;
        logger->debug("Current frequency range: {}-{} MHz vs {}-{} MHz. {}%% of {} MHz", passLo() * 1e-6,
                      passHi() * 1e-6, channelsLowHz * 1e-6, channelsHighHz * 1e-6,
                      (passHi() - passLo()) * 100 / (channelsHighHz - channelsLowHz),
                      (channelsHighHz - channelsLowHz) * 1e-6);
        if (dryRun) {
            checkpoint.reset();  // a dry run never returns to a pass
            continue;
        }
        passChannels.emplace_back(firstChan, activeChannelCount);
        reader->close_file();
        if (!reader->advance_block(false, 0, 0)) throw std::runtime_error("Failed to read first header!");
        groupHeader = block->header;
        reader->close_file();

        g2s = std::make_shared<GuppiToSpectrum>(static_cast<std::int64_t>(nfft), overlap, activeChannelCount,
                                                batchRows, ascending, rowSeconds, channelsLowHz,
                                                static_cast<double>(activeChannelCount) * sampleRate, logger);
        tf = std::make_shared<Plane>(tile0Writer, gridSec, static_cast<std::uint64_t>(tileHeight),
                                     static_cast<std::uint64_t>(tileWidth), gridHz);
        tf->setActiveFreqRange(firstActiveFreqInd, tilesPerPass);
        if (enableIQ) {
            iq = std::make_shared<IQPlane>(iqTileWriter, gridSec, static_cast<std::uint64_t>(tileHeight),
                                           static_cast<std::uint64_t>(tileWidth), nfft, gridHz, ascending);
            iq->setActiveChannels(groupHeader.block_start_time, static_cast<std::int64_t>(firstChan),
                                  activeChannelCount, sampleRate, channelsLowHz, {passLo(), passHi()});
            iq->setFes(static_cast<std::int64_t>(fileIndexBase));
        }
        expectedTime = groupHeader.block_start_time;
        g2s->header = groupHeader;
        g2s->fileIndex = reader->get_file_index();
        g2s->batchStartSample = 0;
        currentTimeIndex = static_cast<std::int64_t>(std::trunc((g2s->getStartTime() / gridSec).toDouble()));
        tf->setTimeIndex(currentTimeIndex);
        if (iq) iq->setTimeIndexFrom(g2s->getStartTime());
        checkpointDue = false;
        redrawRows.release();
        resumeBlock = false;
        if (checkpoint) resumeInPass(firstChan);
        // The next block is read and decoded while this one's rows are transformed (not on one
        // thread, where nothing could overlap).
        reader->set_read_ahead(stageThreads > 1);

        const double share = std::max(0.0, std::min(passHi(), bandHighHz) - std::max(passLo(), bandLowHz));
        for (;;) {
            if (stopping()) {
                stopped = true;
                break;
            }
            if (limitNumFFTs > 0 && fftCount >= limitNumFFTs) {
                logger->info("Limiting number of FFTs to {}", limitNumFFTs);
                break;
            }
            if (resumeBlock) {
                resumeBlock = false;
                blockSampleOffset = resumeOffset;
                noteBlockStart(resumeOffset);
                g2s->splitPolarizations(block);
                if (resumePhase == 0) g2s->batchStartSample = resumeBatchStart;
            } else {
                blockSampleOffset = 0;
                if (!reader->advance_block(true, static_cast<std::int64_t>(firstChan),
                                           static_cast<std::int64_t>(activeChannelCount))) {
                    // A block the reader refuses (4-bit samples, a failed read) is no end of input:
                    // the stage must not end "complete" without the tiles of the files it skipped.
                    if (!reader->is_past_last_file()) {
                        throw std::runtime_error(fmt::format("Unable to read block {} of {}: {}",
                                                             reader->get_block_index(),
                                                             escape_text(reader->get_filename()),
                                                             reader->last_error()));
                    }
                    logger->debug("Completed reading input");
                    break;
                }
                checkBlockHeader();
                noteBlockStart(0);
                g2s->fileIndex = reader->get_file_index();
                if (iq) iq->setFes(static_cast<std::int64_t>(fileIndexBase + reader->get_file_index()));
                if (block->header.sample_time(0) != expectedTime) {
                    const bool drop = handleTimeGap();
                    if (log_enabled(*logger, spdlog::level::debug)) {
                        logger->debug("Handled time gap. g2s->StartTime = {}", g2s->getStartTime().toString());
                    }
                    if (drop) continue;
                    if (checkpointDue) writeDueCheckpoint(1);
                } else if (log_enabled(*logger, spdlog::level::debug)) {
                    logger->debug("WITHIN: block start at {}, timeStamp = {}", block->header.block_start_time.toString(),
                                  expectedTime.toString());
                }
                g2s->splitPolarizations(block);
                logBatchState();
            }
            const auto samples = block->header.samples_per_channel;
            while (blockSampleOffset + g2s->fftSampNeeded <= samples) {
                progress->add_value(share * rowSeconds);
                computeFftRows();
                if (checkpointDue) writeDueCheckpoint(0);
                if (stopAfter > 0 && checkpointsWritten >= stopAfter) stopRequested.store(true);
                if (limitNumFFTs > 0 && fftCount >= limitNumFFTs) {
                    logger->info("Limiting number of FFTs to {}", limitNumFFTs);
                    break;
                }
            }
            const std::int64_t leftover = samples - blockSampleOffset;
            if (leftover != 0) {
                if (log_enabled(*logger, spdlog::level::trace)) logger->trace("Handle {} unprocessed samples", leftover);
                g2s->addSamples(blockSampleOffset,
                                std::min<std::int64_t>(leftover, static_cast<std::int64_t>(nfft) - g2s->fftSamp));
            }
            expectedTime = block->header.sample_time(static_cast<std::uint64_t>(samples));
        }
        if (stopped) break;

        if (g2s->currentRow != 0) addPartialBatch();
        if (iq && iq->hasUnsavedData()) {
            logger->debug("Save last iq tiles to disk");
            iq->saveTiles();
            iq->recycleTiles();
        }
        if (tf->hasUnsavedData() || checkpointDue) {
            logger->debug("Save last tiles to disk");
            tf->saveTiles();
            updatePowerRange(tf);
            savePassCheckpoint(false);
            tf->recycleTiles();
        }
        checkpointDue = false;
        if (stopAfter > 0 && checkpointsWritten >= stopAfter) stopRequested.store(true);
    }
    if (stopped) {
        logger->info("Stop requested");
    } else {
        // The group is read to its end: the final checkpoint names the reader past its last file,
        // also when this run took the group up from a checkpoint and read no block of it.
        reader->skip_to_block(fileGroups[passIndex].size(), 0);
        savePassCheckpoint(true);
        if (stopAfter > 0 && checkpointsWritten >= stopAfter) stopRequested.store(true);
    }
    logger->info("Done");
    progress->complete.store(true);
}

void Tiler0::resumeInPass(std::uint64_t firstChan) {
    const Level0CheckpointInfo& c = *checkpoint;
    logger->info("Intra-pass checkpoint. Skip ahead");
    currentTimeIndex = c.currentTimeIndex;
    tf->setTimeIndex(currentTimeIndex);
    const Level0ResumeState& r = c.resume;
    fftCount = r.present ? r.fftCount : 0;
    if (c.activeChannelCount != activeChannelCount || c.channelsLowHz != channelsLowHz) {
        throw std::runtime_error(fmt::format("Checkpoint channels ({} from {} Hz) do not fit the pass ({} from {} Hz)",
                                             c.activeChannelCount, c.channelsLowHz, activeChannelCount,
                                             channelsLowHz));
    }
    // The batch that was drawn into the new time column after the last save.
    if (!c.spectrumRows.empty()) {
        PrecTime start(r.redrawStartSec, r.redrawStartFrac);
        if (!r.present) {
            if (!reader->seek_block(static_cast<std::uint64_t>(c.batchFileIndex), c.batchBlockIndex + 1,
                                    static_cast<std::int64_t>(firstChan), static_cast<std::int64_t>(activeChannelCount))) {
                throw std::runtime_error("Failed to skip to prior g2s block for checkpoint");
            }
            const GuppiHeader& h = block->header;
            start = PrecTime(h.scan_start_unix, static_cast<double>(h.block_start_sample + c.batchStartSample) / h.sample_rate);
        }
        const cv::Mat mask(c.spectrumRows.rows, c.spectrumRows.cols, CV_8U, cv::Scalar(255));
        tf->addRows(c.spectrumRows, mask, static_cast<std::uint64_t>(c.spectrumRows.rows), start, rowSeconds,
                    c.channelsLowHz, static_cast<double>(c.activeChannelCount) * sampleRate, 0);
        redrawRows = c.spectrumRows.clone();
        redrawStart = start;
    }
    if (!reader->seek_block(c.readerFileIndex, static_cast<std::int64_t>(c.readerBlockIndex),
                            static_cast<std::int64_t>(firstChan), static_cast<std::int64_t>(activeChannelCount))) {
        throw std::runtime_error("Failed to skip to block for checkpoint");
    }
    checkBlockHeader();
    g2s->fileIndex = reader->get_file_index();
    if (iq) {
        iq->setFes(static_cast<std::int64_t>(fileIndexBase + c.readerFileIndex));
        if (r.present) {
            const PrecTime origin(r.iqOriginSec, r.iqOriginFrac);
            if (origin != iq->timeOrigin()) {
                iq->setActiveChannels(origin, static_cast<std::int64_t>(firstChan), activeChannelCount, sampleRate,
                                      channelsLowHz, {passLo(), passHi()});
            }
            iq->setTimeIndex(r.iqTimeIndex);
            iq->restoreTiles(r.iqTiles);
        } else {
            iq->setTimeIndexFrom(block->header.sample_time(static_cast<std::uint64_t>(std::max<std::int64_t>(0, c.blockSampleOffset))));
        }
    }
    GuppiToSpectrum::FrameState frames;
    if (r.present && r.fftSamp > 0) {
        if (r.fftSamp > nfft) throw std::runtime_error("Checkpoint frames do not fit the pass");
        frames.frames = r.frames;
        frames.fftSamp = static_cast<std::int64_t>(r.fftSamp);
    }
    g2s->restore(frames);
    if (c.blockSampleOffset < 0 || c.blockSampleOffset > block->header.samples_per_channel) {
        throw std::runtime_error(fmt::format("Checkpoint sample offset {} is outside its block", c.blockSampleOffset));
    }
    resumeBlock = true;
    resumePhase = r.present ? r.phase : 1;
    resumeOffset = c.blockSampleOffset;
    resumeBatchStart = r.makerBatchStartSample;
    expectedTime = block->header.sample_time(static_cast<std::uint64_t>(c.blockSampleOffset));
    checkpoint.reset();
}

void Tiler0::noteBlockStart(std::int64_t sample) {
    if (firstRead.read) return;
    firstRead = {true, passIndex, firstActiveFreqInd, reader->get_file_index(), reader->get_block_index(), sample};
}

void Tiler0::checkBlockHeader() const {
    const GuppiHeader& h = block->header;
    std::string why;
    if (h.NPOL != 2) why = fmt::format("NPOL {}", h.NPOL);
    else if (h.OBSNCHAN != groupHeader.OBSNCHAN) why = fmt::format("OBSNCHAN {} vs {}", h.OBSNCHAN, groupHeader.OBSNCHAN);
    else if (h.CHAN_BW != groupHeader.CHAN_BW) why = fmt::format("CHAN_BW {} vs {}", h.CHAN_BW, groupHeader.CHAN_BW);
    else if (h.OBSFREQ != groupHeader.OBSFREQ) why = fmt::format("OBSFREQ {} vs {}", h.OBSFREQ, groupHeader.OBSFREQ);
    if (!why.empty()) {
        throw std::runtime_error(fmt::format("Block {} of {} does not match the first block of its group: {}",
                                             h.block_index, escape_text(reader->get_filename()), why));
    }
}

bool Tiler0::selectChannels(std::uint64_t& firstChan) {
    activeChannelCount = 0;
    bool found = false;
    const bool trace = log_enabled(*logger, spdlog::level::trace);
    for (std::uint64_t i = 0; i < channelCount; ++i) {
        const double f = block->channel_frequency(static_cast<std::int64_t>(i));
        const double lo = f * 1e6 - 0.5 * sampleRate;
        const double hi = f * 1e6 + 0.5 * sampleRate;
        if (trace) logger->trace("Channel {} frequency: {} - {} MHz", i, lo * 1e-6, hi * 1e-6);
        if (!(hi < passLo()) && !(lo > passHi())) {
            if (!found) firstChan = i;
            ++activeChannelCount;
            if (trace) logger->trace("Using channel {}: frequency {}-{} MHz", i, lo * 1e-6, hi * 1e-6);
            found = true;
        }
    }
    if (found) {
        dropIdleEdgeChannels(firstChan);
        found = activeChannelCount > 0;
    }
    logger->info("active channels: [{}, {})", firstChan, firstChan + activeChannelCount);
    return found;
}

void Tiler0::dropIdleEdgeChannels(std::uint64_t& firstChan) {
    // A channel that only touches the pass at one of its edges gives the pass's tiles nothing when
    // the tiles come out the same without it; leaving it out spares reading and transforming it in
    // a pass that does not need it (with passes of whole channels, every pass would have two).
    const std::uint64_t untrimmedFirst = firstChan;
    const std::uint64_t untrimmedCount = activeChannelCount;
    const auto freq = [&](std::uint64_t i) { return block->channel_frequency(static_cast<std::int64_t>(i)); };
    const auto geometry = [&](std::uint64_t first, std::uint64_t count) {
        const double a = freq(first);
        const double b = freq(first + count - 1);
        return BatchGeometry{std::min(a, b) * 1e6 - 0.5 * sampleRate, static_cast<double>(count) * sampleRate,
                             static_cast<std::int64_t>(count * nfft)};
    };
    for (int side = 0; side < 2 && activeChannelCount > 0; ++side) {
        const std::uint64_t last = firstChan + activeChannelCount - 1;
        const bool ascending = freq(last) > freq(firstChan);
        const bool low = side == 0;
        // The channel at this edge in frequency, and the channels left without it.
        const std::uint64_t edge = (low == ascending) ? firstChan : last;
        const double f = freq(edge) * 1e6;
        const bool touchesOnly = low ? f + 0.5 * sampleRate <= passLo() : f - 0.5 * sampleRate >= passHi();
        if (!touchesOnly) continue;
        const std::uint64_t restFirst = edge == firstChan ? firstChan + 1 : firstChan;
        const BatchGeometry wide = geometry(firstChan, activeChannelCount);
        if (activeChannelCount == 1) {
            // The pass just above the band: its one channel draws none of its tiles.
            if (!draws_no_tile(wide, firstActiveFreqInd, tilesPerPass, gridHz)) continue;
        } else {
            const BatchGeometry narrow = geometry(restFirst, activeChannelCount - 1);
            // Leaving out the lowest frequencies moves the columns of the rest down by one channel.
            const std::int64_t shift = low ? static_cast<std::int64_t>(nfft) : 0;
            if (!same_tiles_drawn(wide, narrow, shift, firstActiveFreqInd, tilesPerPass, gridHz, *logger)) continue;
        }
        logger->debug("Channel {} only touches the pass at its {} edge: left out", edge, low ? "lower" : "upper");
        firstChan = restFirst;
        --activeChannelCount;
    }
    // A run taken up inside a pass goes on with the channels its checkpoint was made with.
    if (checkpoint && !checkpoint->passComplete && checkpoint->activeChannelCount == untrimmedCount &&
        checkpoint->activeChannelCount != activeChannelCount) {
        firstChan = untrimmedFirst;
        activeChannelCount = untrimmedCount;
    }
}

bool Tiler0::checkChannelOrder(std::uint64_t firstChan) {
    const double a = block->channel_frequency(static_cast<std::int64_t>(firstChan));
    const double b = block->channel_frequency(static_cast<std::int64_t>(firstChan + activeChannelCount) - 1);
    channelsLowHz = std::min(a, b) * 1e6 - 0.5 * sampleRate;
    channelsHighHz = std::max(a, b) * 1e6 + 0.5 * sampleRate;
    logger->debug("Channels occupy {}-{} MHz. They are {} in frequency", channelsLowHz * 1e-6, channelsHighHz * 1e-6,
                  b > a ? "ascending" : "descending");
    return b > a;
}

void Tiler0::computeFftRows() {
    if (log_enabled(*logger, spdlog::level::trace)) {
        logger->trace("FFTs for samps {}", blockSampleOffset);
        logger->trace("    row {}, time = {}", g2s->currentRow, expectedTime.toString());
    }
    ++fftCount;
    bool complete = false;
    g2s->computeSpectra(blockSampleOffset, complete);
    if (complete) addCompleteBatch();
}

void Tiler0::addCompleteBatch() {
    if (log_enabled(*logger, spdlog::level::debug)) {
        logger->debug("Adding complete batch of spectrum to tiles at time {}", g2s->getStartTime().toString());
    }
    int r = tf->addSpectrum(*g2s, batchRows, 0);
    if (r == placement::next_time) {
        if (log_enabled(*logger, spdlog::level::debug)) logger->debug("tf.addCompleteBatch: saveFilledTiles");
        r = saveFilledTiles(batchRows);
    }
    if (r != placement::drawn) throw std::runtime_error(fmt::format("tf.addSpectrum: unexpected return value {}", r));
    if (iq) {
        if (log_enabled(*logger, spdlog::level::debug)) {
            logger->debug("Adding complete batch of iq to tiles at time {}", g2s->getStartTime().toString());
        }
        int d = iq->addSpectrum(*g2s, batchRows, 0);
        if (d == placement::next_time) {
            if (log_enabled(*logger, spdlog::level::debug)) logger->debug("iq.addCompleteBatch: saveFilledTiles");
            iq->saveTiles();
            iq->recycleTiles();
            iq->nextTimeIndex();
            d = iq->addSpectrum(*g2s, batchRows, 0);
        }
        if (d != placement::drawn) throw std::runtime_error(fmt::format("iq.addSpectrum: unexpected return value {}", d));
    }
    g2s->batchStartSample = blockSampleOffset - static_cast<std::int64_t>(overlap);
}

std::int32_t Tiler0::saveFilledTiles(std::uint64_t rowCount) {
    if (log_enabled(*logger, spdlog::level::debug)) {
        logger->debug("save tiles to disk for time {} = index {}", g2s->getStartTime().toString(), currentTimeIndex);
    }
    tf->saveTiles();
    updatePowerRange(tf);
    ++currentTimeIndex;
    // The checkpoint follows at the next batch boundary, where the run can be taken up again.
    checkpointDue = true;
    tf->recycleTiles();
    tf->setTimeIndex(currentTimeIndex);
    const int r = tf->addSpectrum(*g2s, rowCount, 0);
    redrawRows = g2s->specRows.rowRange(0, static_cast<int>(rowCount)).clone();
    redrawStart = g2s->getStartTime();
    return r;
}

void Tiler0::addPartialBatch() {
    if (log_enabled(*logger, spdlog::level::debug)) {
        logger->debug("adding partial batch at time {} with only {} of {} rows", g2s->getStartTime().toString(),
                      g2s->currentRow, batchRows);
    }
    const std::uint64_t rows = g2s->currentRow;
    int r = tf->addSpectrum(*g2s, rows, 0);
    if (r == placement::next_time) {
        if (log_enabled(*logger, spdlog::level::debug)) logger->debug("tf.addPartialBatch: saveFilledTiles");
        r = saveFilledTiles(rows);
    }
    if (r != placement::drawn) {
        throw std::runtime_error(fmt::format("tf.addSpectrum final pass: unexpected return value: {}", r));
    }
    if (iq) {
        int d = iq->addSpectrum(*g2s, rows, 0);
        if (d == placement::next_time) {
            if (log_enabled(*logger, spdlog::level::debug)) logger->debug("iq.addPartialBatch: saveFilledTiles");
            iq->saveTiles();
            iq->recycleTiles();
            iq->nextTimeIndex();
            d = iq->addSpectrum(*g2s, rows, 0);
        }
        if (d != placement::drawn) {
            throw std::runtime_error(fmt::format("iq.addSpectrum final pass: unexpected return value: {}", d));
        }
    }
    g2s->reset();
}

bool Tiler0::handleTimeGap() {
    const GuppiHeader& h = block->header;
    const PrecTime dt = h.block_start_time - expectedTime;
    const std::int64_t gap = round_half_away(dt.toDouble() * sampleRate);
    const double newTime = (h.block_start_time / gridSec).toDouble();
    logger->debug("Handle time gap: {} vs {} = {} secs = {} samples", h.block_start_time.toString(),
                  expectedTime.toString(), dt.toDouble(), gap);
    if (gap < 0) {
        logger->warn("Negative sample gap: {} samples. Dropping block", gap);
        return true;
    }
    if (gap < g2s->fftSampNeeded) {
        logger->warn("Adding {} zeros to rawSplitBlock", gap);
        g2s->addZeros(gap);
        blockSampleOffset = 0;
        expectedTime = h.block_start_time;
        return false;
    }
    logger->warn("sample gap big enough to fill current FFT row");
    const std::int64_t neededBefore = g2s->fftSampNeeded;
    g2s->addZeros(g2s->fftSampNeeded);
    computeFftRows();
    if (gap == g2s->fftSampNeeded) {
        logger->warn("sample gap == fftSampNeeded");
        moveIqToNextBatch();
        return false;
    }
    const std::int64_t rowGap = gap / step;
    // The rows after the gap are no longer on the rows' time grid: with IQ tiles (one row per
    // pixel) the batch closes here, timed as it was recorded.
    const bool shifted = iq && (gap - neededBefore) % step != 0;
    if (rowGap != 0 || shifted) {
        if (rowGap != 0) logger->warn("row gap: {} rows. fftSampNeeded = {}", rowGap, g2s->fftSampNeeded);
        if (g2s->currentRow != 0) {
            logger->warn("currentRow != 0, so we need to complete the current batch");
            addPartialBatch();
            g2s->header = h;
            g2s->batchStartSample = 0;
        }
    }
    const auto newIndex = static_cast<std::int64_t>(std::trunc(newTime));
    if (newIndex > currentTimeIndex) {
        logger->warn("currentTimeIndex < newTimeIndex: {} < {}", currentTimeIndex, newIndex);
        tf->saveTiles();
        updatePowerRange(tf);
        currentTimeIndex = newIndex;
        checkpointDue = true;
        redrawRows.release();
        tf->recycleTiles();
        tf->setTimeIndex(currentTimeIndex);
        if (iq) {
            iq->saveTiles();
            iq->recycleTiles();
            iq->setTimeIndexFrom(h.block_start_time);
        }
        g2s->reset();
        g2s->header = h;
        g2s->batchStartSample = 0;
    }
    moveIqToNextBatch();
    return false;
}

void Tiler0::moveIqToNextBatch() {
    // A gap can carry the next batch past the IQ grid's next time column: move the grid there,
    // as the spectrogram grid moves, instead of refusing the batch as too late.
    if (!iq || g2s->currentRow != 0) return;
    const GuppiHeader& h = block->header;
    const PrecTime next(h.scan_start_unix, static_cast<double>(h.block_start_sample - g2s->fftSamp) / h.sample_rate);
    // IQ tiles take one row per pixel: a gap of no whole number of rows starts the IQ grid again
    // from the next batch, after writing what it holds.
    const double rows = (next - iq->timeOrigin()).toDouble() / rowSeconds;
    if (std::fabs(rows - std::round(rows)) > 0.005) {
        iq->saveTiles();
        iq->recycleTiles();
        iq->setActiveChannels(next, static_cast<std::int64_t>(passFirstChan), activeChannelCount, sampleRate,
                              channelsLowHz, {passLo(), passHi()});
        iq->setTimeIndexFrom(next);
        return;
    }
    if (iq->timeIndexOf(next) > iq->timeIndex()) {
        iq->saveTiles();
        iq->recycleTiles();
        iq->setTimeIndexFrom(next);
    }
}

void Tiler0::writeDueCheckpoint(std::uint8_t phase) {
    // Only at a batch boundary: the resumed run takes up the next row from the stored frames.
    if (g2s->currentRow != 0) return;
    const cv::Mat* rows = redrawRows.empty() ? nullptr : &redrawRows;
    Level0CheckpointInfo info(false, passIndex, firstActiveFreqInd, tilesPerPass, currentTimeIndex, false,
                              progress->value.load(), blockSampleOffset, static_cast<std::int64_t>(g2s->fileIndex),
                              g2s->header.block_index, g2s->batchStartSample, channelsLowHz, activeChannelCount, rows,
                              nullptr);
    Level0ResumeState& r = info.resume;
    r.present = true;
    r.phase = phase;
    GuppiToSpectrum::FrameState frames = g2s->snapshot();
    r.fftSamp = static_cast<std::uint64_t>(frames.fftSamp);
    r.frames = std::move(frames.frames);
    r.makerBatchStartSample = g2s->batchStartSample;
    r.fftCount = fftCount;
    r.iqTimeIndex = iq ? iq->timeIndex() : 0;
    if (iq) {
        r.iqOriginSec = iq->timeOrigin().sec;
        r.iqOriginFrac = iq->timeOrigin().frac;
        // The IQ column in progress travels in the checkpoint instead of being written in pieces:
        // each IQ tile reaches its file once, whole, in a resumed run as in an uninterrupted one.
        r.iqTiles = iq->snapshotTiles();
    }
    r.redrawStartSec = redrawStart.sec;
    r.redrawStartFrac = redrawStart.frac;
    Level0CheckpointInfo::save(metadata, reader, tile0Writer, iqTileWriter, spectrumBytes, iqBytes,
                               static_cast<std::uint64_t>(redrawRows.rows), info, logger);
    progress->checkpoints.fetch_add(1);
    ++checkpointsWritten;
    checkpointDue = false;
}

void Tiler0::savePassCheckpoint(bool stageComplete) {
    const std::uint64_t pass = passIndex;
    const std::int64_t first = stageComplete ? 0 : firstActiveFreqInd;
    const std::uint64_t tiles = stageComplete ? 0 : tilesPerPass;
    const std::int64_t time = stageComplete ? 0 : currentTimeIndex;
    const std::int64_t zero = 0;
    const double none = 0.0;
    const std::uint64_t noCount = 0;
    Level0CheckpointInfo info(stageComplete, pass, first, tiles, time, true, progress->value.load(), zero, zero, zero,
                              zero, none, noCount, nullptr, nullptr);
    Level0CheckpointInfo::save(metadata, reader, tile0Writer, iqTileWriter, spectrumBytes, iqBytes, 0, info, logger);
    progress->checkpoints.fetch_add(1);
    ++checkpointsWritten;
}

void Tiler0::logBatchState() {
    if (!log_enabled(*logger, spdlog::level::trace)) return;
    logger->trace("Expected Current Time: {}", expectedTime.toString());
    logger->trace("    Successfully read block {}", reader->get_block_index());
    logger->trace("    samples/chan/pol: {}", block->shape[1]);
    logger->trace("    File pos: {}", reader->get_file_position());
    logger->trace("    FFT batch row ({} total): {}", batchRows, g2s->currentRow);
    logger->trace("    Samples needed for this FFT row: {}", g2s->fftSampNeeded);
    logger->trace("    Start time for this FFT batch: {}", g2s->getStartTime().toString());
}

}  // namespace zelvane

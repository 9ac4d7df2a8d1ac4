/*
 * Turns raw voltage files into level-0 spectrogram tiles, and IQ tiles where enabled, within a
 * memory budget. The files are grouped by centre frequency, and a group's band is cut into passes
 * of neighbouring tiles; a pass reads the group's blocks, transforms them into batches of rows and
 * draws these into one time column of tiles at a time. Control runs from process through
 * processPasses to startPass, readPass and finishPass, which share the state held in settings,
 * pass and resumeState. A column is saved once a batch or a time gap leads into a later one, which
 * makes a checkpoint due at a batch boundary. A resumed run rebuilds the state of the interrupted
 * pass before it reads on.
 */
#include "level_0/tiler0.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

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
#include "tile_store/stage_threads.hpp"
#include "level_0/tile0_writer.hpp"
#include "level_0/tiler0_budget.hpp"
#include "level_0/tiler0_passes.hpp"

namespace zelvane {

namespace {

// What the IQ column in progress may take of a checkpoint (the checkpoint reader takes files below
// 2 GiB, and the save holds the content in a few copies while it is encrypted).
constexpr std::uint64_t kIqCheckpointBytes = 768ull << 20;

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. NaN, infinities and magnitudes from
// 9.2e18 up give 0, because casting a value outside the 64-bit range is undefined.
std::int64_t round_half_away(double x) {
    const double r = std::round(x);
    return std::fabs(r) < 9.2e18 ? static_cast<std::int64_t>(r) : 0;
}

}  // namespace

// Copies the collection record into settings, refuses unusable ones, then reads the header of the
// first raw file for the sample rate and channel count. planPasses comes last because it needs
// both. Throws when the record, the grid, a file name or the first header cannot be used.
Tiler0::Tiler0(const std::string& inputDir_, const std::string& outputDir_, std::shared_ptr<ZDCMetadata> metadata_,
               bool& dryRun_, bool& spareFlag_, float memoryGB, std::uint64_t fragmentLimit_)
    : metadata(std::move(metadata_)) {
    // Has to come before the body's first use of the record, since the lines below dereference it
    // unchecked.
    if (!metadata) throw std::invalid_argument("Tiler0 needs a collection record");
    settings.inputDir = inputDir_;
    settings.outputDir = outputDir_;
    settings.fragmentLimit = fragmentLimit_;
    settings.basename = metadata->basename;
    settings.enableIQ = metadata->enableIQ;
    settings.tileHeight = metadata->tileSize.height;
    settings.tileWidth = metadata->tileSize.width;
    settings.gridHz = metadata->gridHz;
    settings.gridSec = PrecTime(metadata->gridSec);
    logger = get_logger("Stage1", "");
    settings.limitNumFFTs = metadata->limitNumFFTs;
    settings.nfft = metadata->nfft;
    settings.overlap = metadata->overlap;
    // Subtracted as signed numbers, so an overlap above nfft gives a negative step that the check
    // below refuses, not a huge unsigned one: 1024 - 1536 = -512.
    settings.step = static_cast<std::int64_t>(settings.nfft) - static_cast<std::int64_t>(settings.overlap);
    settings.dryRun = dryRun_;
    settings.spareFlag = spareFlag_;
    if (metadata->iqFiles.empty()) throw std::runtime_error("No raw files in collection");
    // The form !(x > 0) also refuses NaN, which a test for x <= 0 would let through. These values
    // are divisors further on.
    if (settings.tileHeight <= 0 || settings.tileWidth <= 0 || !(settings.gridHz > 0) ||
        !(settings.gridSec.toDouble() > 0) || settings.step <= 0) {
        throw std::runtime_error(fmt::format("Invalid grid: tiles {} x {}, {} Hz x {} s, nfft {} overlap {}",
                                             settings.tileWidth, settings.tileHeight, settings.gridHz,
                                             settings.gridSec.toDouble(), settings.nfft, settings.overlap));
    }

    // A budget of zero or less from the caller means that the configured one is taken.
    const float budget = memoryGB > 0.0f ? memoryGB : configured_budget_gb(*logger);

    // Raw-file names come from outside: plain names inside the downloads directory only.
    for (const auto& [name, md5] : metadata->iqFiles) (void)join_plain_name(settings.inputDir, name, "raw file name");
    const std::string first = join_plain_name(settings.inputDir, metadata->iqFiles.front().first, "raw file name");
    reader = std::make_shared<GuppiReader>(first, metadata->swapIQ, metadata->invChanOrder);
    block = reader->get_block_ptr();
    if (!reader->advance_block(false, 0, 0)) throw std::runtime_error("Failed to read first header!");
    // The first block is held to two polarisations here; checkBlockHeader holds the later ones to
    // the same.
    if (block->header.NPOL != 2) throw std::runtime_error(fmt::format("npols != 2! {}", block->header.NPOL));
    settings.sampleRate = block->header.sample_rate;
    settings.channelCount = static_cast<std::uint64_t>(block->header.OBSNCHAN);
    // Seconds from one row to the next, which is the step and not the transform length: nfft 1024
    // with overlap 256 at 1e6 samples a second gives 768 samples, or 0.768 ms.
    settings.rowSeconds = static_cast<double>(settings.step) / settings.sampleRate;
    planPasses(budget);
}

// Works out how many tiles wide a pass may be: the memory model gives a first count, the IQ
// content of a checkpoint may lower it, and alignment to whole channels settles it. Needs the
// first block's header, so the constructor calls it last.
void Tiler0::planPasses(float budgetGB_) {
    settings.budgetGB = budgetGB_;
    // Everything a pass holds, counted from the stage's real sizes (those of the first block).
    const GuppiHeader& h = block->header;
    settings.memorySizes.tileHeight = settings.tileHeight;
    settings.memorySizes.tileWidth = settings.tileWidth;
    settings.memorySizes.enableIQ = settings.enableIQ;
    settings.memorySizes.nfft = settings.nfft;
    settings.memorySizes.batchRows = settings.batchRows;
    // A channel is sampleRate Hz wide, so 3 MHz channels on a 0.5 MHz grid count 6 tiles each; the
    // value need not be whole.
    settings.memorySizes.tilesPerChannel = settings.sampleRate / settings.gridHz;
    // Pixel rows that one batch spans: its duration times the pixels per second. 100 rows of 0.01
    // s on tiles of 256 pixels for 2 s give 1 s x 128 = 128 rows.
    settings.memorySizes.batchPixelRows = static_cast<double>(settings.batchRows) * settings.rowSeconds *
                                          static_cast<double>(settings.tileHeight) / settings.gridSec.toDouble();
    settings.memorySizes.channelCount = settings.channelCount;
    settings.memorySizes.blockBytesPerChannel = h.OBSNCHAN > 0 ? static_cast<std::uint64_t>(
                                                                     std::max<std::int64_t>(0, h.BLOCSIZE / h.OBSNCHAN))
                                                               : 0;
    settings.memorySizes.samplesPerChannel = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, h.samples_per_channel));
    settings.memorySizes.threads = stage_one_threads();
    // The block the reader decodes ahead of the one in hand: counted whatever the thread count, so
    // that one thread and many plan the same passes (and write the same files).
    settings.memorySizes.readAheadBlocks = 1;
    // Passes of whole channels where the grid allows: a channel cut by a pass edge would be read and
    // transformed in both passes, and such a pass holds its own channels only.
    const double bandLow = std::min(block->channel_frequency(static_cast<std::int64_t>(settings.channelCount) - 1),
                                    block->channel_frequency(0)) *
                               1e6 -
                           0.5 * settings.sampleRate;
    // The tile index of the band's lower edge, computed as in firstActiveTile so that both agree
    // on where the first pass starts.
    const double bandTile = std::trunc(bandLow / settings.gridHz);
    // True when the edge falls exactly on a tile boundary. With a 500 kHz grid, 1000 MHz gives
    // tile 2000 and 2000 x 500 kHz matches; 1000.25 MHz also gives 2000 but does not match. The
    // range test keeps out values that no tile index can hold.
    const bool bandOnTile = std::fabs(bandTile) < 9.2e18 && bandTile * settings.gridHz == bandLow;
    settings.memorySizes.bandStartsOnTile = bandOnTile;
    const StageOneMemory memory = stage_one_memory(settings.memorySizes);
    // The budget counts decimal gigabytes, 1e9 bytes each.
    settings.budgetTilesPerPass = tiles_per_pass_within(static_cast<double>(settings.budgetGB) * 1e9, memory);
    logger->info("Tiles per pass within {} GB: {} ({} MB a tile, {} MB a channel, {} MB for {} threads, {} MB fixed)",
                 settings.budgetGB, settings.budgetTilesPerPass, memory.perTile * 1e-6,
                 (memory.perChannel + memory.readAheadPerChannel) * 1e-6, memory.perThread * memory.threads * 1e-6,
                 memory.threads, memory.fixed * 1e-6);
    if (settings.enableIQ) {
        // The IQ time column in progress travels in every checkpoint (17 bytes a pixel, and its
        // copies while the checkpoint is encrypted): a pass holds no more IQ tiles than keep the
        // checkpoint well inside what a checkpoint file can hold and be read back.
        const auto perTile = static_cast<std::uint64_t>(settings.tileHeight) *
                             static_cast<std::uint64_t>(settings.tileWidth) * 17;
        // Tiles of 512 x 512 pixels take 4456448 bytes at 17 a pixel, so 768 MiB hold 180 of them.
        // A tile larger than the whole allowance still leaves a cap of 1, as a pass of no tiles
        // would never move up the band.
        const std::uint64_t cap = std::max<std::uint64_t>(1, kIqCheckpointBytes / perTile);
        if (settings.budgetTilesPerPass > cap) {
            logger->info("Tiles per pass limited from {} to {} by the IQ tiles a checkpoint carries",
                         settings.budgetTilesPerPass, cap);
            settings.budgetTilesPerPass = cap;
        }
    }
    // Aligned after the cap, so that the cap cannot cut an aligned width in the middle of a
    // channel.
    const std::uint64_t aligned = align_to_channels(settings.budgetTilesPerPass, settings.memorySizes.tilesPerChannel,
                                                    bandOnTile);
    if (aligned != settings.budgetTilesPerPass) {
        logger->info("Tiles per pass {} aligned to whole channels: {}", settings.budgetTilesPerPass, aligned);
        settings.budgetTilesPerPass = aligned;
    }
    // This is the working width, which takeUpCheckpointedPass may change;
    // settings.budgetTilesPerPass keeps the planned one.
    pass.tilesPerPass = settings.budgetTilesPerPass;
}

Tiler0::~Tiler0() { logger->debug("Tiler0 destructor"); }

// False as well while there is no reader.
bool Tiler0::readingAhead() const { return reader && reader->reading_ahead(); }

// Raises a flag and returns without waiting. The loops ask stopping() before they go on to the
// next group, pass or block, so the block in hand is still worked through.
void Tiler0::requestStop() { stopRequested.exchange(true); }

// Index of the tile holding the band's lowest frequency. Channel frequencies are centres and may
// run either way, so the lower of the two end channels is taken, less half a channel. Centres of
// 1000 to 1010 MHz with 2 MHz channels start at 999 MHz, which on a 5 MHz grid is 199.8, so tile
// 199.
std::int64_t Tiler0::firstActiveTile() {
    const double a = block->channel_frequency(static_cast<std::int64_t>(settings.channelCount) - 1);
    const double b = block->channel_frequency(0);
    const double low = std::min(a, b) * 1e6 - 0.5 * settings.sampleRate;
    const double tile = std::trunc(low / settings.gridHz);
    // Written as a negation so that NaN is refused too; the cast below would be undefined for it.
    if (!(std::fabs(tile) < 9.2e18)) {
        throw std::runtime_error(
            fmt::format("First tile of {} Hz on a grid of {} Hz is out of range", low, settings.gridHz));
    }
    return static_cast<std::int64_t>(tile);
}

// Widens the record's power range by that of the plane and never narrows it. Called after
// saveTiles and before recycleTiles, and ahead of the checkpoint, which is handed the same record.
void Tiler0::updatePowerRange(const std::shared_ptr<Plane>& plane) {
    const auto [pmin, pmax] = plane->getPowerRange();
    metadata->bounds.power.min = std::min(pmin, metadata->bounds.power.min);
    metadata->bounds.power.max = std::max(pmax, metadata->bounds.power.max);
}

// The pass covers passLo up to passHi in Hz: first tile 199 and 4 tiles on a 5 MHz grid give 995
// to 1015 MHz. Both follow pass.firstActiveFreqInd and pass.tilesPerPass, so they move as soon as
// either is changed.
double Tiler0::passLo() const { return static_cast<double>(pass.firstActiveFreqInd) * settings.gridHz; }
double Tiler0::passHi() const {
    return static_cast<double>(pass.firstActiveFreqInd + static_cast<std::int64_t>(pass.tilesPerPass)) *
           settings.gridHz;
}

// Runs the whole stage: groups the files, creates the writers, loads a checkpoint if there is one,
// and hands the remaining groups to processPasses in order. Ends by comparing the index file on
// disk with the writer's hash, and throws when they differ.
void Tiler0::process(StageProgress* progress_) {
    // The library's pool works at the stage's thread count until the stage returns or throws.
    settings.stageThreads = stage_thread_count();
    const StageThreadsScope threads(settings.stageThreads);
    // The block read ahead is dropped and its thread joined however the stage ends.
    struct ReadAheadOff {
        // A reference to the member and not a copy of the pointer: the reader is replaced for new
        // groups, and the one in use at the end is the one to quiet.
        std::shared_ptr<GuppiReader>& reader;
        ~ReadAheadOff() {
            if (!reader) return;
            // Destructors are noexcept by default, so an exception leaving this one would end the
            // program, even while another error is on its way to the caller.
            try {
                reader->set_read_ahead(false);
            } catch (const std::exception&) {
                // The thread is joined before the file is put back; the position no longer matters.
            }
        }
    } const readAheadOff{reader};
    // Stands in when the caller gives no progress object, so the code below can use the pointer
    // without a null check.
    StageProgress local;
    progress = progress_ != nullptr ? progress_ : &local;

    settings.fileGroups.clear();
    double lastFreq = -1.0;
    for (const auto& [name, md5] : metadata->iqFiles) {
        const std::string path = join_plain_name(settings.inputDir, name, "raw file name");
        GuppiReader probe(path, metadata->swapIQ, metadata->invChanOrder);
        if (!probe.advance_block(false, 0, 0)) {
            throw std::runtime_error(fmt::format("Failed to read the first header of {}", escape_text(path)));
        }
        const double f = probe.get_block_ptr()->header.OBSFREQ;
        // A new group opens whenever the centre frequency differs from that of the file before, so
        // only neighbours in the list are joined: 1400, 1400, 1500, 1400 MHz make three groups.
        // The empty() test opens the first group whatever the first frequency is.
        if (settings.fileGroups.empty() || f != lastFreq) settings.fileGroups.emplace_back();
        settings.fileGroups.back().push_back(path);
        lastFreq = f;
    }

    // Both writers have to exist before the checkpoint is loaded, because the load is handed them
    // together with the reader.
    tile0Writer = std::make_shared<Tile0Writer>(settings.outputDir, settings.firstFragment, settings.basename, -1.0,
                                                2.0, settings.fragmentLimit);
    if (settings.enableIQ)
        iqTileWriter = std::make_shared<IQTileWriter>(settings.outputDir, settings.firstFragment, settings.basename,
                                                      settings.fragmentLimit);
    resumeState.checkpoint = Level0CheckpointInfo::load(metadata, settings.fileGroups, reader, tile0Writer,
                                                        iqTileWriter, logger);
    block = reader->get_block_ptr();

    // fileIndexBase is the number of files in the groups before the current one, and passIndex
    // counts groups, not the frequency passes within them. With groups of 3, 2 and 4 files, a
    // checkpoint in group 2 gives a base of 5.
    pass.fileIndexBase = 0;
    pass.passIndex = 0;
    if (resumeState.checkpoint) {
        pass.passIndex = resumeState.checkpoint->passIndex;
        for (std::uint64_t g = 0; g < pass.passIndex; ++g) pass.fileIndexBase += settings.fileGroups[g].size();
        if (resumeState.checkpoint->stageComplete) {
            // The group it names is finished: go on with the next one, at the budget's pass width.
            progress->value.store(resumeState.checkpoint->workDone);
            // The size is added before passIndex moves on, because it is the finished group's
            // files that are counted.
            pass.fileIndexBase += settings.fileGroups[pass.passIndex].size();
            ++pass.passIndex;
            resumeState.checkpoint.reset();
        }
    }
    // Tells a run that found all groups finished from one that worked: processPasses marks the
    // progress complete through finishGroup, and without a group to run it has to happen below.
    bool ranAGroup = false;
    while (pass.passIndex < settings.fileGroups.size()) {
        if (stopping()) {
            logger->info("Stop requested");
            break;
        }
        // With a checkpoint the reader that took part in the load is kept; otherwise the group
        // gets a fresh one over its own files.
        if (!resumeState.checkpoint)
            reader = std::make_shared<GuppiReader>(settings.fileGroups[pass.passIndex], metadata->swapIQ,
                                                   metadata->invChanOrder);
        // The channel frequencies from this header are what findBand and selectChannels work with,
        // so it is read before the passes start.
        reader->advance_block(false, 0, 0);
        block = reader->get_block_ptr();
        processPasses();
        ranAGroup = true;
        pass.fileIndexBase += settings.fileGroups[pass.passIndex].size();
        ++pass.passIndex;
    }
    if (!ranAGroup && !stopping()) progress->complete.store(true);

    // The index file on disk must be exactly what the writer wrote (also after a stop).
    const std::string zdm = zdm_path(settings.outputDir, settings.basename, true);
    const std::string onDisk = blake3_file_hex(zdm);
    const std::string expected = tile0Writer->getZdmHash();
    if (onDisk != expected) {
        logger->error("zdm hash mismatch: {} != {}", onDisk, expected);
        throw std::runtime_error("zdm hash mismatch");
    }
}

// Runs the passes of one file group from the lowest tile upwards until no channel overlaps the
// next pass. A pass reads the group's blocks again for its own channels, which trades reading for
// memory.
void Tiler0::processPasses() {
    reader->close_file();
    // The work counted before the checkpoint is restored, so that progress goes on from there and
    // not from zero.
    if (resumeState.checkpoint) progress->value.store(resumeState.checkpoint->workDone);
    findBand();
    bool stopped = false;
    std::uint64_t laterWidth = 0;  // after a pass taken up at its own width: the width of the rest
    // The step up uses the width of the pass just done, and a new width takes effect only
    // afterwards, in the body. After a resumed pass of 8 tiles at 100 with 4 for the rest, the
    // next pass starts at 108 and ends before 112. Setting the width earlier would draw tiles 104
    // to 107 twice.
    for (;; pass.firstActiveFreqInd += static_cast<std::int64_t>(pass.tilesPerPass)) {
        // The FFT limit counts rows per pass; resumeInPass puts back the count of an interrupted
        // one.
        pass.fftCount = 0;
        if (laterWidth != 0) {
            pass.tilesPerPass = laterWidth;
            laterWidth = 0;
        }
        if (stopping()) {
            stopped = true;
            break;
        }
        if (resumeState.checkpoint) takeUpCheckpointedPass(laterWidth);
        logger->debug("Using tiles [{}, {}) --> {}-{} MHz", pass.firstActiveFreqInd,
                      pass.firstActiveFreqInd + static_cast<std::int64_t>(pass.tilesPerPass), passLo() * 1e-6,
                      passHi() * 1e-6);
        std::uint64_t firstChan = 0;
        // No channel left means that the pass lies above the band, which is the normal way out of
        // this loop.
        if (!selectChannels(firstChan)) {
            logger->info("Unable to find channel containing frequency range of interest. We're done!");
            resumeState.checkpoint.reset();
            break;
        }
        // Follows selectChannels, whose channel count it uses, and sets the channel edges that
        // startPass passes on.
        const bool ascending = checkChannelOrder(firstChan);
        pass.passFirstChan = firstChan;
        logger->debug("Current frequency range: {}-{} MHz vs {}-{} MHz. {}%% of {} MHz", passLo() * 1e-6,
                      passHi() * 1e-6, pass.channelsLowHz * 1e-6, pass.channelsHighHz * 1e-6,
                      (passHi() - passLo()) * 100 / (pass.channelsHighHz - pass.channelsLowHz),
                      (pass.channelsHighHz - pass.channelsLowHz) * 1e-6);
        if (settings.dryRun) {
            resumeState.checkpoint.reset();  // a dry run never returns to a pass
            continue;
        }
        startPass(firstChan, ascending);
        // False means a stop. finishPass is then skipped, so the open column and a partial batch
        // are not written as if they were whole; a later run goes on from the last checkpoint.
        if (!readPass(firstChan)) {
            stopped = true;
            break;
        }
        finishPass();
    }
    finishGroup(stopped);
}

// Finds the group's first tile and the edges of its band. readPass uses the edges to count as
// progress only the part of a pass that holds channels.
void Tiler0::findBand() {
    pass.firstActiveFreqInd = firstActiveTile();
    logger->debug("First active tile({}) = {} MHz", pass.firstActiveFreqInd,
                  static_cast<double>(pass.firstActiveFreqInd) * settings.gridHz * 1e-6);
    const double a = block->channel_frequency(static_cast<std::int64_t>(settings.channelCount) - 1);
    const double b = block->channel_frequency(0);
    pass.bandLowHz = std::min(a, b) * 1e6 - 0.5 * settings.sampleRate;
    pass.bandHighHz = std::max(a, b) * 1e6 + 0.5 * settings.sampleRate;
}

// Places the pass where the checkpoint says and chooses its width. A pass in progress keeps its
// own: 8 tiles saved against a budget of 4 run at 8, and laterWidth hands 4 to the passes after
// it. A saved width below the budget, say 4 against 8, is kept for the rest of the run. Widths of
// 0 are raised to 1 so that the loop moves on.
void Tiler0::takeUpCheckpointedPass(std::uint64_t& laterWidth) {
    const Level0CheckpointInfo& c = *resumeState.checkpoint;
    logger->info("Found checkpoint");
    pass.firstActiveFreqInd = c.firstActiveFreqInd;
    const std::uint64_t own = std::max<std::uint64_t>(1, c.tilesPerPass);
    pass.tilesPerPass = std::max<std::uint64_t>(1, std::min(pass.tilesPerPass, c.tilesPerPass));
    if (!c.passComplete && own != pass.tilesPerPass) {
        // The pass in progress holds the channels and tiles of its own width; narrower, it would not
        // fit its checkpoint (the budget can shrink between runs, with the memory available). It
        // ends at its width, the passes after it take the smaller.
        logger->info("Pass taken up at its own width of {} tiles; {} for the passes after it", own, pass.tilesPerPass);
        laterWidth = pass.tilesPerPass;
        pass.tilesPerPass = own;
    }
    if (c.passComplete) {
        logger->debug("pass-level checkpoint, advance firstActiveFreqInd");
        // Steps over the width the finished pass really had, not the possibly smaller new one: 8
        // tiles from 100 lead to 108 even when passes are now 4 wide.
        pass.firstActiveFreqInd += static_cast<std::int64_t>(std::max<std::uint64_t>(1, c.tilesPerPass));
        logger->debug("Pass-level checkpoint. Can delete it now");
        // Has to stay last, since c refers to the checkpoint that is destroyed here.
        resumeState.checkpoint.reset();
    }
}

// Prepares the reader, the spectrum maker and the planes for one pass, all set to the group's
// start, and then lets resumeInPass move them forward when a checkpoint is pending. Needs the
// results of selectChannels and checkChannelOrder.
void Tiler0::startPass(std::uint64_t firstChan, bool ascending) {
    pass.passChannels.emplace_back(firstChan, pass.activeChannelCount);
    // The file is closed before and after the header is read, so that the pass takes its blocks
    // from the group's first one and groupHeader describes that block.
    reader->close_file();
    if (!reader->advance_block(false, 0, 0)) throw std::runtime_error("Failed to read first header!");
    pass.groupHeader = block->header;
    reader->close_file();

    // One spectrum maker and one spectrogram grid for the whole stage: their buffers, transform
    // plans and pooled tiles serve every pass (a new maker a pass would fault all of them in anew).
    const double span = static_cast<double>(pass.activeChannelCount) * settings.sampleRate;
    if (g2s) {
        g2s->reconfigure(pass.activeChannelCount, ascending, pass.channelsLowHz, span);
    } else {
        g2s = std::make_shared<GuppiToSpectrum>(static_cast<std::int64_t>(settings.nfft), settings.overlap,
                                                pass.activeChannelCount, settings.batchRows, ascending,
                                                settings.rowSeconds, pass.channelsLowHz, span, logger);
    }
    if (tf) {
        // The pass before wrote or dropped its tiles; their power range is in the record already.
        tf->recycleTiles();
    } else {
        // Made once, with tile0Writer and the grid; later passes recycle its tiles and change only
        // the frequency and time ranges set below.
        tf = std::make_shared<Plane>(tile0Writer, settings.gridSec, static_cast<std::uint64_t>(settings.tileHeight),
                                     static_cast<std::uint64_t>(settings.tileWidth), settings.gridHz);
    }
    tf->setActiveFreqRange(pass.firstActiveFreqInd, pass.tilesPerPass);
    if (settings.enableIQ) {
        // Unlike the spectrum maker and the spectrogram plane, the IQ plane is built anew for each
        // pass, with that pass's channel order.
        iq = std::make_shared<IQPlane>(iqTileWriter, settings.gridSec, static_cast<std::uint64_t>(settings.tileHeight),
                                       static_cast<std::uint64_t>(settings.tileWidth), settings.nfft, settings.gridHz,
                                       ascending);
        iq->setActiveChannels(pass.groupHeader.block_start_time, static_cast<std::int64_t>(firstChan),
                              pass.activeChannelCount, settings.sampleRate, pass.channelsLowHz, {passLo(), passHi()});
        iq->setFes(static_cast<std::int64_t>(pass.fileIndexBase));
    }
    pass.expectedTime = pass.groupHeader.block_start_time;
    g2s->header = pass.groupHeader;
    g2s->fileIndex = reader->get_file_index();
    g2s->batchStartSample = 0;
    // Number of whole grid steps up to the first row: a start at 25 s on a 10 s grid falls in
    // column 2.
    pass.currentTimeIndex = static_cast<std::int64_t>(std::trunc((g2s->getStartTime() / settings.gridSec).toDouble()));
    tf->setTimeIndex(pass.currentTimeIndex);
    // The IQ plane keeps a time grid of its own, so its column is found from the start time and
    // not copied from currentTimeIndex.
    if (iq) iq->setTimeIndexFrom(g2s->getStartTime());
    // The leftovers of the pass before are cleared ahead of resumeInPass, which fills the same
    // fields again; the other way round would wipe what it restored.
    resumeState.checkpointDue = false;
    resumeState.redrawRows.release();
    resumeState.resumeBlock = false;
    if (resumeState.checkpoint) resumeInPass(firstChan);
    // The next block is read and decoded while this one's rows are transformed (not on one thread,
    // where nothing could overlap).
    reader->set_read_ahead(settings.stageThreads > 1);
}

// Reads and transforms blocks until the input ends or the FFT limit is met (true) or a stop is
// asked for (false). The caller finishes the pass only on true.
bool Tiler0::readPass(std::uint64_t firstChan) {
    // Hz of the pass that lie inside the band, and 0 when they do not meet. A row adds this times
    // its seconds to the progress: 995 to 1015 MHz against a band of 999 to 1011 MHz leaves 12
    // MHz, so a row of 1 ms adds 12000.
    const double share = std::max(0.0, std::min(passHi(), pass.bandHighHz) - std::max(passLo(), pass.bandLowHz));
    for (;;) {
        if (stopping()) return false;
        // transformBlock also tests the limit, but that only leaves its row loop; this test ends
        // the pass before another block is read.
        if (settings.limitNumFFTs > 0 && pass.fftCount >= settings.limitNumFFTs) {
            logger->info("Limiting number of FFTs to {}", settings.limitNumFFTs);
            return true;
        }
        const NextBlock next = takeNextBlock(firstChan);
        if (next == NextBlock::END) return true;
        if (next == NextBlock::DROPPED) continue;
        transformBlock(share);
    }
}

// Gets the next block ready for transformBlock: reads it for the pass's channels, checks its
// header, bridges a time gap and splits the polarisations. DROPPED tells the caller to ask again,
// and END that the last file is used up.
Tiler0::NextBlock Tiler0::takeNextBlock(std::uint64_t firstChan) {
    // resumeInPass has already read this block while seeking, so reading here would skip it. This
    // branch is taken once, and the gap handling is left out because it was done before the
    // checkpoint.
    if (resumeState.resumeBlock) {
        resumeState.resumeBlock = false;
        pass.blockSampleOffset = resumeState.resumeOffset;
        noteBlockStart(resumeState.resumeOffset);
        g2s->splitPolarizations(block);
        // Put back after splitPolarizations. A phase 1 checkpoint was written before its block was
        // split, so for that one the batch start left by the split stands.
        if (resumeState.resumePhase == 0) g2s->batchStartSample = resumeState.resumeBatchStart;
        return NextBlock::READ;
    }
    pass.blockSampleOffset = 0;
    if (!reader->advance_block(true, static_cast<std::int64_t>(firstChan),
                               static_cast<std::int64_t>(pass.activeChannelCount))) {
        // A block the reader refuses (4-bit samples, a failed read) is no end of input: the stage
        // must not end "complete" without the tiles of the files it skipped.
        if (!reader->is_past_last_file()) {
            throw std::runtime_error(fmt::format("Unable to read block {} of {}: {}", reader->get_block_index(),
                                                 escape_text(reader->get_filename()), reader->last_error()));
        }
        logger->debug("Completed reading input");
        return NextBlock::END;
    }
    // Checked before the block is used, because the maker and the planes are set up from the
    // group's first header.
    checkBlockHeader();
    noteBlockStart(0);
    g2s->fileIndex = reader->get_file_index();
    if (iq) iq->setFes(static_cast<std::int64_t>(pass.fileIndexBase + reader->get_file_index()));
    // An exact comparison: a difference of any size goes to handleTimeGap, which decides by the
    // number of samples.
    if (block->header.sample_time(0) != pass.expectedTime) {
        const bool drop = handleTimeGap();
        if (log_enabled(*logger, spdlog::level::debug)) {
            logger->debug("Handled time gap. g2s->StartTime = {}", g2s->getStartTime().toString());
        }
        if (drop) return NextBlock::DROPPED;
        // Phase 1: the column was closed by the gap before any sample of this block was used, so a
        // resumed run takes the block from its current offset and splits it anew.
        if (resumeState.checkpointDue) writeDueCheckpoint(1);
    } else if (log_enabled(*logger, spdlog::level::debug)) {
        logger->debug("WITHIN: block start at {}, timeStamp = {}", block->header.block_start_time.toString(),
                      pass.expectedTime.toString());
    }
    g2s->splitPolarizations(block);
    logBatchState();
    return NextBlock::READ;
}

// Takes rows from the block while it holds enough samples for one, and hands the rest to the maker
// for the next block. If the first row needs 1024 samples and later ones 768, a block of 10000
// gives 12 rows, ends at sample 9472 and leaves 528 over.
void Tiler0::transformBlock(double share) {
    const auto samples = block->header.samples_per_channel;
    const bool tracing = log_enabled(*logger, spdlog::level::trace);
    while (pass.blockSampleOffset + g2s->fftSampNeeded <= samples) {
        // Rows side by side where the channels are too few for the threads, never past the batch
        // (whose end is where tiles are drawn and checkpoints made) nor the FFT limit: rows taken
        // one at a time whose transforms wait for those of the next rows (also across blocks, which
        // at large FFT lengths hold less than a row), or else the rows of the block in hand at once.
        const bool waits = !tracing && g2s->rowsWaitingAtMost() > 1;
        // Tracing also forces single rows, since computeFftRows logs them one by one.
        std::uint64_t rows = tracing || waits ? 1 : g2s->rowsAtOnce(pass.blockSampleOffset);
        // The subtraction cannot wrap: readPass and the end of this loop both leave once fftCount
        // has reached the limit.
        if (settings.limitNumFFTs > 0) rows = std::min(rows, settings.limitNumFFTs - pass.fftCount);
        // At least one row a turn, or the loop would spin without using up samples.
        rows = std::max<std::uint64_t>(1, rows);
        // Added row by row and not as one product, so that the floating-point sum, which
        // checkpoints store, does not depend on how the rows were grouped.
        for (std::uint64_t k = 0; k < rows; ++k) progress->add_value(share * settings.rowSeconds);
        if (waits) {
            ++pass.fftCount;
            bool complete = false;
            // The offset moves past the samples taken, and complete is set when the row fills the
            // batch, which is then drawn.
            g2s->takeRow(pass.blockSampleOffset, complete);
            if (complete) addCompleteBatch();
        } else if (rows == 1) {
            computeFftRows();
        } else {
            pass.fftCount += rows;
            bool complete = false;
            g2s->computeRows(pass.blockSampleOffset, rows, complete);
            if (complete) addCompleteBatch();
        }
        // The checkpoint may stay due over several rows: writeDueCheckpoint returns without effect
        // until currentRow is 0.
        if (resumeState.checkpointDue) writeDueCheckpoint(0);
        // A stopAfter above 0 ends the run after that many checkpoints; 0 switches this off.
        if (resumeState.stopAfter > 0 && resumeState.checkpointsWritten >= resumeState.stopAfter) {
            stopRequested.store(true);
        }
        if (settings.limitNumFFTs > 0 && pass.fftCount >= settings.limitNumFFTs) {
            logger->info("Limiting number of FFTs to {}", settings.limitNumFFTs);
            break;
        }
    }
    const std::int64_t leftover = samples - pass.blockSampleOffset;
    if (leftover != 0) {
        if (log_enabled(*logger, spdlog::level::trace)) logger->trace("Handle {} unprocessed samples", leftover);
        // Limited to the room left in the frame. After a break at the FFT limit the leftover can
        // be far longer than one transform.
        g2s->addSamples(pass.blockSampleOffset,
                        std::min<std::int64_t>(leftover, static_cast<std::int64_t>(settings.nfft) - g2s->fftSamp));
    }
    // The time at which the next block has to start for the data to be continuous; takeNextBlock
    // compares against it.
    pass.expectedTime = block->header.sample_time(static_cast<std::uint64_t>(samples));
}

// Closes a pass that was read to its end. The partial batch is drawn first, then both kinds of
// tiles are saved, and the checkpoint comes last, so that it does not name a pass as complete
// before its tiles are in the files.
void Tiler0::finishPass() {
    if (g2s->currentRow != 0) addPartialBatch();
    if (iq && iq->hasUnsavedData()) {
        logger->debug("Save last iq tiles to disk");
        iq->saveTiles();
        iq->recycleTiles();
    }
    // A checkpoint still due counts as well: a column saved at a gap may not have had its
    // checkpoint yet, even when the plane holds nothing new.
    if (tf->hasUnsavedData() || resumeState.checkpointDue) {
        logger->debug("Save last tiles to disk");
        tf->saveTiles();
        updatePowerRange(tf);
        savePassCheckpoint(false);
        tf->recycleTiles();
    }
    resumeState.checkpointDue = false;
    if (resumeState.stopAfter > 0 && resumeState.checkpointsWritten >= resumeState.stopAfter) stopRequested.store(true);
}

// Ends a group. A stop writes no final checkpoint, so a later run takes the group up again where
// the last one left it; a finished group is recorded so that the next run starts at the following
// one.
void Tiler0::finishGroup(bool stopped) {
    if (stopped) {
        logger->info("Stop requested");
    } else {
        // The group is read to its end: the final checkpoint names the reader past its last file,
        // also when this run took the group up from a checkpoint and read no block of it.
        reader->skip_to_block(settings.fileGroups[pass.passIndex].size(), 0);
        savePassCheckpoint(true);
        if (resumeState.stopAfter > 0 && resumeState.checkpointsWritten >= resumeState.stopAfter) {
            stopRequested.store(true);
        }
    }
    logger->info("Done");
    progress->complete.store(true);
}

// Brings a freshly started pass to the point of its checkpoint: redraws the batch that opened the
// current column, seeks to the block in progress, restores the IQ tiles and the samples waiting
// for a row, and leaves notes in resumeState for takeNextBlock. Throws when the checkpoint does
// not fit the pass.
void Tiler0::resumeInPass(std::uint64_t firstChan) {
    const Level0CheckpointInfo& c = *resumeState.checkpoint;
    logger->info("Intra-pass checkpoint. Skip ahead");
    pass.currentTimeIndex = c.currentTimeIndex;
    tf->setTimeIndex(pass.currentTimeIndex);
    const Level0ResumeState& r = c.resume;
    // A checkpoint without the resume part does not carry the count, so it starts from 0.
    pass.fftCount = r.present ? r.fftCount : 0;
    // The stored rows are laid out for exactly these channels, so another count or lower edge
    // would put their columns at the wrong frequencies.
    if (c.activeChannelCount != pass.activeChannelCount || c.channelsLowHz != pass.channelsLowHz) {
        throw std::runtime_error(fmt::format("Checkpoint channels ({} from {} Hz) do not fit the pass ({} from {} Hz)",
                                             c.activeChannelCount, c.channelsLowHz, pass.activeChannelCount,
                                             pass.channelsLowHz));
    }
    // The batch that was drawn into the new time column after the last save.
    if (!c.spectrumRows.empty()) {
        PrecTime start(r.redrawStartSec, r.redrawStartFrac);
        if (!r.present) {
            // Without a stored start time, the block that the batch began in is read for its
            // header. writeDueCheckpoint stores the block_index of the header; the seek takes that
            // plus 1.
            if (!reader->seek_block(static_cast<std::uint64_t>(c.batchFileIndex), c.batchBlockIndex + 1,
                                    static_cast<std::int64_t>(firstChan),
                                    static_cast<std::int64_t>(pass.activeChannelCount))) {
                throw std::runtime_error("Failed to skip to prior g2s block for checkpoint");
            }
            const GuppiHeader& h = block->header;
            // batchStartSample counts from the start of its block and is negative when the batch
            // began in the overlap before it: block sample 1000000 with a batch start of -256 at
            // 1e6 samples a second is 0.999744 s into the scan.
            start = PrecTime(h.scan_start_unix,
                             static_cast<double>(h.block_start_sample + c.batchStartSample) / h.sample_rate);
        }
        // The checkpoint holds no coverage for the rows, so all their pixels count as fully
        // covered.
        const cv::Mat mask(c.spectrumRows.rows, c.spectrumRows.cols, CV_8U, cv::Scalar(255));
        tf->addRows(c.spectrumRows, mask, static_cast<std::uint64_t>(c.spectrumRows.rows), start, settings.rowSeconds,
                    c.channelsLowHz, static_cast<double>(c.activeChannelCount) * settings.sampleRate, 0);
        resumeState.redrawRows = c.spectrumRows.clone();
        resumeState.redrawStart = start;
    }
    // Has to follow the seek for the redrawn batch, because it leaves the reader on the block that
    // the run goes on with.
    if (!reader->seek_block(c.readerFileIndex, static_cast<std::int64_t>(c.readerBlockIndex),
                            static_cast<std::int64_t>(firstChan), static_cast<std::int64_t>(pass.activeChannelCount))) {
        throw std::runtime_error("Failed to skip to block for checkpoint");
    }
    checkBlockHeader();
    g2s->fileIndex = reader->get_file_index();
    if (iq) {
        iq->setFes(static_cast<std::int64_t>(pass.fileIndexBase + c.readerFileIndex));
        if (r.present) {
            const PrecTime origin(r.iqOriginSec, r.iqOriginFrac);
            // The IQ grid may have been started again at a gap by moveIqToNextBatch, while
            // startPass set it to the group's start. The origin is restored first, as the time
            // index and the tiles count from it.
            if (origin != iq->timeOrigin()) {
                iq->setActiveChannels(origin, static_cast<std::int64_t>(firstChan), pass.activeChannelCount,
                                      settings.sampleRate, pass.channelsLowHz, {passLo(), passHi()});
            }
            iq->setTimeIndex(r.iqTimeIndex);
            iq->restoreTiles(r.iqTiles);
        } else {
            // Without stored IQ state, the column is the one holding the sample at which reading
            // goes on. A negative offset counts as 0 here, before the cast to unsigned, and is
            // refused further down.
            iq->setTimeIndexFrom(
                block->header.sample_time(static_cast<std::uint64_t>(std::max<std::int64_t>(0, c.blockSampleOffset))));
        }
    }
    GuppiToSpectrum::FrameState frames;
    if (r.present && r.fftSamp > 0) {
        // More waiting samples than one transform is long cannot belong to this pass.
        if (r.fftSamp > settings.nfft) throw std::runtime_error("Checkpoint frames do not fit the pass");
        frames.frames = r.frames;
        frames.fftSamp = static_cast<std::int64_t>(r.fftSamp);
    }
    g2s->restore(frames);
    // An offset equal to the block's length is accepted: the block was used up, so it gives no
    // more rows and the next one follows.
    if (c.blockSampleOffset < 0 || c.blockSampleOffset > block->header.samples_per_channel) {
        throw std::runtime_error(fmt::format("Checkpoint sample offset {} is outside its block", c.blockSampleOffset));
    }
    // The block is already in memory; this tells takeNextBlock to use it instead of reading on.
    resumeState.resumeBlock = true;
    resumeState.resumePhase = r.present ? r.phase : 1;
    resumeState.resumeOffset = c.blockSampleOffset;
    resumeState.resumeBatchStart = r.makerBatchStartSample;
    pass.expectedTime = block->header.sample_time(static_cast<std::uint64_t>(c.blockSampleOffset));
    // Comes last because c and r refer into the checkpoint. With it gone, the next pass starts as
    // an ordinary one.
    resumeState.checkpoint.reset();
}

// Records where this run read its first block, with group, tile, file, block and sample; later
// calls leave the record alone.
void Tiler0::noteBlockStart(std::int64_t sample) {
    if (resumeState.firstRead.read) return;
    resumeState.firstRead = {
        true, pass.passIndex, pass.firstActiveFreqInd, reader->get_file_index(), reader->get_block_index(), sample};
}

// Refuses a block whose layout differs from groupHeader, because the channel choice, the buffers
// and the frequency axis of the pass all rest on that header. The first mismatch found is named in
// the error.
void Tiler0::checkBlockHeader() const {
    const GuppiHeader& h = block->header;
    std::string why;
    if (h.NPOL != 2) why = fmt::format("NPOL {}", h.NPOL);
    else if (h.OBSNCHAN != pass.groupHeader.OBSNCHAN)
        why = fmt::format("OBSNCHAN {} vs {}", h.OBSNCHAN, pass.groupHeader.OBSNCHAN);
    else if (h.CHAN_BW != pass.groupHeader.CHAN_BW)
        why = fmt::format("CHAN_BW {} vs {}", h.CHAN_BW, pass.groupHeader.CHAN_BW);
    else if (h.OBSFREQ != pass.groupHeader.OBSFREQ)
        why = fmt::format("OBSFREQ {} vs {}", h.OBSFREQ, pass.groupHeader.OBSFREQ);
    if (!why.empty()) {
        throw std::runtime_error(fmt::format("Block {} of {} does not match the first block of its group: {}",
                                             h.block_index, escape_text(reader->get_filename()), why));
    }
}

// Finds the run of neighbouring channels that overlap the pass, as a first index and
// pass.activeChannelCount. One range is enough because the frequencies rise or fall steadily with
// the index. Returns false when none is left, and firstChan then means nothing.
bool Tiler0::selectChannels(std::uint64_t& firstChan) {
    pass.activeChannelCount = 0;
    bool found = false;
    const bool trace = log_enabled(*logger, spdlog::level::trace);
    for (std::uint64_t i = 0; i < settings.channelCount; ++i) {
        const double f = block->channel_frequency(static_cast<std::int64_t>(i));
        const double lo = f * 1e6 - 0.5 * settings.sampleRate;
        const double hi = f * 1e6 + 0.5 * settings.sampleRate;
        if (trace) logger->trace("Channel {} frequency: {} - {} MHz", i, lo * 1e-6, hi * 1e-6);
        // Touching edges count as overlap: a channel from 993 to 995 MHz is taken for a pass that
        // starts at 995 MHz. dropIdleEdgeChannels then decides whether it is needed.
        if (!(hi < passLo()) && !(lo > passHi())) {
            if (!found) firstChan = i;
            ++pass.activeChannelCount;
            if (trace) logger->trace("Using channel {}: frequency {}-{} MHz", i, lo * 1e-6, hi * 1e-6);
            found = true;
        }
    }
    if (found) {
        dropIdleEdgeChannels(firstChan);
        // The trimming can take away the only channel, which ends the group just as finding none
        // does.
        found = pass.activeChannelCount > 0;
    }
    logger->info("active channels: [{}, {})", firstChan, firstChan + pass.activeChannelCount);
    return found;
}

// Tries the channel at the lower edge and then the one at the upper edge, and leaves it out when
// the tiles drawn stay the same. Changes firstChan and pass.activeChannelCount together, so that
// they go on describing one unbroken range.
void Tiler0::dropIdleEdgeChannels(std::uint64_t& firstChan) {
    // A channel that only touches the pass at one of its edges gives the pass's tiles nothing when
    // the tiles come out the same without it; leaving it out spares reading and transforming it in
    // a pass that does not need it (with passes of whole channels, every pass would have two).
    const std::uint64_t untrimmedFirst = firstChan;
    const std::uint64_t untrimmedCount = pass.activeChannelCount;
    const auto freq = [&](std::uint64_t i) { return block->channel_frequency(static_cast<std::int64_t>(i)); };
    // The batch that count channels from first would give: lowest edge, width in Hz, and nfft
    // columns a channel, so 4 channels at 1024 make 4096 columns. The lower of the two end
    // frequencies serves both channel orders.
    const auto geometry = [&](std::uint64_t first, std::uint64_t count) {
        const double a = freq(first);
        const double b = freq(first + count - 1);
        return BatchGeometry{std::min(a, b) * 1e6 - 0.5 * settings.sampleRate,
                             static_cast<double>(count) * settings.sampleRate,
                             static_cast<std::int64_t>(count * settings.nfft)};
    };
    // The upper side works on what the lower side left, so the last index and the order are worked
    // out anew in each turn.
    for (int side = 0; side < 2 && pass.activeChannelCount > 0; ++side) {
        const std::uint64_t last = firstChan + pass.activeChannelCount - 1;
        const bool ascending = freq(last) > freq(firstChan);
        const bool low = side == 0;
        // The channel at this edge in frequency, and the channels left without it.
        const std::uint64_t edge = (low == ascending) ? firstChan : last;
        const double f = freq(edge) * 1e6;
        // For a pass from 995 MHz, a channel from 993 to 995 MHz only touches and goes on to the
        // test; one reaching 995.1 MHz is kept.
        const bool touchesOnly = low ? f + 0.5 * settings.sampleRate <= passLo()
                                     : f - 0.5 * settings.sampleRate >= passHi();
        if (!touchesOnly) continue;
        // Leaving out the first index moves the range up by one; leaving out the last changes only
        // the count.
        const std::uint64_t restFirst = edge == firstChan ? firstChan + 1 : firstChan;
        const BatchGeometry wide = geometry(firstChan, pass.activeChannelCount);
        if (pass.activeChannelCount == 1) {
            // The pass just above the band: its one channel draws none of its tiles.
            if (!draws_no_tile(wide, pass.firstActiveFreqInd, pass.tilesPerPass, settings.gridHz)) continue;
        } else {
            const BatchGeometry narrow = geometry(restFirst, pass.activeChannelCount - 1);
            // Leaving out the lowest frequencies moves the columns of the rest down by one channel.
            const std::int64_t shift = low ? static_cast<std::int64_t>(settings.nfft) : 0;
            if (!same_tiles_drawn(wide, narrow, shift, pass.firstActiveFreqInd, pass.tilesPerPass, settings.gridHz,
                                  *logger))
                continue;
        }
        logger->debug("Channel {} only touches the pass at its {} edge: left out", edge, low ? "lower" : "upper");
        firstChan = restFirst;
        --pass.activeChannelCount;
    }
    // A run taken up inside a pass goes on with the channels its checkpoint was made with.
    if (resumeState.checkpoint && !resumeState.checkpoint->passComplete &&
        resumeState.checkpoint->activeChannelCount == untrimmedCount &&
        resumeState.checkpoint->activeChannelCount != pass.activeChannelCount) {
        // Undone only when the checkpoint was made with the full count. A checkpoint that fits
        // neither choice is left as it is, and resumeInPass refuses it.
        firstChan = untrimmedFirst;
        pass.activeChannelCount = untrimmedCount;
    }
}

// Sets the outer edges of the chosen channels and returns whether their frequencies rise with the
// index. At least one channel must be active, or the last index would fall before the first. A
// single channel counts as descending.
bool Tiler0::checkChannelOrder(std::uint64_t firstChan) {
    const double a = block->channel_frequency(static_cast<std::int64_t>(firstChan));
    const double b = block->channel_frequency(static_cast<std::int64_t>(firstChan + pass.activeChannelCount) - 1);
    pass.channelsLowHz = std::min(a, b) * 1e6 - 0.5 * settings.sampleRate;
    pass.channelsHighHz = std::max(a, b) * 1e6 + 0.5 * settings.sampleRate;
    logger->debug("Channels occupy {}-{} MHz. They are {} in frequency", pass.channelsLowHz * 1e-6,
                  pass.channelsHighHz * 1e-6, b > a ? "ascending" : "descending");
    return b > a;
}

// Computes one row from the current offset and draws the batch when that row fills it.
// handleTimeGap uses it too, after filling the open row with zeros.
void Tiler0::computeFftRows() {
    if (log_enabled(*logger, spdlog::level::trace)) {
        logger->trace("FFTs for samps {}", pass.blockSampleOffset);
        logger->trace("    row {}, time = {}", g2s->currentRow, pass.expectedTime.toString());
    }
    ++pass.fftCount;
    bool complete = false;
    g2s->computeSpectra(pass.blockSampleOffset, complete);
    if (complete) addCompleteBatch();
}

// Draws a full batch into both planes. next_time means that the column is done: it is saved, the
// plane moves on by one column, and the same batch is drawn again for the part that lies there.
// The second result has to be drawn, so a batch that reaches further than the next column is an
// error.
void Tiler0::addCompleteBatch() {
    if (log_enabled(*logger, spdlog::level::debug)) {
        logger->debug("Adding complete batch of spectrum to tiles at time {}", g2s->getStartTime().toString());
    }
    int r = tf->addSpectrum(*g2s, settings.batchRows, 0);
    if (r == placement::next_time) {
        if (log_enabled(*logger, spdlog::level::debug)) logger->debug("tf.addCompleteBatch: saveFilledTiles");
        r = saveFilledTiles(settings.batchRows);
    }
    if (r != placement::drawn) throw std::runtime_error(fmt::format("tf.addSpectrum: unexpected return value {}", r));
    if (iq) {
        if (log_enabled(*logger, spdlog::level::debug)) {
            logger->debug("Adding complete batch of iq to tiles at time {}", g2s->getStartTime().toString());
        }
        int d = iq->addSpectrum(*g2s, settings.batchRows, 0);
        if (d == placement::next_time) {
            if (log_enabled(*logger, spdlog::level::debug)) logger->debug("iq.addCompleteBatch: saveFilledTiles");
            // The IQ columns follow their own grid and move on separately. Saving one does not
            // make a checkpoint due; only a finished spectrogram column does.
            iq->saveTiles();
            iq->recycleTiles();
            iq->nextTimeIndex();
            d = iq->addSpectrum(*g2s, settings.batchRows, 0);
        }
        if (d != placement::drawn)
            throw std::runtime_error(fmt::format("iq.addSpectrum: unexpected return value {}", d));
    }
    // The next batch's first row begins with the overlap samples of the row before: at offset 9472
    // with overlap 256 it starts at 9216. Early in a block the value is negative and points into
    // the block before.
    g2s->batchStartSample = pass.blockSampleOffset - static_cast<std::int64_t>(settings.overlap);
}

// Saves the finished column, moves the plane to the next one and draws the current batch again
// there, returning that second result. The power range is taken before the tiles are recycled, and
// the plane gets its new index before it draws.
std::int32_t Tiler0::saveFilledTiles(std::uint64_t rowCount) {
    if (log_enabled(*logger, spdlog::level::debug)) {
        logger->debug("save tiles to disk for time {} = index {}", g2s->getStartTime().toString(),
                      pass.currentTimeIndex);
    }
    tf->saveTiles();
    updatePowerRange(tf);
    ++pass.currentTimeIndex;
    // The checkpoint follows at the next batch boundary, where the run can be taken up again.
    resumeState.checkpointDue = true;
    tf->recycleTiles();
    tf->setTimeIndex(pass.currentTimeIndex);
    const int r = tf->addSpectrum(*g2s, rowCount, 0);
    // The new column already holds this batch but is not on disk, so the rows and their start time
    // are kept for the checkpoint and a resumed run can draw them again. Cloned, because the maker
    // goes on working in specRows.
    resumeState.redrawRows = g2s->specRows.rowRange(0, static_cast<int>(rowCount)).clone();
    resumeState.redrawStart = g2s->getStartTime();
    return r;
}

// Draws a batch with fewer rows than batchRows, at the end of a pass or before a gap, by the same
// steps as addCompleteBatch. The callers make sure that currentRow is not 0.
void Tiler0::addPartialBatch() {
    if (log_enabled(*logger, spdlog::level::debug)) {
        logger->debug("adding partial batch at time {} with only {} of {} rows", g2s->getStartTime().toString(),
                      g2s->currentRow, settings.batchRows);
    }
    // Rows taken one at a time may still wait for their transforms, and have to be finished before
    // the batch is drawn.
    g2s->flushRows();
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
    // Empties the maker so that these rows are not drawn a second time with the next batch.
    g2s->reset();
}

// Bridges the time between the expected and the actual start of a block, measured in samples.
// Returns true when the block is to be dropped. A short gap is filled with zeros; a longer one
// closes the current row, and the batch and the column too where the gap reaches past them.
bool Tiler0::handleTimeGap() {
    const GuppiHeader& h = block->header;
    const PrecTime dt = h.block_start_time - pass.expectedTime;
    const std::int64_t gap = round_half_away(dt.toDouble() * settings.sampleRate);
    const double newTime = (h.block_start_time / settings.gridSec).toDouble();
    logger->debug("Handle time gap: {} vs {} = {} secs = {} samples", h.block_start_time.toString(),
                  pass.expectedTime.toString(), dt.toDouble(), gap);
    // The block starts before the data already used. expectedTime is left as it is, so the next
    // block is measured against the same point.
    if (gap < 0) {
        logger->warn("Negative sample gap: {} samples. Dropping block", gap);
        return true;
    }
    // The gap ends inside the current row, so zeros fill it and the rows keep their time grid. A
    // gap of 0 comes here too, when the times differ by less than half a sample.
    if (gap < g2s->fftSampNeeded) {
        logger->warn("Adding {} zeros to rawSplitBlock", gap);
        g2s->addZeros(gap);
        pass.blockSampleOffset = 0;
        pass.expectedTime = h.block_start_time;
        return false;
    }
    logger->warn("sample gap big enough to fill current FFT row");
    // Kept because computeFftRows changes the number needed, and the test for shifted rows has to
    // know how much of the gap went into the closed row.
    const std::int64_t neededBefore = g2s->fftSampNeeded;
    g2s->addZeros(g2s->fftSampNeeded);
    computeFftRows();
    if (gap == g2s->fftSampNeeded) {
        logger->warn("sample gap == fftSampNeeded");
        moveIqToNextBatch();
        return false;
    }
    // Whole steps in the gap, rounded down: 2000 samples at a step of 768 give 2.
    const std::int64_t rowGap = gap / settings.step;
    // The rows after the gap are no longer on the rows' time grid: with IQ tiles (one row per
    // pixel) the batch closes here, timed as it was recorded.
    const bool shifted = iq && (gap - neededBefore) % settings.step != 0;
    // With a step of 768 and 464 samples needed before, a gap of 2000 leaves 1536, two whole
    // steps, so the rows stay on their grid; a gap of 2100 leaves 1636, which is 100 samples off
    // it.
    if (rowGap != 0 || shifted) {
        if (rowGap != 0) logger->warn("row gap: {} rows. fftSampNeeded = {}", rowGap, g2s->fftSampNeeded);
        if (g2s->currentRow != 0) {
            logger->warn("currentRow != 0, so we need to complete the current batch");
            addPartialBatch();
            // Follows addPartialBatch, which still draws by the old header's time; from here the
            // batch is timed from the start of this block.
            g2s->header = h;
            g2s->batchStartSample = 0;
        }
    }
    const auto newIndex = static_cast<std::int64_t>(std::trunc(newTime));
    // The column that holds the block's start. When the gap jumps over several columns, the index
    // goes straight to this one.
    if (newIndex > pass.currentTimeIndex) {
        logger->warn("currentTimeIndex < newTimeIndex: {} < {}", pass.currentTimeIndex, newIndex);
        tf->saveTiles();
        updatePowerRange(tf);
        pass.currentTimeIndex = newIndex;
        resumeState.checkpointDue = true;
        // The new column starts empty, so a checkpoint made now has no batch to draw again.
        resumeState.redrawRows.release();
        tf->recycleTiles();
        tf->setTimeIndex(pass.currentTimeIndex);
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

// Brings the IQ grid to where the next batch will start after a gap. Does nothing inside a batch,
// whose rows still belong to the old place.
void Tiler0::moveIqToNextBatch() {
    // A gap can carry the next batch past the IQ grid's next time column: move the grid there,
    // as the spectrogram grid moves, instead of refusing the batch as too late.
    if (!iq || g2s->currentRow != 0) return;
    const GuppiHeader& h = block->header;
    // The samples already waiting in the maker come before the block and belong to the next row,
    // so the batch starts that much earlier than the block.
    const PrecTime next(h.scan_start_unix, static_cast<double>(h.block_start_sample - g2s->fftSamp) / h.sample_rate);
    // IQ tiles take one row per pixel: a gap of no whole number of rows starts the IQ grid again
    // from the next batch, after writing what it holds.
    const double rows = (next - iq->timeOrigin()).toDouble() / settings.rowSeconds;
    // Up to 0.005 of a row is taken as rounding: 3.002 rows from the origin keep the grid, 3.25
    // rows start it again.
    if (std::fabs(rows - std::round(rows)) > 0.005) {
        iq->saveTiles();
        iq->recycleTiles();
        // Sets the new origin first, because the time index set after it counts from there.
        iq->setActiveChannels(next, static_cast<std::int64_t>(pass.passFirstChan), pass.activeChannelCount,
                              settings.sampleRate, pass.channelsLowHz, {passLo(), passHi()});
        iq->setTimeIndexFrom(next);
        return;
    }
    // Moves forward only; a batch that still falls in the current column leaves the tiles open.
    if (iq->timeIndexOf(next) > iq->timeIndex()) {
        iq->saveTiles();
        iq->recycleTiles();
        iq->setTimeIndexFrom(next);
    }
}

// Writes the checkpoint of a pass in progress once one is due. phase tells a resumed run where in
// the work on a block it was made: 0 after rows were taken from it, 1 after a gap and before the
// block was split. Inside a batch it returns and leaves the checkpoint due.
void Tiler0::writeDueCheckpoint(std::uint8_t phase) {
    // Only at a batch boundary: the resumed run takes up the next row from the stored frames.
    if (g2s->currentRow != 0) return;
    // Null when the new column began empty, as after a gap, so that a resumed run redraws nothing.
    const cv::Mat* rows = resumeState.redrawRows.empty() ? nullptr : &resumeState.redrawRows;
    Level0CheckpointInfo info(false, pass.passIndex, pass.firstActiveFreqInd, pass.tilesPerPass, pass.currentTimeIndex,
                              false, progress->value.load(), pass.blockSampleOffset,
                              static_cast<std::int64_t>(g2s->fileIndex), g2s->header.block_index, g2s->batchStartSample,
                              pass.channelsLowHz, pass.activeChannelCount, rows, nullptr);
    Level0ResumeState& r = info.resume;
    r.present = true;
    r.phase = phase;
    // The samples already gathered for the next row. Without them a resumed run would start that
    // row short of its beginning.
    GuppiToSpectrum::FrameState frames = g2s->snapshot();
    r.fftSamp = static_cast<std::uint64_t>(frames.fftSamp);
    r.frames = std::move(frames.frames);
    r.makerBatchStartSample = g2s->batchStartSample;
    r.fftCount = pass.fftCount;
    r.iqTimeIndex = iq ? iq->timeIndex() : 0;
    if (iq) {
        r.iqOriginSec = iq->timeOrigin().sec;
        r.iqOriginFrac = iq->timeOrigin().frac;
        // The IQ column in progress travels in the checkpoint instead of being written in pieces:
        // each IQ tile reaches its file once, whole, in a resumed run as in an uninterrupted one.
        r.iqTiles = iq->snapshotTiles();
    }
    r.redrawStartSec = resumeState.redrawStart.sec;
    r.redrawStartFrac = resumeState.redrawStart.frac;
    Level0CheckpointInfo::save(metadata, reader, tile0Writer, iqTileWriter, resumeState.spectrumBytes,
                               resumeState.iqBytes, static_cast<std::uint64_t>(resumeState.redrawRows.rows), info,
                               logger);
    progress->checkpoints.fetch_add(1);
    ++resumeState.checkpointsWritten;
    resumeState.checkpointDue = false;
}

// Marks a finished pass or, with stageComplete, a finished file group. Carries no rows, frames or
// offsets, because the next run starts with the pass or group after it. For a finished group the
// place within it is stored as zeros, and its index alone tells process where to go on.
void Tiler0::savePassCheckpoint(bool stageComplete) {
    const std::uint64_t group = pass.passIndex;
    const std::int64_t first = stageComplete ? 0 : pass.firstActiveFreqInd;
    const std::uint64_t tiles = stageComplete ? 0 : pass.tilesPerPass;
    const std::int64_t time = stageComplete ? 0 : pass.currentTimeIndex;
    const std::int64_t zero = 0;
    const double none = 0.0;
    const std::uint64_t noCount = 0;
    Level0CheckpointInfo info(stageComplete, group, first, tiles, time, true, progress->value.load(), zero, zero, zero,
                              zero, none, noCount, nullptr, nullptr);
    Level0CheckpointInfo::save(metadata, reader, tile0Writer, iqTileWriter, resumeState.spectrumBytes,
                               resumeState.iqBytes, 0, info, logger);
    progress->checkpoints.fetch_add(1);
    ++resumeState.checkpointsWritten;
}

// Returns early unless tracing is on, which spares formatting the times for each block.
void Tiler0::logBatchState() {
    if (!log_enabled(*logger, spdlog::level::trace)) return;
    logger->trace("Expected Current Time: {}", pass.expectedTime.toString());
    logger->trace("    Successfully read block {}", reader->get_block_index());
    logger->trace("    samples/chan/pol: {}", block->shape[1]);
    logger->trace("    File pos: {}", reader->get_file_position());
    logger->trace("    FFT batch row ({} total): {}", settings.batchRows, g2s->currentRow);
    logger->trace("    Samples needed for this FFT row: {}", g2s->fftSampNeeded);
    logger->trace("    Start time for this FFT batch: {}", g2s->getStartTime().toString());
}

}  // namespace zelvane

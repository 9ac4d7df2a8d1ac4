/*
 * Stores and restores the resume point of the first processing stage as a flatbuffers table.
 * Saving flattens the matrices to bytes, records where the reader and the tile writers stand,
 * syncs the writers, rewrites the collection details and then writes the checkpoint with hashes
 * that tie it to those files. Loading checks the table, rebuilds the matrices, moves a new reader
 * to the stored block and compares the two, then hands the writers their positions and last
 * compares the collection details. The IQ writer is optional, but a load that is given one needs a
 * checkpoint saved with one.
 */
#include "level_0/level0_checkpoint.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "data/utilities.hpp"

#include "checkpoint_generated.h"
#include "config/logger_registry.hpp"
#include "data/collection_files.hpp"
#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/zdc_metadata.hpp"
#include "level_0/guppi_reader.hpp"
#include "level_0/iq_tile_writer.hpp"
#include "level_0/tile0_writer.hpp"

namespace zelvane {

namespace chk = fb::chk;

namespace {

// Rows of a stored batch beyond which a checkpoint is taken as damaged.
constexpr std::uint64_t kMaxRows = 1 << 16;

// Flattens a matrix to tightly packed bytes in row order, the layout that matrix_of and
// exact_matrix read back. Element type and row count are not part of the bytes, so the row count
// has to be stored beside them. The output vector keeps its capacity, which lets save use one
// buffer for many matrices.
void copy_bytes(const cv::Mat& m, std::vector<std::uint8_t>& out) {
    // Sized from the elements and not from the stride: 4 rows of 8 CV_32FC2 elements give 32 * 8 =
    // 256 bytes, with row padding left out.
    out.resize(m.total() * m.elemSize());
    if (out.empty()) return;  // an IQ tile with no rows drawn yet
    if (m.isContinuous()) {
        std::memcpy(out.data(), m.data, out.size());
        return;
    }
    // A view into a wider matrix has gaps between its rows, so a single memcpy would take in bytes
    // that are not part of it.
    const std::size_t rowBytes = static_cast<std::size_t>(m.cols) * m.elemSize();
    for (int r = 0; r < m.rows; ++r) std::memcpy(out.data() + r * rowBytes, m.ptr(r), rowBytes);
}

// Common exit for a checkpoint that exists but cannot be used. It does not return, so callers may
// dereference right after a null check without an else branch.
[[noreturn]] void unusable(const std::string& why) {
    throw std::runtime_error(fmt::format("Level 0 checkpoint is unusable: {}", why));
}

// A matrix of `rows` rows over stored bytes, after checking that the bytes make whole rows.
cv::Mat matrix_of(const chk::MatBytes* m, std::uint64_t rows, int type, const char* what) {
    if (m == nullptr || m->data() == nullptr) unusable(fmt::format("{} has no data", what));
    const std::size_t elem = CV_ELEM_SIZE(type);
    const std::size_t bytes = m->data()->size();
    // The row count comes from the file. Ruling out 0 keeps the modulo and division below defined,
    // and the upper limit keeps rows * elem small and the cast to int exact.
    if (rows == 0 || rows > kMaxRows) unusable(fmt::format("{} has {} rows", what, rows));
    if (bytes == 0 || bytes % (rows * elem) != 0) {
        unusable(fmt::format("{} has {} bytes, not whole rows of {} elements of {} bytes", what, bytes, rows, elem));
    }
    // The width is not stored but follows from the size: 409600 bytes in 100 rows of CV_32F are
    // 409600 / (100 * 4) = 1024 columns. The caller still has to compare it with the width it
    // expects.
    const std::size_t cols = bytes / (rows * elem);
    if (cols > static_cast<std::size_t>(INT32_MAX)) unusable(fmt::format("{} has {} columns", what, cols));
    cv::Mat out(static_cast<int>(rows), static_cast<int>(cols), type);
    // A newly allocated cv::Mat is continuous, so one copy fills all rows.
    std::memcpy(out.data, m->data()->data(), bytes);
    return out;
}

// Bytes of exactly rows x cols elements of the type, or an empty matrix for no rows.
cv::Mat exact_matrix(const chk::MatBytes* m, std::uint64_t rows, std::uint64_t cols, int type, const char* what) {
    if (m == nullptr || m->data() == nullptr) unusable(fmt::format("{} has no data", what));
    const std::size_t bytes = m->data()->size();
    // Unlike in matrix_of the width is known, so the size must match to the byte. Zero rows are
    // legal and need zero bytes. The product cannot wrap, because iq_tiles_of holds both factors
    // to 65536 first.
    if (bytes != rows * cols * CV_ELEM_SIZE(type)) {
        unusable(fmt::format("{} has {} bytes for {} x {} elements", what, bytes, rows, cols));
    }
    cv::Mat out(static_cast<int>(rows), static_cast<int>(cols), type);
    if (bytes > 0) std::memcpy(out.data, m->data()->data(), bytes);
    return out;
}

// The IQ column in progress: at most a tile's rows and exactly a tile's width each.
std::vector<IQTileState> iq_tiles_of(const flatbuffers::Vector<flatbuffers::Offset<chk::IQTileRows>>& tables,
                                     const TileSize& size) {
    // At most 65536 a side keeps a plane of 8-byte elements at or below 2^35 bytes, well inside 64
    // bits, and lets both sides fit the int dimensions of cv::Mat.
    if (size.height <= 0 || size.width <= 0 || size.height > 65536 || size.width > 65536) {
        unusable(fmt::format("IQ tiles for tiles of {} x {}", size.width, size.height));
    }
    const auto h = static_cast<std::uint64_t>(size.height);
    const auto w = static_cast<std::uint64_t>(size.width);
    std::vector<IQTileState> out;
    for (const auto* t : tables) {
        if (t == nullptr || t->data() == nullptr || t->data()->size() == 0 || t->data()->size() > 2) {
            unusable("IQ tile without its planes");
        }
        // Fewer rows than the tile height is the normal state of a column in progress. Planes and
        // mask are all rebuilt with this one count, so a tile whose parts differ in height is
        // refused by exact_matrix.
        if (t->rows() > h) unusable(fmt::format("IQ tile of {} rows for tiles of {}", t->rows(), h));
        IQTileState s;
        s.ti = t->ti();
        s.fi = t->fi();
        s.fes = t->fes();
        s.ci = t->ci();
        for (const auto* m : *t->data()) s.data.push_back(exact_matrix(m, t->rows(), w, CV_32FC2, "IQ tile"));
        s.mask = exact_matrix(t->mask(), t->rows(), w, CV_8U, "IQ tile mask");
        out.push_back(std::move(s));
    }
    return out;
}

// Flatbuffers returns null for a field that is not in the buffer, so both the table and its path
// are tested before load dereferences them.
const chk::FilePosition* required(const chk::FilePosition* f, const char* what) {
    if (f == nullptr || f->path() == nullptr) unusable(fmt::format("no {}", what));
    return f;
}

// Positions are stored signed while the writers take them unsigned; without the test, -1 would
// turn into 2^64 - 1. The pointer must have passed through required first, as it is not tested for
// null here.
std::uint64_t position_of(const chk::FilePosition* f, const char* what) {
    if (f->position() < 0) unusable(fmt::format("{} position {} is negative", what, f->position()));
    return static_cast<std::uint64_t>(f->position());
}

}  // namespace

// Fills the scalar state and the stored batch. The resume part stays marked absent and the reader
// indices stay 0 until someone sets them, so saving an object straight after construction writes
// no resume fields.
Level0CheckpointInfo::Level0CheckpointInfo(const bool& stageComplete_, const std::uint64_t& passIndex_,
                                           const std::int64_t& firstActiveFreqInd_, const std::uint64_t& tilesPerPass_,
                                           const std::int64_t& currentTimeIndex_, const bool& passComplete_,
                                           const double& workDone_, const std::int64_t& blockSampleOffset_,
                                           const std::int64_t& batchFileIndex_, const std::int64_t& batchBlockIndex_,
                                           const std::int64_t& batchStartSample_, const double& channelsLowHz_,
                                           const std::uint64_t& activeChannelCount_, const cv::Mat* spectrumRows_,
                                           const std::vector<cv::Mat>* iqRows_)
    : stageComplete(stageComplete_),
      passIndex(passIndex_),
      firstActiveFreqInd(firstActiveFreqInd_),
      tilesPerPass(tilesPerPass_),
      passComplete(passComplete_),
      currentTimeIndex(currentTimeIndex_),
      workDone(workDone_),
      blockSampleOffset(blockSampleOffset_),
      batchFileIndex(batchFileIndex_),
      batchBlockIndex(batchBlockIndex_),
      batchStartSample(batchStartSample_),
      channelsLowHz(channelsLowHz_),
      activeChannelCount(activeChannelCount_) {
    // Assigning a cv::Mat shares its pixels, so without clone a later write to the caller's batch
    // would change this object too.
    if (spectrumRows_ != nullptr) spectrumRows = spectrumRows_->clone();
    if (iqRows_ != nullptr) {
        for (const auto& m : *iqRows_) iqRows.push_back(m.clone());
    }
}

// Flatbuffers cannot build a string, vector or table while another table is open, so the nested
// pieces are created first and their offsets kept until the Level0CheckpointBuilder opens. The
// rows argument must be the row count of spectrumRows and of each matrix in iqRows, since load
// derives their widths from it. Both byte buffers belong to the caller and keep their memory from
// one save to the next.
void Level0CheckpointInfo::save(const std::shared_ptr<ZDCMetadata>& metadata,
                                const std::shared_ptr<GuppiReader>& reader,
                                const std::shared_ptr<Tile0Writer>& tile0Writer,
                                const std::shared_ptr<IQTileWriter>& iqTileWriter,
                                std::vector<std::uint8_t>& spectrumBytes,
                                std::vector<std::vector<std::uint8_t>>& iqBytes, const std::uint64_t& rows,
                                const Level0CheckpointInfo& info, const std::shared_ptr<spdlog::logger>& logger) {
    flatbuffers::FlatBufferBuilder b(1024);
    const auto readerFile = chk::CreateFilePosition(b, b.CreateString(reader->get_filename()),
                                                    reader->get_file_position());
    // This is a flatbuffers struct, copied inline when it is added, so the local has to live until
    // add_readerPosition.
    const chk::BlockPosition readerPosition(reader->get_file_index(),
                                            static_cast<std::uint64_t>(reader->get_block_index()));
    const auto zdsFile = chk::CreateFilePosition(b, b.CreateString(tile0Writer->getZdsPath()),
                                                 tile0Writer->getZdsPosition());
    const auto zdmFile = chk::CreateFilePosition(b, b.CreateString(tile0Writer->getZdmPath()),
                                                 tile0Writer->getZdmPosition());
    const std::uint64_t zdsFragment = tile0Writer->getFileIndex();
    // Without an IQ writer these offsets stay null and their fields are left out of the table.
    flatbuffers::Offset<chk::FilePosition> iqsFile, iqmFile;
    std::uint64_t iqsFragment = 0;
    if (iqTileWriter) {
        iqsFile = chk::CreateFilePosition(b, b.CreateString(iqTileWriter->getIqsPath()),
                                          iqTileWriter->getIqsPosition());
        iqmFile = chk::CreateFilePosition(b, b.CreateString(iqTileWriter->getIqmPath()),
                                          iqTileWriter->getIqmPosition());
        iqsFragment = iqTileWriter->getFileIndex();
    }
    flatbuffers::Offset<chk::MatBytes> spectrum;
    // An empty batch leaves the offset null and the field absent, which load takes as no stored
    // batch. A field present with zero bytes would be rejected by matrix_of.
    if (!info.spectrumRows.empty()) {
        copy_bytes(info.spectrumRows, spectrumBytes);
        spectrum = chk::CreateMatBytes(b, b.CreateVector(spectrumBytes));
    } else {
        spectrumBytes.clear();
    }
    std::vector<flatbuffers::Offset<chk::MatBytes>> iqTables;
    if (iqTileWriter) {
        iqBytes.resize(info.iqRows.size());
        for (std::size_t i = 0; i < info.iqRows.size(); ++i) {
            copy_bytes(info.iqRows[i], iqBytes[i]);
            iqTables.push_back(chk::CreateMatBytes(b, b.CreateVector(iqBytes[i])));
        }
    }
    // Created even when empty: without an IQ writer the table holds a vector with no entries, and
    // the loop over it in load adds nothing.
    const auto iqVector = b.CreateVector(iqTables);
    std::vector<flatbuffers::Offset<chk::MatBytes>> frameTables;
    // One scratch buffer serves frames, tile planes and masks, because CreateVector copies the
    // bytes into the builder before the buffer is used again.
    std::vector<std::uint8_t> frameBytes;
    for (const auto& m : info.resume.frames) {
        copy_bytes(m, frameBytes);
        frameTables.push_back(chk::CreateMatBytes(b, b.CreateVector(frameBytes)));
    }
    std::vector<flatbuffers::Offset<chk::IQTileRows>> iqTileTables;
    for (const IQTileState& tile : info.resume.iqTiles) {
        std::vector<flatbuffers::Offset<chk::MatBytes>> planes;
        for (const auto& m : tile.data) {
            copy_bytes(m, frameBytes);
            planes.push_back(chk::CreateMatBytes(b, b.CreateVector(frameBytes)));
        }
        const auto planeVector = b.CreateVector(planes);
        copy_bytes(tile.mask, frameBytes);
        const auto mask = chk::CreateMatBytes(b, b.CreateVector(frameBytes));
        // The stored row count is that of the mask. The data planes must have as many rows, or
        // load will refuse the tile.
        iqTileTables.push_back(chk::CreateIQTileRows(b, tile.ti, tile.fi, tile.fes, tile.ci,
                                                     static_cast<std::uint64_t>(tile.mask.rows), planeVector, mask));
    }
    const auto iqTileVector = b.CreateVector(iqTileTables);
    // Load takes the presence of this vector as resume.present. A present state without frame
    // matrices therefore still gets an empty vector, and an absent state gets a null offset.
    const auto frameVector = info.resume.present
                                 ? b.CreateVector(frameTables)
                                 : flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<chk::MatBytes>>>();

    // The writer's running hash: hashing the whole index file again at every checkpoint would make
    // each save slower than the last. A file changed behind the writer's back is found where it
    // matters, when a checkpoint is loaded (the writer hashes the prefix it takes up again) and at
    // the stage's end (the whole file against the running hash).
    const std::string zdmHash = tile0Writer->getZdmHash();
    if (log_enabled(*logger, spdlog::level::debug)) logger->debug("zdm_hash: {}", zdmHash);
    std::string iqmHash;
    if (iqTileWriter) {
        iqmHash = iqTileWriter->getIqmHash();
        if (log_enabled(*logger, spdlog::level::debug)) logger->debug("iqm_hash: {}", iqmHash);
    }
    const auto zdmHashText = b.CreateString(zdmHash);
    const auto iqmHashText = b.CreateString(iqmHash);

    // Set before the record is passed to write_collection_details, so that the record and the
    // checkpoint hold hashes of the same moment.
    metadata->zdmHash = zdmHash;
    metadata->iqmHash = iqmHash;
    // What the checkpoint names reaches the disk before the checkpoint does.
    tile0Writer->sync();
    if (iqTileWriter) iqTileWriter->sync();
    // A failure ends the save here, so no checkpoint is written that refers to details which were
    // not stored.
    if (!write_collection_details(tile0Writer->getDirectory(), metadata, logger, true)) {
        throw std::runtime_error("Failed to save zdc_metadata during checkpoint");
    }
    // Has to follow the write above, as it hashes the file just produced. Load uses the hash to
    // tell whether the details on disk belong to this checkpoint.
    const auto zdcHashText = b.CreateString(blake3_file_hex(zdc_path(tile0Writer->getDirectory(), metadata->basename)));

    chk::Level0CheckpointBuilder t(b);
    t.add_stageComplete(info.stageComplete);
    t.add_passIndex(info.passIndex);
    t.add_firstActiveFreqInd(info.firstActiveFreqInd);
    t.add_tilesPerPass(info.tilesPerPass);
    t.add_passComplete(info.passComplete);
    t.add_currentTimeIndex(info.currentTimeIndex);
    t.add_workDone(info.workDone);
    // Signed in memory but cast to unsigned for the table. A negative value wraps and the cast in
    // load restores it: -5 is stored as 2^64 - 5 and read back as -5. The same holds for
    // batchStartSample.
    t.add_blockSampleOffset(static_cast<std::uint64_t>(info.blockSampleOffset));
    t.add_batchFileIndex(info.batchFileIndex);
    t.add_batchBlockIndex(info.batchBlockIndex);
    t.add_batchStartSample(static_cast<std::uint64_t>(info.batchStartSample));
    t.add_channelsLowHz(info.channelsLowHz);
    t.add_activeChannelCount(info.activeChannelCount);
    if (!spectrum.IsNull()) t.add_spectrumRows(spectrum);
    t.add_iqRows(iqVector);
    t.add_readerFile(readerFile);
    t.add_readerPosition(&readerPosition);
    t.add_zdsFile(zdsFile);
    t.add_zdsFragment(zdsFragment);
    t.add_zdmFile(zdmFile);
    if (iqTileWriter) {
        t.add_iqsFile(iqsFile);
        t.add_iqsFragment(iqsFragment);
        t.add_iqmFile(iqmFile);
    }
    t.add_rows(rows);
    t.add_zdm_hash(zdmHashText);
    t.add_iqm_hash(iqmHashText);
    t.add_zdcHash(zdcHashText);
    t.add_powerMin(metadata->bounds.power.min);
    t.add_powerMax(metadata->bounds.power.max);
    if (info.resume.present) {
        t.add_resumePhase(info.resume.phase);
        t.add_frames(frameVector);
        t.add_fftSamp(info.resume.fftSamp);
        t.add_makerBatchStartSample(info.resume.makerBatchStartSample);
        t.add_fftCount(info.resume.fftCount);
        t.add_iqTimeIndex(info.resume.iqTimeIndex);
        t.add_redrawStartSec(info.resume.redrawStartSec);
        t.add_redrawStartFrac(info.resume.redrawStartFrac);
        t.add_iqOriginSec(info.resume.iqOriginSec);
        t.add_iqOriginFrac(info.resume.iqOriginFrac);
        if (!info.resume.iqTiles.empty()) t.add_iqTiles(iqTileVector);
    }
    const auto level0 = t.Finish();
    chk::CheckpointBuilder root(b);
    root.add_level0(level0);
    b.Finish(root.Finish());

    // Written last. A save cut short after the details were replaced leaves an older checkpoint
    // whose zdcHash no longer matches, a case that load answers with a warning and not an error.
    write_checkpoint_file(tile0Writer->getDirectory(), metadata, b, logger);
}

// Null means there is nothing to resume from, while a level 0 checkpoint that fails a check
// throws. The order matters: matrices are rebuilt before the reader is replaced, and the reader is
// verified before either writer is repositioned, so a wrong recording is found while the writers
// still stand where they were. When an exception leaves, the caller's reader may already be the
// new one.
std::shared_ptr<Level0CheckpointInfo> Level0CheckpointInfo::load(const std::shared_ptr<ZDCMetadata>& metadata,
                                                                 const std::vector<std::vector<std::string>>& groups,
                                                                 std::shared_ptr<GuppiReader>& reader,
                                                                 const std::shared_ptr<Tile0Writer>& tile0Writer,
                                                                 const std::shared_ptr<IQTileWriter>& iqTileWriter,
                                                                 const std::shared_ptr<spdlog::logger>& logger) {
    logger->debug("loading checkpoint");
    // Holds the bytes that the flatbuffers accessors read in place, so it has to outlive each use
    // of root and t.
    std::vector<std::uint8_t> plain;
    const chk::Checkpoint* root = load_checkpoint_file(tile0Writer->getDirectory(), metadata, plain, logger);
    if (root == nullptr) {
        logger->info("Failed to load checkpoint");
        return nullptr;
    }
    if (root->kind() != chk::CheckpointKind::Level0) {
        logger->info("Checkpoint file is not a level 0 checkpoint");
        return nullptr;
    }
    const chk::Level0Checkpoint* t = root->level0();
    if (t == nullptr) {
        logger->error("Level 0 checkpoint is null");
        return nullptr;
    }

    // Everything the load reads is checked before it is used.
    const auto* readerFile = required(t->readerFile(), "reader file");
    const auto* readerPosition = t->readerPosition();
    if (readerPosition == nullptr) unusable("no reader position");
    const auto* zdsFile = required(t->zdsFile(), "zds file");
    const auto* zdmFile = required(t->zdmFile(), "zdm file");
    if (t->zdm_hash() == nullptr) unusable("no zdm hash");
    if (t->zdcHash() == nullptr) unusable("no collection-details hash");
    // Power in dB of any recording lies far inside this range.
    if (!(std::fabs(t->powerMin()) <= 1e4) || !(std::fabs(t->powerMax()) <= 1e4) || t->powerMin() > t->powerMax()) {
        // The negated comparisons also catch NaN, for which <= is false. Equal limits pass.
        unusable(fmt::format("power range {} to {}", t->powerMin(), t->powerMax()));
    }
    const chk::FilePosition* iqsFile = nullptr;
    const chk::FilePosition* iqmFile = nullptr;
    if (iqTileWriter) {
        iqsFile = required(t->iqsFile(), "iqs file");
        iqmFile = required(t->iqmFile(), "iqm file");
        if (t->iqm_hash() == nullptr) unusable("no iqm hash");
    }
    // This also covers an empty list of groups, as pass 0 of 0 groups fails.
    if (t->passIndex() >= groups.size()) {
        unusable(fmt::format("pass {} of {} file groups", t->passIndex(), groups.size()));
    }
    const auto& group = groups[static_cast<std::size_t>(t->passIndex())];
    // An index equal to the group's size is legal and means past the last file: with 3 files, 0 to
    // 2 name a file and 3 is the end of the pass.
    if (readerPosition->fileIndex() > group.size()) {
        unusable(fmt::format("reader file {} of {} files", readerPosition->fileIndex(), group.size()));
    }
    // The reader takes a signed block index, so the upper half of the unsigned range is refused
    // before the cast further down.
    if (readerPosition->blockIndex() > static_cast<std::uint64_t>(INT64_MAX)) {
        unusable(fmt::format("reader block {}", readerPosition->blockIndex()));
    }
    cv::Mat spectrum;
    std::vector<cv::Mat> iq;
    // The row count is tested inside matrix_of and so matters just when a matrix is stored; a
    // checkpoint without a batch may hold 0 rows.
    if (t->spectrumRows() != nullptr) spectrum = matrix_of(t->spectrumRows(), t->rows(), CV_32F, "spectrumRows");
    if (t->iqRows() != nullptr) {
        for (const auto* m : *t->iqRows()) iq.push_back(matrix_of(m, t->rows(), CV_32FC2, "iqRows"));
    }

    const bool stageComplete = t->stageComplete();
    const std::uint64_t passIndex = t->passIndex();
    const std::int64_t firstActiveFreqInd = t->firstActiveFreqInd();
    const std::uint64_t tilesPerPass = t->tilesPerPass();
    const bool passComplete = t->passComplete();
    const std::int64_t currentTimeIndex = t->currentTimeIndex();
    const double workDone = t->workDone();
    const auto blockSampleOffset = static_cast<std::int64_t>(t->blockSampleOffset());
    const std::int64_t batchFileIndex = t->batchFileIndex();
    const std::int64_t batchBlockIndex = t->batchBlockIndex();
    const auto batchStartSample = static_cast<std::int64_t>(t->batchStartSample());
    const double channelsLowHz = t->channelsLowHz();
    const std::uint64_t activeChannelCount = t->activeChannelCount();
    // The stored batch is rows of the pass's channels side by side, nfft bins each.
    if (!spectrum.empty()) {
        const auto cols = static_cast<std::uint64_t>(spectrum.cols);
        // For example, 4096 columns for 4 channels make 1024 bins each, which must equal nfft. The
        // test for zero channels comes first because it guards the modulo and the division.
        if (activeChannelCount == 0 || cols % activeChannelCount != 0 || cols / activeChannelCount != metadata->nfft) {
            unusable(fmt::format("spectrumRows of {} columns for {} channels of {} bins", spectrum.cols,
                                 activeChannelCount, metadata->nfft));
        }
    }
    // Keep currentTimeIndex before passComplete here. Exchanging them would still compile, since
    // bool and integers convert to each other silently.
    auto info = std::make_shared<Level0CheckpointInfo>(stageComplete, passIndex, firstActiveFreqInd, tilesPerPass,
                                                       currentTimeIndex, passComplete, workDone, blockSampleOffset,
                                                       batchFileIndex, batchBlockIndex, batchStartSample, channelsLowHz,
                                                       activeChannelCount, spectrum.empty() ? nullptr : &spectrum, &iq);

    if (t->frames() != nullptr) {
        Level0ResumeState& r = info->resume;
        r.present = true;
        r.phase = t->resumePhase();
        if (r.phase > 1) unusable(fmt::format("resume phase {}", r.phase));
        r.fftSamp = t->fftSamp();
        r.makerBatchStartSample = t->makerBatchStartSample();
        r.fftCount = t->fftCount();
        r.iqTimeIndex = t->iqTimeIndex();
        r.redrawStartSec = t->redrawStartSec();
        r.redrawStartFrac = t->redrawStartFrac();
        r.iqOriginSec = t->iqOriginSec();
        r.iqOriginFrac = t->iqOriginFrac();
        // With fftSamp at 0 no partial frame was held and the stored frames are not looked at.
        // Otherwise there must be one matrix per polarisation, with a row for each active channel.
        if (r.fftSamp > 0) {
            if (t->frames()->size() != 2) unusable(fmt::format("{} frame matrices", t->frames()->size()));
            if (t->activeChannelCount() == 0 || t->activeChannelCount() > kMaxRows) {
                unusable(fmt::format("{} active channels", t->activeChannelCount()));
            }
            for (const auto* m : *t->frames()) {
                cv::Mat f = matrix_of(m, t->activeChannelCount(), CV_32FC2, "frames");
                // matrix_of derives the width from the byte count, and here it is held against the
                // stored sample count: 262144 bytes for 64 channels give 262144 / (64 * 8) = 512
                // columns, so fftSamp must be 512.
                if (static_cast<std::uint64_t>(f.cols) != r.fftSamp) {
                    unusable(fmt::format("frames of {} samples for {}", f.cols, r.fftSamp));
                }
                r.frames.push_back(f);
            }
        }
        if (t->iqTiles() != nullptr) r.iqTiles = iq_tiles_of(*t->iqTiles(), metadata->tileSize);
    }

    // Replaces the caller's pointer and not the object behind it, so other holders of the old
    // reader keep that one.
    reader = std::make_shared<GuppiReader>(group, metadata->swapIQ, metadata->invChanOrder);
    const std::uint64_t fileIndex = readerPosition->fileIndex();
    const auto blockIndex = static_cast<std::int64_t>(readerPosition->blockIndex());
    // Past the last file the skip only closes the reader.
    if (!reader->skip_to_block(fileIndex, blockIndex)) {
        throw std::runtime_error(fmt::format("Failed to skip to block {} in file {}", blockIndex, fileIndex));
    }
    logger->debug("Skipped to block {} in file {}", blockIndex, fileIndex);
    const std::string storedPath = readerFile->path()->str();
    // A completed pass must stand past its last file, unless limitNumFFTs is set and may have
    // ended it earlier. An unfinished pass must be in the very file the checkpoint names. The
    // paths are compared as text, so the same recording reached by another path is refused.
    if (passComplete) {
        if (!reader->is_past_last_file() && metadata->limitNumFFTs == 0) {
            throw std::runtime_error("Checkpoint file has pass complete but reader is not at EOF");
        }
    } else if (storedPath != reader->get_filename()) {
        throw std::runtime_error(fmt::format("Checkpoint file has guppi file {} but expected {}",
                                             escape_text(storedPath), escape_text(reader->get_filename())));
    }
    // Block and position are compared before a completed pass's reader is closed, so that a pass
    // that the FFT limit ended mid-file loads as well.
    if (reader->get_block_index() != blockIndex) {
        throw std::runtime_error(fmt::format("Failed to verify block {} in file {}. Reader at block {} instead.",
                                             blockIndex, fileIndex, reader->get_block_index()));
    }
    // The byte offset is a second check on the block index: a changed recording with blocks of
    // another size can reach the same index at a different offset.
    if (reader->get_file_position() != readerFile->position()) {
        throw std::runtime_error(fmt::format("Failed to verify position {} in file {}. At file offset {} instead.",
                                             readerFile->position(), escape_text(storedPath),
                                             reader->get_file_position()));
    }
    if (passComplete) reader->close_file();
    info->readerFileIndex = fileIndex;
    info->readerBlockIndex = static_cast<std::uint64_t>(blockIndex);

    // The arguments are evaluated before the call, so a negative position throws while this writer
    // is still unchanged.
    tile0Writer->loadCheckpoint(zdmFile->path()->str(), zdsFile->path()->str(), position_of(zdmFile, "zdm"),
                                position_of(zdsFile, "zds"), t->zdsFragment(), t->zdm_hash()->str());
    if (iqTileWriter) {
        logger->debug("Advance iq writer");
        iqTileWriter->loadCheckpoint(iqmFile->path()->str(), iqsFile->path()->str(), position_of(iqmFile, "iqm"),
                                     position_of(iqsFile, "iqs"), t->iqsFragment(), t->iqm_hash()->str());
    }

    // The power range is the checkpoint's own (covered by its digest). The collection details are
    // read only when they are the very file written with this checkpoint, and must agree with it.
    const MinMax power{t->powerMin(), t->powerMax()};
    const std::string zdc = zdc_path(tile0Writer->getDirectory(), tile0Writer->getBasename());
    std::error_code ec;
    // With the error_code overload a failed lookup counts as a missing file instead of throwing,
    // and the load goes on with the warning below.
    if (std::filesystem::exists(zdc, ec) && blake3_file_hex(zdc) == t->zdcHash()->str()) {
        const auto details = load_collection_details(zdc, logger, metadata->encryption_key.data(),
                                                     metadata->encryption_iv.data());
        // Compared without a tolerance, as save takes the checkpoint's range from the same
        // metadata record that it writes to the details.
        if (!details || !details->metadata || details->metadata->bounds.power.min != power.min ||
            details->metadata->bounds.power.max != power.max) {
            unusable(fmt::format("the collection details {} do not agree with it", escape_text(zdc)));
        }
    } else {
        logger->warn(
            "Collection details {} are not those of the checkpoint (a save cut short, or damage); "
            "they are written again at the next checkpoint",
            escape_text(zdc));
    }
    metadata->bounds.power = power;
    // Save builds the path of the details from the metadata's basename and load builds it from the
    // writer's, so the two names have to agree.
    if (tile0Writer->getBasename() != metadata->basename) {
        throw std::runtime_error(
            fmt::format("Collection ID mismatch: {} vs {}", metadata->basename, tile0Writer->getBasename()));
    }
    return info;
}

}  // namespace zelvane

/*
 * Joins the level-0 tile copies in stage ONE's fragmented files into merged data and index files
 * with one entry per run of equal keys. process() reads the checkpoint, saves an incomplete one,
 * walks the spectrogram tiles and then the IQ tiles, hashes the written indexes again from disk
 * and saves the complete checkpoint. In a walk, worker threads read and check chunks through the
 * shared input descriptors, while the calling thread appends the results in order. The index hash
 * of each walk is kept in a member for the final check and the last save. A stopped run leaves the
 * incomplete checkpoint, so the next one starts over.
 */
#include "level_n/tile0_merger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "config/logger_registry.hpp"
#include "data/file_handle.hpp"
#include "data/file_naming.hpp"
#include "data/index_files.hpp"
#include "data/zdc_metadata.hpp"
#include "tile_store/fragment_store.hpp"
#include "tile_store/side_by_side.hpp"
#include "tile_store/tile_chunk.hpp"
#include "level_n/level_n_checkpoint.hpp"
#include "tile_chunk_generated.h"

namespace fs = std::filesystem;

namespace zelvane {

namespace fbc = zelvane::fb::chunk;

namespace {

// A batch of output tiles is read, checked and merged side by side, then appended in order. Its
// size bounds the memory of the walk whatever the size of the job.
constexpr std::size_t kBatchTiles = 64;
// 64 x 2^20 = 67,108,864 bytes. The limit is tested before a tile is added, so a batch can pass it
// by the copies of one tile: at 63 MiB a tile with 10 MiB of copies still goes in.
constexpr std::uint64_t kBatchBytes = std::uint64_t{64} << 20;

// The three texts differ by the path that found the change: a tile with a single copy, a tile
// being merged, or an IQ tile. readChunk gets the fitting one and throws it, while the log
// receives the details.
constexpr const char* kZdsCopyChanged =
    ".zds changed between stage 1 and stage 2 processing. You must re-process with Force Clean enabled to "
    "delete the current state.";
constexpr const char* kZdsMergeChanged =
    ".zds data changed between stage 1 and stage 2 processing. You must re-process with Force Clean enabled "
    "to delete the current state.";
constexpr const char* kIqsChanged =
    ".iqs changed between stage 1 and stage 2 processing. You must re-process with Force Clean enabled to "
    "delete the current state.";

// Compares the tile key only. File, position and hash are left out because copies of one tile
// differ in just these.
bool same_key(const ZelMetadatum& a, const ZelMetadatum& b) {
    return a.ti == b.ti && a.fi == b.fi && a.tz == b.tz && a.fz == b.fz;
}
bool same_key(const IQMetadatum& a, const IQMetadatum& b) {
    return a.ti == b.ti && a.fi == b.fi && a.fes == b.fes && a.ci == b.ci;
}

// One copy of a tile in tile values (the dB values stage ONE quantised) and its coverage.
struct DecodedCopy {
    cv::Mat values;  // CV_32F
    cv::Mat mask;    // CV_8U
};

// An absent image gives an empty Mat, which prepareTile turns into an error that names the tile.
cv::Mat decode_gray(const flatbuffers::Vector<std::uint8_t>* v) {
    if (v == nullptr) return {};
    return decode_png(v->data(), v->size(), cv::IMREAD_GRAYSCALE);
}

}  // namespace

Tile0Merger::Tile0Merger(const std::string& inputDirectory_, const std::string& outputDirectory_,
                         const std::shared_ptr<ZDCMetadata>& metadata_, std::uint64_t fragmentLimit_)
    : inputDirectory(inputDirectory_),
      outputDirectory(outputDirectory_),
      metadata(metadata_),
      fragmentLimit(fragmentLimit_) {
    // Has to come before the first use of the details below.
    if (!metadata) throw std::runtime_error("Tile0Merger needs the collection details");
    basename = metadata->basename;
    check_collection_basename(basename);
    enableIQ = metadata->enableIQ;
    // Copies are taken now because the first checkpoint save overwrites the record's hashes with
    // those of the merged files. They are only a starting value: loadCheckpoint() replaces them
    // with the ones a checkpoint holds.
    stageOneZdmHash = metadata->zdmHash;
    stageOneIqmHash = metadata->iqmHash;
    tileHeight = metadata->tileSize.height;
    tileWidth = metadata->tileSize.width;
    gridSec = metadata->gridSec;
    gridHz = metadata->gridHz;
    logger = get_logger("Stage2", "");
    logger->debug("Constructor start");
    if (tileHeight <= 0 || tileWidth <= 0) {
        throw std::runtime_error(fmt::format("Invalid tile size {} x {}", tileHeight, tileWidth));
    }
    // The merged index files are empty until the walks write them.
    zdmHashText = blake3_hex(nullptr, 0);
    iqmHashText = zdmHashText;
    std::error_code ec;
    // A bad input path is only logged; the constructor still succeeds, and the run fails later
    // when it needs the files.
    if (!fs::exists(inputDirectory, ec)) {
        logger->error("Input path {} does not exist", inputDirectory);
    } else if (!fs::is_directory(inputDirectory, ec)) {
        logger->error("Input path {} is not a directory", inputDirectory);
    } else {
        logger->debug("Plane specs: {} x {} pixels = {}s x {}Hz", tileHeight, tileWidth, gridSec, gridHz);
    }
}

Tile0Merger::~Tile0Merger() { closeInputs(); }

// Only sets the flag. The walk polls it before each append and between batches, so tiles already
// being prepared are finished first.
void Tile0Merger::requestStop() { stop.exchange(true); }

bool Tile0Merger::stopNow() { return stop.load(); }

// Clears the map as well as closing the descriptors, so a second call, such as the destructor's,
// finds nothing to close.
void Tile0Merger::closeInputs() {
    for (auto& [n, f] : inputs) {
        if (f.fd >= 0) ::close(f.fd);
    }
    inputs.clear();
}

// ---- Checkpoint ------------------------------------------------------------------------------

void Tile0Merger::saveCheckpoint(bool complete) {
    logger->debug("saveCheckpoint start");
    // The merged hashes passed are those of the moment: the hash of empty input before the walks,
    // the walks' results at the end.
    save_merge_checkpoint(outputDirectory, metadata, {complete, stageOneZdmHash, stageOneIqmHash}, zdmHashText,
                          iqmHashText, logger);
}

// Returns true only for a complete merge checkpoint whose fragmented indexes still have the hashes
// it holds. The indexes are hashed even when the merge is already complete, so a changed input
// throws instead of being passed over. With no checkpoint, or with stage ONE's, it returns false
// without hashing anything.
bool Tile0Merger::loadCheckpoint() {
    const MergeCheckpointRead read = load_merge_checkpoint(outputDirectory, metadata, logger);
    if (read.found == MergeCheckpointRead::Found::STAGE_ONE) {
        // Stage ONE's own record of its index files holds over the details, which a first merge
        // save may have rewritten before it could write its checkpoint.
        stageOneZdmHash = read.state.fragmentedZdmHash;
        // When the checkpoint has no iqm hash, the one copied from the details in the constructor
        // stays in use.
        if (enableIQ && !read.state.fragmentedIqmHash.empty()) stageOneIqmHash = read.state.fragmentedIqmHash;
        return false;
    }
    if (read.found != MergeCheckpointRead::Found::MERGE) return false;
    stageOneZdmHash = read.state.fragmentedZdmHash;
    stageOneIqmHash = read.state.fragmentedIqmHash;
    const std::string zdm = blake3_file_hex(zdm_path(inputDirectory, basename, true));
    if (zdm != stageOneZdmHash) {
        logger->error("Fragmented zdm hash mismatch: {} != {}", stageOneZdmHash, zdm);
        throw std::runtime_error("Fragmented zdm hash mismatch");
    }
    if (enableIQ) {
        if (stageOneIqmHash.empty()) {
            logger->error("Fragmented iqm hash is empty");
            throw std::runtime_error("Fragmented iqm hash is empty");
        }
        const std::string iqm = blake3_file_hex(iqm_path(inputDirectory, basename, true));
        if (iqm != stageOneIqmHash) {
            logger->error("Fragmented iqm hash mismatch: {} != {}", stageOneIqmHash, iqm);
            throw std::runtime_error("Fragmented iqm hash mismatch");
        }
    }
    // An incomplete merge checkpoint gives false: its hashes are taken over, but the merge starts
    // from the beginning.
    return read.state.complete;
}

// ---- The stage -------------------------------------------------------------------------------

std::uint64_t Tile0Merger::process(StageProgress& progress) {
    // A finished merge returns 0, and the output files are not touched.
    if (loadCheckpoint()) {
        logger->info("Checkpoint indicates that merge is complete");
        return 0;
    }
    // Saved before any output is created, so that from here on the checkpoint says the merge is
    // unfinished. It carries stage ONE's hashes on, since it takes the place of stage ONE's
    // checkpoint and the details now hold the hash of an empty index.
    saveCheckpoint(false);
    logger->debug("process start");
    mergeZDS(progress);
    if (enableIQ && !stopNow()) mergeIQ(progress);
    // Leaves before the final check and the complete save, as the outputs are only partly written.
    if (stopNow()) return outputFileIndex;
    // The merged files are proven whole before the checkpoint calls the merge complete: a merge
    // whose check fails is done again by the next run.
    if (beforeFinalCheck) beforeFinalCheck();
    // The expected hash was taken while appending, the other is computed by reading the file back,
    // so the two agree only if the disk holds what was appended.
    finalCheck(zdm_path(outputDirectory, basename, false), zdmHashText, "zdm");
    if (enableIQ) finalCheck(iqm_path(outputDirectory, basename, false), iqmHashText, "iqm");
    saveCheckpoint(true);
    return outputFileIndex;
}

// Called on the calling thread after each appended tile. The count is not reset between the two
// walks, so stopAfter limits their sum; 0 means no limit. With stopAfter = 3 the third append sets
// the flag, and the walk stops before the fourth.
void Tile0Merger::afterOutput() {
    ++outputs;
    if (onOutput) onOutput(outputs);
    if (stopAfter > 0 && outputs >= stopAfter) requestStop();
}

void Tile0Merger::createOutputs(const std::string& data, const char* dataKind, const std::string& index,
                                const char* indexKind) const {
    for (const auto& [path, kind] : {std::pair{data, dataKind}, std::pair{index, indexKind}}) {
        // Mode "wb" empties a file left by an earlier run, which matters because an unfinished
        // merge starts again from its first tile.
        FileHandle f = FileHandle::open(path, "wb");
        if (!f) {
            const std::string text = fmt::format("Unable to open .{} file {}", kind, outputFileIndex);
            logger->error("{}: {} ({})", text, path, std::strerror(errno));
            throw std::runtime_error(text);
        }
    }
}

void Tile0Merger::finalCheck(const std::string& path, const std::string& expected, const char* what) const {
    const std::string onDisk = blake3_file_hex(path);
    if (onDisk != expected) {
        logger->error("{} hash mismatch: {} != {}", what, onDisk, expected);
        throw std::runtime_error(fmt::format("{} hash mismatch", what));
    }
}

// Opens one descriptor for each distinct fragment number in the records. This must be done before
// the walk: the worker threads look fragments up in the map without a lock, which works only
// because nothing changes it meanwhile.
template <typename Records>
void Tile0Merger::openInputs(const Records& records, bool iq) {
    // The map is keyed by fragment number alone, and both kinds start their own numbering. Without
    // this the IQ walk would find the numbers already present and read from the ".zds" files.
    closeInputs();
    for (const auto& r : records) {
        if (inputs.count(r->file) != 0) continue;
        const std::string path = iq ? iqs_path(inputDirectory, basename, r->file, true)
                                    : zds_path(inputDirectory, basename, r->file, true);
        logger->debug("Opening {} file {}", iq ? "iq" : "zds", path);
        InputFragment f;
        f.path = path;
        f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            // Saved at once, because close() may change errno before the text is built.
            const int e = errno;
            if (f.fd >= 0) ::close(f.fd);
            const std::string text = fmt::format("Unable to open fragment {}: {}", path, std::strerror(e));
            logger->error(text);
            throw std::runtime_error(text);
        }
        // Taken once at opening; the range check in readChunk relies on it.
        f.size = static_cast<std::uint64_t>(st.st_size);
        inputs.emplace(r->file, f);
    }
}

// Reads one chunk into out and checks it in a fixed order: range, read, hash, structure. The range
// test compares the size with what is left behind start, as a sum could wrap: in a fragment of 100
// bytes, 20 bytes at 90 are refused since only 10 are left. Failures of the first three throw
// changedText. The method may run on several threads at once, each with its own out.
void Tile0Merger::readChunk(std::uint64_t file, std::uint64_t start, std::uint64_t size, const Digest32& hash,
                            const std::string& key, bool iq, const char* changedText,
                            std::vector<std::uint8_t>& out) const {
    const InputFragment& f = inputs.at(file);
    const char* kind = iq ? ".iqs" : ".zds";
    // This lambda always throws, and the code after its calls counts on it: nothing below runs
    // with a bad range, a failed read or a wrong hash.
    const auto changed = [&](const std::string& why) {
        logger->error("{} {}: {} ({} bytes at {} of {})", kind, why, key, size, start, f.path);
        throw std::runtime_error(changedText);
    };
    // A record that reaches past its fragment is never allocated for.
    if (size == 0 || start > f.size || size > f.size - start) changed("chunk lies outside its fragment");
    out.resize(static_cast<std::size_t>(size));
    std::uint64_t got = 0;
    // pread may deliver less than asked, so the rest is requested again from the new position. It
    // does not use the descriptor's file offset, which lets threads share it. A result of 0 means
    // the file ended early, for instance because it shrank after it was opened.
    while (got < size) {
        const ssize_t n = ::pread(f.fd, out.data() + got, static_cast<std::size_t>(size - got),
                                  static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) changed(n < 0 ? fmt::format("read failed ({})", std::strerror(errno)) : "short read");
        got += static_cast<std::uint64_t>(n);
    }
    Digest32 digest{};
    blake3_hash(out.data(), size, digest);
    if (hashes_differ(digest, hash)) {
        if (log_enabled(*logger, spdlog::level::debug)) logger->debug("{} - hashes differed for {}", kind, key);
        changed("hashes differed");
    }
    // A matching hash proves only that the bytes are the ones indexed. The verifier checks that
    // the offsets inside stay within the buffer, which the field accessors do not do themselves;
    // the null argument means that no file identifier is asked for.
    flatbuffers::Verifier verifier(out.data(), out.size());
    const bool ok = iq ? verifier.VerifyBuffer<fbc::IQTileChunk>(nullptr)
                       : verifier.VerifyBuffer<fbc::TileChunk>(nullptr);
    if (!ok) {
        const std::string text = fmt::format("Chunk {} in {} is not a valid {} chunk", key, f.path,
                                             iq ? "IQ tile" : "tile");
        logger->error(text);
        throw std::runtime_error(text);
    }
}

// Fills out.bytes and out.hash for the run of copies given by out.first and out.count. It runs on
// worker threads, so it writes only to out and to its own locals.
void Tile0Merger::prepareTile(const std::vector<ZelMetadatumPtr>& records, Prepared& out) const {
    const ZelMetadatum& first = *records[out.first];
    // A single copy passes through byte for byte with its old hash, which avoids a second rounding
    // to 8 bits.
    if (out.count == 1) {
        readChunk(first.file, first.startBytes, first.sizeBytes, first.hash, first.keyString(), false, kZdsCopyChanged,
                  out.bytes);
        out.hash = first.hash;
        return;
    }
    if (log_enabled(*logger, spdlog::level::debug)) {
        logger->debug("merge tiles ti({}) fi({}) together", first.ti, first.fi);
    }
    // Shared by the copies of this run. Each decode call overwrites it, so the table pointer t
    // must not be used beyond its call; the decoded images have their own memory.
    std::vector<std::uint8_t> buffer;
    const auto decode = [&](const ZelMetadatum& r) {
        readChunk(r.file, r.startBytes, r.sizeBytes, r.hash, r.keyString(), false, kZdsMergeChanged, buffer);
        const auto* t = flatbuffers::GetRoot<fbc::TileChunk>(buffer.data());
        const float s = t->scale();
        const float o = t->offset();
        // The scale is divided by below, so zero or a value that is not finite would spread
        // through the average.
        if (!std::isfinite(s) || !(s > 0.0f) || !std::isfinite(o)) {
            throw std::runtime_error(
                fmt::format("Tile chunk {} has scale {} and offset {}: the scale must be positive and finite",
                            r.keyString(), s, o));
        }
        DecodedCopy c;
        const cv::Mat mean = decode_gray(t->mean());
        c.mask = decode_gray(t->mask());
        if (mean.empty() || c.mask.empty()) {
            throw std::runtime_error(
                fmt::format("Tile chunk {} lacks a mean or mask image that decodes", r.keyString()));
        }
        // The averaging loop runs one pixel index over all four images, so a smaller image would
        // be read past its end.
        if (mean.rows != tileHeight || mean.cols != tileWidth || c.mask.rows != tileHeight ||
            c.mask.cols != tileWidth) {
            throw std::runtime_error(fmt::format("Tile chunk {} has images of {} x {} and {} x {}, not {} x {}",
                                                 r.keyString(), mean.rows, mean.cols, c.mask.rows, c.mask.cols,
                                                 tileHeight, tileWidth));
        }
        // tile value = pixel * (1 / s) + (-o / s): the first factor in double, the second in float.
        mean.convertTo(c.values, CV_32F, 1.0 / static_cast<double>(s), static_cast<double>(-o / s));
        return c;
    };

    // The first copy becomes the accumulator and the others are folded in one at a time in index
    // order. As coverage is capped after each step, the order can affect the result when three or
    // more copies overlap.
    DecodedCopy acc = decode(first);
    const std::size_t pixels = static_cast<std::size_t>(tileHeight) * static_cast<std::size_t>(tileWidth);
    constexpr float kInv255 = static_cast<float>(0.00392156862745098);
    for (std::size_t i = 1; i < out.count; ++i) {
        const DecodedCopy next = decode(*records[out.first + i]);
        // The pointer to row 0 is used for the whole image, which needs rows without gaps between
        // them; newly allocated Mats are stored that way.
        float* a = acc.values.ptr<float>();
        std::uint8_t* am = acc.mask.ptr<std::uint8_t>();
        const float* b = next.values.ptr<float>();
        const std::uint8_t* bm = next.mask.ptr<std::uint8_t>();
        // Coverage-weighted average: a pixel covered by one side takes its value, one covered by
        // both their average by coverage; the coverage adds up, capped at 255.
        for (std::size_t p = 0; p < pixels; ++p) {
            // Example: coverage 255 and 85 give weights 1 and 1/3, which become 0.75 and 0.25
            // after division by their sum. Values of -60 and -80 then average to -65, and the new
            // coverage of 340 is capped to 255.
            float wa = static_cast<float>(am[p]) * kInv255;
            float wb = static_cast<float>(bm[p]) * kInv255;
            const float ws = wa + wb;
            if (ws > 0.0f) {
                wa = wa / ws;
                wb = wb / ws;
            } else {
                // Without coverage on either side the sum cannot be divided by. The pixel becomes
                // 0 with coverage 0, and the range search below leaves it out.
                wa = 0.0f;
                wb = 0.0f;
            }
            const float nv = b[p] * wb;
            a[p] = a[p] * wa + nv;
            am[p] = cv::saturate_cast<std::uint8_t>(ws * 255.0f);
        }
    }

    // Quantise over the covered pixels.
    float scale = 1.0f;
    float offset = 0.0f;
    cv::Mat data;
    double lo = 0.0, hi = 0.0;
    const bool covered = cv::countNonZero(acc.mask) > 0;
    // Takes the range under the mask only, as the zeros of uncovered pixels would otherwise
    // stretch it and cost resolution.
    if (covered) cv::minMaxIdx(acc.values, &lo, &hi, nullptr, nullptr, acc.mask);
    if (covered && hi > lo) {
        // Spreads lo..hi over 0..255. For lo = -100 and hi = 0 the scale is 2.55 and the offset
        // 255, so -100 becomes pixel 0 and 0 becomes 255; decode() inverts this with (pixel -
        // offset) / scale. The test hi > lo keeps the division from being by zero.
        scale = static_cast<float>(255.0 / (hi - lo));
        offset = static_cast<float>(-lo * static_cast<double>(scale));
        // Uncovered pixels are converted too and saturate at 0 or 255; only the mask tells them
        // apart.
        acc.values.convertTo(data, CV_8U, static_cast<double>(scale), static_cast<double>(offset));
    } else {
        data = cv::Mat(tileHeight, tileWidth, CV_8U, cv::Scalar(128));
    }
    const std::vector<std::uint8_t> dataPng = encode_png(data);
    const std::vector<std::uint8_t> maskPng = encode_png(acc.mask);
    TileChunkFields fields;
    fields.ti = first.ti;
    fields.fi = first.fi;
    fields.tz = first.tz;
    fields.fz = first.fz;
    fields.scale = scale;
    fields.offset = offset;
    fields.mean = &dataPng;
    // Mean and peak get the same image; the peak images of the copies are not read. The fields
    // hold pointers to local vectors, which therefore have to live until the chunk is built.
    fields.peak = &dataPng;
    fields.mask = &maskPng;
    HashedChunk built = hashed_tile_chunk(fields);
    out.bytes = std::move(built.bytes);
    // The rebuilt chunk needs its own hash, since its bytes match none of the copies.
    out.hash = built.digest;
}

void Tile0Merger::prepareIQ(const std::vector<IQMetadatumPtr>& records, Prepared& out) const {
    // IQ copies are never merged: the first of a key is the one kept.
    const IQMetadatum& first = *records[out.first];
    // Later copies are not read, so damage in them goes unnoticed. Their count still matters to
    // the walk, which uses it for progress.
    readChunk(first.file, first.startByte, first.sizeBytes, first.hash, first.keyString(), true, kIqsChanged,
              out.bytes);
    out.hash = first.hash;
}

namespace {

// The walk of both kinds: runs of equal keys in index order, read, checked and merged side by
// side a batch at a time while the previous batch is appended in order on the calling thread, so
// reading and writing overlap and the output does not depend on the threads. Two batches of
// bounded size are in memory at a time; their buffers are reused from batch to batch.
template <typename Ptr, typename Prepared, typename Prepare, typename Append, typename Stop>
void walk_runs(const std::vector<Ptr>& records, std::uint64_t sizeCap, bool readsEveryCopy, Prepare&& prepare,
               Append&& append, Stop&& stopNow) {
    struct Batch {
        // Never shrinks: entries from used onwards are left from an earlier batch and are kept
        // only for their buffers.
        std::vector<Prepared> items;
        std::size_t used = 0;
    };
    const std::size_t n = records.size();
    // The next record not yet in a batch. Only gather() moves it, and that runs on the calling
    // thread alone.
    std::size_t i = 0;
    const auto gather = [&](Batch& b) {
        b.used = 0;
        std::uint64_t bytes = 0;
        // The byte count starts at 0, so an empty batch takes at least one run however large it
        // is, and the walk moves on.
        while (i < n && b.used < kBatchTiles && bytes < kBatchBytes) {
            // Finds the end of the run, looking only at neighbours, so the records must come with
            // equal keys together. Keys A A B A give three runs, and A would be written twice.
            std::size_t j = i + 1;
            while (j < n && same_key(*records[j], *records[i])) ++j;
            for (std::size_t k = i; k < (readsEveryCopy ? j : i + 1); ++k) {
                // The cap is the size of the largest fragment. A record that claims more cannot be
                // read anyway, and without the cap its size could make the sum wrap.
                bytes += std::min(records[k]->sizeBytes, sizeCap);
            }
            if (b.items.size() <= b.used) b.items.emplace_back();
            Prepared& p = b.items[b.used++];
            p.first = i;
            p.count = j - i;
            i = j;
        }
        return b.used > 0;
    };
    // Each task gets a different item of the batch, so the tasks need no lock between them.
    const auto prepareAll = [&](Batch& b) { run_side_by_side(b.used, [&](std::size_t t) { prepare(b.items[t]); }); };

    Batch current, next;
    if (stopNow() || !gather(current)) return;
    prepareAll(current);
    while (current.used > 0) {
        std::future<void> ahead;
        // The batch is gathered before the thread starts, and until the future is done the calling
        // thread leaves next alone. With no records left, used = 0 ends the loop after the swap.
        if (gather(next)) ahead = std::async(std::launch::async, [&] { prepareAll(next); });
        else next.used = 0;
        bool stopped = false;
        try {
            for (std::size_t t = 0; t < current.used && !stopped; ++t) {
                if (stopNow()) {
                    stopped = true;
                    break;
                }
                append(current.items[t]);
            }
        } catch (...) {
            // The task refers to locals of this function, so it has to end before the exception
            // leaves. The append error is the one reported; an error of the task is dropped.
            if (ahead.valid()) ahead.wait();
            throw;
        }
        if (ahead.valid()) {
            if (stopped) {
                ahead.wait();  // its errors are for tiles the stop leaves out
            } else {
                // Rethrows an error from preparing the next batch. The current batch has been
                // appended by then, so the output holds the tiles before the failed batch.
                ahead.get();
            }
        }
        if (stopped || stopNow()) return;
        // Exchanges the two vectors without copying, so the buffers of the batch just written
        // serve the one gathered next.
        std::swap(current, next);
    }
}

}  // namespace

void Tile0Merger::mergeZDS(StageProgress& progress) {
    const auto loaded = loadFragmentedZDM(zdm_path(inputDirectory, basename, true), logger, stageOneZdmHash);
    // An empty index counts as an error, not as a collection without tiles.
    if (!loaded || loaded->empty()) throw std::runtime_error("Unable to read anything from file zdm");
    const std::vector<ZelMetadatumPtr> records(loaded->begin(), loaded->end());
    logger->debug("Read metadata of {} tiles", records.size());
    openInputs(records, false);

    // Reset here because the messages of createOutputs() use it.
    outputFileIndex = 0;
    logger->debug("Opening output zds file {}", outputFileIndex);
    createOutputs(zds_path_create_dirs(outputDirectory, basename, 0, false), "zds",
                  zdm_path_create_dirs(outputDirectory, basename, false), "zdm");
    FragmentStore store(FragmentStore::Kind::spectrogram, "Tile0Merger", outputDirectory, 0, basename, logger,
                        fragmentLimit, false);
    store.setRollOverText("Failed to open zds file {} after previous grew to the max size");
    // With IQ on, this walk fills the first half of the progress and mergeIQ() the second.
    const double base = enableIQ ? 50.0 : 100.0;
    const double total = static_cast<double>(records.size());
    std::uint64_t largest = 0;
    for (const auto& [k, f] : inputs) largest = std::max(largest, f.size);
    // The first lambda runs on worker threads, the second on this thread in index order, so the
    // store and the output count are used by one thread only.
    walk_runs<ZelMetadatumPtr, Prepared>(
        records, largest, true, [&](Prepared& p) { prepareTile(records, p); },
        [&](Prepared& p) {
            const ZelMetadatum& r = *records[p.first];
            store.appendIndexed<ZelMetadatum>(p.bytes, p.hash, r.ti, r.fi, r.tz, r.fz);
            // Counts input records, not output tiles, so that merged copies advance it as well.
            // With IQ on and 200 records, a run that ends with the 100th gives 25.
            progress.value.store(base * static_cast<double>(p.first + p.count) / total);
            afterOutput();
        },
        [&] { return stopNow(); });
    // The complete checkpoint names these files: they reach the disk first. A stopped walk writes
    // no checkpoint, and its files are made again.
    if (stopNow()) {
        logger->info("Stop requested");
    } else {
        store.sync();
    }
    // Also set after a stop, but process() then returns without using it.
    zdmHashText = store.indexHash();
    outputFileIndex = store.fileIndex();
}

void Tile0Merger::mergeIQ(StageProgress& progress) {
    // Starts the numbering anew for the ".iqs" files, so with IQ on process() returns the last
    // index of this walk, not that of the ".zds" files.
    outputFileIndex = 0;
    const auto loaded = loadFragmentedIQM(iqm_path(inputDirectory, basename, true), logger, stageOneIqmHash);
    if (!loaded || loaded->empty()) throw std::runtime_error("Unable to read anything from file iqm");
    const std::vector<IQMetadatumPtr> records(loaded->begin(), loaded->end());
    logger->debug("Read metadata of {} tiles", records.size());
    // Replaces the ".zds" descriptors of the first walk, which has ended by now.
    openInputs(records, true);

    logger->debug("Opening output iq file {}", outputFileIndex);
    createOutputs(iqs_path_create_dirs(outputDirectory, basename, 0, false), "iqs",
                  iqm_path_create_dirs(outputDirectory, basename, false), "iqm");
    FragmentStore store(FragmentStore::Kind::iq, "Tile0Merger", outputDirectory, 0, basename, logger, fragmentLimit,
                        false);
    store.setRollOverText("Failed to open iqs file {} after previous grew to the max size");
    const double total = static_cast<double>(records.size());
    std::uint64_t largest = 0;
    for (const auto& [k, f] : inputs) largest = std::max(largest, f.size);
    // The false makes the batch size count only the first copy of a key, the one prepareIQ()
    // reads.
    walk_runs<IQMetadatumPtr, Prepared>(
        records, largest, false, [&](Prepared& p) { prepareIQ(records, p); },
        [&](Prepared& p) {
            const IQMetadatum& r = *records[p.first];
            store.appendIndexed<IQMetadatum>(p.bytes, p.hash, r.ti, r.fi, r.fes, r.ci);
            // Runs from 50 to 100: with 200 records, a run that ends with the 80th gives 70.
            progress.value.store(50.0 + 50.0 * static_cast<double>(p.first + p.count) / total);
            afterOutput();
        },
        [&] { return stopNow(); });
    if (stopNow()) {
        logger->info("Stop requested");
    } else {
        store.sync();
    }
    iqmHashText = store.indexHash();
    outputFileIndex = store.fileIndex();
}

}  // namespace zelvane

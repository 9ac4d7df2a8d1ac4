/*
 * Continues a tile collection past its level-0 tiles: it finds where those tiles end in the data
 * fragments and the index, then appends zoom tiles behind them and reads tiles back. The order of
 * calls matters: prepare measures the level-0 end and opens the store, then restartAfterLevel0 or
 * resumeAt places it, and before that appending and sync throw. An append goes from images to PNG,
 * to a chunk, to its BLAKE3, to the store, which yields the index record. The store owns the real
 * positions; the writer keeps copies that a checkpoint save records. Every failure is logged and
 * thrown through one helper.
 */
#include "level_n/tile_n_writer.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "config/logger_registry.hpp"
#include "data/durable_file.hpp"
#include "data/file_naming.hpp"
#include "data/index_files.hpp"
#include "data/zdc_metadata.hpp"
#include "tile_store/tile_chunk.hpp"
#include "tile_chunk_generated.h"

namespace fs = std::filesystem;

namespace zelvane {

TileNWriter::TileNWriter(const std::string& directory_, const std::shared_ptr<ZDCMetadata>& metadata_,
                         std::uint64_t fragmentLimit_)
    : logger(spdlog::get("Stage3Writer")), directory(directory_), metadata(metadata_), fragmentLimit(fragmentLimit_) {
    // A logger registered under this name must exist before construction, because fail and the
    // store both log through it.
    if (!logger) throw std::runtime_error("Logger Stage3Writer not found");
    if (!metadata) throw std::runtime_error("TileNWriter needs the collection details");
    basename = metadata->basename;
    check_collection_basename(basename);
    tileHeight = metadata->tileSize.height;
    tileWidth = metadata->tileSize.width;
}

TileNWriter::~TileNWriter() = default;

// Never returns normally: callers rely on the throw to end their function, and the switch in
// readChunkUnverified relies on it to keep its cases from falling through.
void TileNWriter::fail(const std::string& text) const {
    logger->error(text);
    throw std::runtime_error(text);
}

std::string TileNWriter::fragmentPath(std::uint64_t n) const { return zds_path(directory, basename, n, false); }

// Refreshes the writer's copies of the store's positions. It must follow each operation that moves
// the store, since saveCheckpoint takes its file number and offsets from these copies and not from
// the store.
void TileNWriter::takePositions() {
    curFileInd = static_cast<std::int64_t>(store->fileIndex());
    curFilePos = static_cast<std::uint64_t>(store->dataPosition());
    zdmPos = static_cast<std::uint64_t>(store->indexPosition());
}

// Returns the level-0 tiles of the index and fixes the point where they end, which later becomes
// the lower bound for restarts and checkpoints. It writes nothing; the index and data are left as
// found until the store is positioned.
ZelMetadatumSetPtr TileNWriter::prepare() {
    const std::string path = zdm_path(directory, basename, false);
    auto set = loadZDM(path, false, logger, -1, "");
    logger->debug("Loaded {} tiles from {}", set->size(), path);

    const bool trace = log_enabled(*logger, spdlog::level::trace);
    std::map<std::pair<std::int64_t, std::int64_t>, std::uint64_t> counts;
    std::map<std::pair<std::int64_t, std::int64_t>, std::set<std::uint64_t>> files;
    // Zoom tiles from an earlier run are counted for the log and then dropped from the set.
    // Everything needed from r is read before the erase, which invalidates it, and erase hands
    // back the next iterator.
    for (auto it = set->begin(); it != set->end();) {
        const auto& r = *it;
        const auto level = std::make_pair(r->tz, r->fz);
        ++counts[level];
        files[level].insert(r->file);
        if (r->tz != 0 || r->fz != 0) {
            it = set->erase(it);
            continue;
        }
        if (trace) logger->trace("Tile {} {} {} {}", r->ti, r->fi, r->tz, r->fz);
        // -1 means no level-0 tile has been seen yet. After the loop curFileInd is the highest
        // fragment that any level-0 tile names, whatever the order of the set.
        if (curFileInd == -1) {
            logger->debug("First level 0 tile: {}", r->toString());
            curFileInd = static_cast<std::int64_t>(r->file);
        }
        curFileInd = std::max(curFileInd, static_cast<std::int64_t>(r->file));
        ++it;
    }
    logger->debug("Tile counts:");
    for (const auto& [level, n] : counts) logger->debug("tz={} fz={} count={}", level.first, level.second, n);
    logger->debug("Tile files:");
    for (const auto& [level, numbers] : files) {
        logger->debug("tz={} fz={} files={}", level.first, level.second, fmt::join(numbers, ","));
    }
    logger->debug("Now have {} tiles", set->size());
    // Without a level-0 tile there is no fragment to continue in and nothing to zoom.
    if (set->empty() || curFileInd < 0) fail(fmt::format("No level 0 tiles in {}", path));
    // Bounds the fragment number at 1048576, so a damaged record cannot send the existence loop
    // below through an enormous range.
    if (static_cast<std::uint64_t>(curFileInd) > (std::uint64_t{1} << 20)) {
        fail(fmt::format("Level 0 tiles of {} name fragment {}, beyond any collection", path, curFileInd));
    }

    curFilePos = 0;
    // The end of level 0 is the largest stopByte within the highest fragment only; offsets in
    // lower fragments don't count. With tiles ending at 900 in file 0 and at 300 and 500 in file
    // 1, curFileInd is 1 and curFilePos is 500.
    for (const auto& r : *set) {
        if (static_cast<std::int64_t>(r->file) == curFileInd) curFilePos = std::max(curFilePos, r->stopByte);
    }
    logger->debug("curFileInd = {}, curFilePos = {}", curFileInd, curFilePos);

    // Dropped before the disk checks, so a prepare that fails below leaves no store and later
    // appends or repositioning throw instead of using the old one.
    store.reset();
    positioned = false;
    std::error_code ec;
    for (std::int64_t n = 0; n < curFileInd; ++n) {
        if (!fs::is_regular_file(fragmentPath(static_cast<std::uint64_t>(n)), ec)) {
            fail(fmt::format("Failed to open zds file {} in read mode in Stage3Writer prepare", n));
        }
    }
    const std::string curPath = fragmentPath(static_cast<std::uint64_t>(curFileInd));
    if (!fs::is_regular_file(curPath, ec)) {
        fail(fmt::format("Failed to open zds file {} in read/write mode in Stage3Writer prepare", curFileInd));
    }
    const auto curSize = fs::file_size(curPath, ec);
    // A longer file is accepted, since zoom tiles of an earlier run may follow the level-0 tiles;
    // a shorter one has lost level-0 data.
    if (ec || curSize < curFilePos) {
        fail(fmt::format("zds file {} holds {} bytes, less than its level 0 tiles end at ({})", curFileInd,
                         ec ? -1 : static_cast<std::int64_t>(curSize), curFilePos));
    }
    // The store goes on in the highest level-0 fragment; it is put at its place by
    // restartAfterLevel0 or resumeAt, and until then only reads.
    store = std::make_unique<FragmentStore>(FragmentStore::Kind::spectrogram, "Stage3Writer", directory,
                                            static_cast<std::uint64_t>(curFileInd), basename, logger, fragmentLimit,
                                            false);
    store->requirePositioning();
    // The byte length of the level-0 records, counted from the start of the index: 3 tiles give 3
    // record sizes. This is a valid cut point only if those records come first, which
    // restartAfterLevel0 checks record by record.
    zdmPos = metadatum_record_size * set->size();
    // Kept apart from the moving positions, so a restart or a checkpoint check still knows the
    // level-0 end after tiles were appended.
    level0FileInd = curFileInd;
    level0FilePos = curFilePos;
    level0ZdmPos = zdmPos;
    return set;
}

// Used when no checkpoint can be used: the store goes on at the level-0 end that prepare found.
void TileNWriter::restartAfterLevel0() {
    if (!store || level0FileInd < 0) fail("TileNWriter::restartAfterLevel0 before prepare");
    // The level-0 records must be the head of the index, or cutting there would lose some of them.
    const std::string index = zdm_path(directory, basename, false);
    store->continueAfter(static_cast<std::uint64_t>(level0FileInd), level0FilePos, level0ZdmPos,
                         [&](const std::uint8_t* record, std::uint64_t at) {
                             // A zoom record here makes fail throw out of continueAfter, so the
                             // positioned flag below is not set.
                             const auto r = ZelMetadatumRecord::from_bytes(record);
                             if (r.tz != 0 || r.fz != 0) {
                                 fail(fmt::format("Meta file {} holds a zoom tile among its level 0 tiles at {}", index,
                                                  at));
                             }
                         });
    positioned = true;
    takePositions();
}

// Places the store at a checkpoint's positions. Appending becomes possible only once the range
// checks, the fragment checks and the hash comparison have all passed.
void TileNWriter::resumeAt(std::uint64_t fileIndex, std::uint64_t filePos, std::uint64_t zdmPos_,
                           const std::string& expectedHash) {
    if (!store || level0FileInd < 0) fail("TileNWriter::resumeAt before prepare");
    const auto first = static_cast<std::uint64_t>(level0FileInd);
    // File and offset are compared as a pair. If level 0 ends in file 2 at 500, then file 2 at 400
    // is refused while file 3 at 0 is accepted. The index offset must also fall on a record
    // boundary, and the upper limit keeps the loop below short.
    if (fileIndex < first || (fileIndex == first && filePos < level0FilePos) || zdmPos_ < level0ZdmPos ||
        zdmPos_ % metadatum_record_size != 0 || fileIndex > first + (std::uint64_t{1} << 20)) {
        fail(fmt::format("Checkpoint invalid: positions file {} at {}, meta at {} lie inside the level 0 tiles",
                         fileIndex, filePos, zdmPos_));
    }
    // Fragments before the checkpoint's one only serve reads, but they must be there.
    std::error_code ec;
    for (std::uint64_t n = first; n < fileIndex; ++n) {
        if (!fs::is_regular_file(fragmentPath(n), ec)) {
            fail(fmt::format("Failed to touch zds file {} {}. It was opened because the previous file got too big", n,
                             fragmentPath(n)));
        }
    }
    // Nothing written after the checkpoint survives: the tiles of the interrupted pile are made
    // again. A checkpoint whose kept records do not hash to its hash cuts nothing.
    std::string computed;
    if (!store->continueAt(fileIndex, filePos, zdmPos_, expectedHash, computed)) {
        fail(fmt::format("Checkpoint invalid: meta hash {} does not match expected {}", computed, expectedHash));
    }
    positioned = true;
    takePositions();
}

// saveCheckpoint calls this before it writes the checkpoint; on a writer not yet positioned it
// throws, so no checkpoint is written.
void TileNWriter::sync() {
    if (!store || !positioned) fail("TileNWriter::sync before prepare");
    store->sync();
}

// Hex hash of the index as the store has it, saved in the checkpoint and handed back to resumeAt
// as the expected value. An unpositioned writer gives the hash of empty input.
std::string TileNWriter::zdmHashHex() {
    // Before the store is positioned nothing of stage THREE is in the hash.
    if (!positioned) return Blake3Stream().hex();
    return store->indexHash();
}

// Encodes the three images and packs them with the tile's key and scaling. It uses neither the
// store nor the positions, so it can run before the writer is positioned.
std::vector<std::uint8_t> TileNWriter::buildChunk(const cv::Mat& mean, const cv::Mat& peak, const cv::Mat& mask,
                                                  std::int64_t ti, float scale, float offset, std::int64_t fi,
                                                  std::int64_t tz, std::int64_t fz) {
    const auto meanPng = encode_png(mean);
    const auto peakPng = encode_png(peak);
    const auto maskPng = encode_png(mask);
    TileChunkFields f;
    f.ti = ti;
    f.fi = fi;
    f.tz = tz;
    f.fz = fz;
    f.scale = scale;
    f.offset = offset;
    // The fields hold pointers to the local PNG buffers, so the chunk has to be built before this
    // function returns.
    f.mean = &meanPng;
    f.peak = &peakPng;
    f.mask = &maskPng;
    return build_tile_chunk(f);
}

ZelMetadatumPtr TileNWriter::saveChunkToDisk(const cv::Mat& mean, const cv::Mat& peak, const cv::Mat& mask,
                                             std::int64_t ti, float scale, float offset, std::int64_t fi,
                                             std::int64_t tz, std::int64_t fz) {
    return appendChunk(buildChunk(mean, peak, mask, ti, scale, offset, fi, tz, fz), ti, fi, tz, fz);
}

ZelMetadatumPtr TileNWriter::appendChunk(const std::vector<std::uint8_t>& chunk, std::int64_t ti, std::int64_t fi,
                                         std::int64_t tz, std::int64_t fz) {
    Digest32 digest;
    blake3_hash(chunk.data(), chunk.size(), digest);
    return appendChunk(chunk, digest, ti, fi, tz, fz);
}

// Takes a hash computed beforehand, which must be that of exactly these bytes: it is not
// recomputed here, and a wrong one would surface only when the tile is read back and verified.
ZelMetadatumPtr TileNWriter::appendChunk(const std::vector<std::uint8_t>& chunk, const Digest32& digest,
                                         std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz) {
    if (!store || !positioned) fail("TileNWriter::saveChunkToDisk before prepare");
    auto rec = std::make_shared<ZelMetadatum>(store->appendIndexed<ZelMetadatum>(chunk, digest, ti, fi, tz, fz));
    takePositions();
    return rec;
}

// Reads a record's bytes into the caller's buffer and throws if they can't be had in full. It
// needs only prepare, not a positioned store, and leaves judging the content to verifyChunk.
void TileNWriter::readChunkUnverified(const ZelMetadatumPtr& record, std::vector<std::uint8_t>& out) {
    // A count for the error text, not an index: with curFileInd 4, fragments 0 to 4 make 5.
    const std::uint64_t available = store ? static_cast<std::uint64_t>(curFileInd) + 1 : 0;
    const auto got = store ? store->readChunk(record->file, record->startBytes, record->sizeBytes, out)
                           : FragmentStore::ChunkRead::no_fragment;
    switch (got) {
        case FragmentStore::ChunkRead::ok:
        // A mismatch counts as a completed read here; callers that need intact bytes must call
        // verifyChunk next, as readChunkBytes does.
        case FragmentStore::ChunkRead::hash_mismatch: return;
        case FragmentStore::ChunkRead::no_fragment:
            fail(fmt::format("Stage3Writer::getZDSDataFromFile requesting from file ({}) beyond what's available ({})",
                             record->file, available));
        case FragmentStore::ChunkRead::out_of_range: {
            std::error_code ec;
            const auto length = fs::file_size(fragmentPath(record->file), ec);
            fail(
                fmt::format("Stage3Writer::getZDSDataFromFile encountered bad state when trying to read chunk: "
                            "{} lies beyond the {} bytes of file {}",
                            record->toString(), ec ? 0 : length, record->file));
        }
        case FragmentStore::ChunkRead::short_read:
            logger->debug("Failed to read {} bytes from file {} at {}. Was attempting to read {}.", record->sizeBytes,
                          record->file, record->startBytes, record->toString());
            fail(
                "Stage3Writer::getZDSDataFromFile encountered bad state when trying to read chunk: wrong number of "
                "bytes read");
    }
}

void TileNWriter::verifyChunk(const ZelMetadatumPtr& record, const std::vector<std::uint8_t>& bytes) const {
    if (!chunk_matches(bytes, record->hash.data())) {
        logger->debug("getZDSDataFromFile failed to verify {}", record->toString());
        fail("Stage3Writer::getZDSDataFromFile failed to verify chunk.");
    }
}

// Returns a reference to the one member buffer, so the next call overwrites the bytes of the
// previous one. Copy them if two tiles are needed at once.
const std::vector<std::uint8_t>& TileNWriter::readChunkBytes(const ZelMetadatumPtr& record) {
    readChunkUnverified(record, readBuffer);
    verifyChunk(record, readBuffer);
    return readBuffer;
}

// The returned table points into readBuffer and is valid only until the next readChunkBytes or
// getZDSDataFromFile call on this writer.
const fb::chunk::TileChunk* TileNWriter::getZDSDataFromFile(const ZelMetadatumPtr& record) {
    const auto& bytes = readChunkBytes(record);
    // GetRoot first reads a root offset of this size from the front of the buffer, so a shorter
    // chunk would be read past its end.
    if (bytes.size() < sizeof(flatbuffers::uoffset_t)) fail("Stage3Writer::getZDSDataFromFile failed to verify chunk.");
    return flatbuffers::GetRoot<fb::chunk::TileChunk>(bytes.data());
}

}  // namespace zelvane

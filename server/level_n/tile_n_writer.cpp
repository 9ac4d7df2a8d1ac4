#include "level_n/tile_n_writer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
#include "level_0/fragment_store.hpp"
#include "level_0/tile_chunk.hpp"
#include "tile_chunk_generated.h"

namespace fs = std::filesystem;

namespace zelvane {

namespace {

std::int64_t stream_size(std::FILE* f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

void close_stream(std::FILE*& f) {
    if (f != nullptr) std::fclose(f);
    f = nullptr;
}

}  // namespace

TileNWriter::TileNWriter(const std::string& directory_, const std::shared_ptr<ZDCMetadata>& metadata_,
                         std::uint64_t fragmentLimit_)
    : logger(spdlog::get("Stage3Writer")), directory(directory_), metadata(metadata_), fragmentLimit(fragmentLimit_) {
    if (!logger) throw std::runtime_error("Logger Stage3Writer not found");
    if (!metadata) throw std::runtime_error("TileNWriter needs the collection details");
    basename = metadata->basename;
    check_collection_basename(basename);
    tileHeight = metadata->tileSize.height;
    tileWidth = metadata->tileSize.width;
}

TileNWriter::~TileNWriter() { closeAll(); }

void TileNWriter::closeAll() {
    for (auto& f : fbFile) close_stream(f);
    fbFile.clear();
    close_stream(zdmFile);
}

void TileNWriter::fail(const std::string& text) const {
    logger->error(text);
    throw std::runtime_error(text);
}

std::string TileNWriter::fragmentPath(std::uint64_t n, bool createDirs) const {
    return createDirs ? zds_path_create_dirs(directory, basename, n, false) : zds_path(directory, basename, n, false);
}

ZelMetadatumSetPtr TileNWriter::prepare() {
    const std::string path = zdm_path(directory, basename, false);
    auto set = loadZDM(path, false, logger, -1, "");
    logger->debug("Loaded {} tiles from {}", set->size(), path);

    const bool trace = log_enabled(*logger, spdlog::level::trace);
    std::map<std::pair<std::int64_t, std::int64_t>, std::uint64_t> counts;
    std::map<std::pair<std::int64_t, std::int64_t>, std::set<std::uint64_t>> files;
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
    if (static_cast<std::uint64_t>(curFileInd) > (std::uint64_t{1} << 20)) {
        fail(fmt::format("Level 0 tiles of {} name fragment {}, beyond any collection", path, curFileInd));
    }

    curFilePos = 0;
    for (const auto& r : *set) {
        if (static_cast<std::int64_t>(r->file) == curFileInd) curFilePos = std::max(curFilePos, r->stopByte);
    }
    logger->debug("curFileInd = {}, curFilePos = {}", curFileInd, curFilePos);

    closeAll();
    for (std::int64_t n = 0; n < curFileInd; ++n) {
        std::FILE* f = std::fopen(fragmentPath(static_cast<std::uint64_t>(n), true).c_str(), "rb");
        if (f == nullptr) fail(fmt::format("Failed to open zds file {} in read mode in Stage3Writer prepare", n));
        fbFile.push_back(f);
    }
    std::FILE* cur = std::fopen(fragmentPath(static_cast<std::uint64_t>(curFileInd), true).c_str(), "rb+");
    if (cur == nullptr) {
        fail(fmt::format("Failed to open zds file {} in read/write mode in Stage3Writer prepare", curFileInd));
    }
    fbFile.push_back(cur);
    if (fbFile.size() != static_cast<std::size_t>(curFileInd) + 1)
        fail("Error in file indexing in Stage3Writer.prepare()");
    const std::int64_t curSize = stream_size(cur);
    if (curSize < 0 || static_cast<std::uint64_t>(curSize) < curFilePos) {
        fail(fmt::format("zds file {} holds {} bytes, less than its level 0 tiles end at ({})", curFileInd, curSize,
                         curFilePos));
    }
    if (seek_file(cur, static_cast<std::int64_t>(curFilePos), SEEK_SET) != 0 || std::ferror(cur) != 0) {
        fail("Failed to move put pointer to end of stage 1 in zds!");
    }
    logger->debug("Have {} existing level 0 files", fbFile.size());

    zdmFile = std::fopen(path.c_str(), "rb+");
    if (zdmFile == nullptr) fail(fmt::format("Failed to open zdm file {} for appending in Stage3Writer prepare", path));
    zdmPos = metadatum_record_size * set->size();
    if (seek_file(zdmFile, static_cast<std::int64_t>(zdmPos), SEEK_SET) != 0) {
        fail(fmt::format("Failed to seek to position {} in meta file {}", zdmPos, path));
    }
    level0FileInd = curFileInd;
    level0FilePos = curFilePos;
    level0ZdmPos = zdmPos;
    zdmHasher.reset();
    return set;
}

void TileNWriter::hashIndexPrefix(std::uint64_t length) {
    zdmHasher.reset();
    const std::int64_t size = stream_size(zdmFile);
    if (size < 0 || static_cast<std::uint64_t>(size) < length) {
        fail(fmt::format("Meta file {} holds {} bytes, fewer than the {} to resume from",
                         zdm_path(directory, basename, false), size, length));
    }
    if (seek_file(zdmFile, 0, SEEK_SET) != 0) {
        fail(fmt::format("Failed to seek to position {} in meta file in Stage3Writer::loadCheckpoint", 0));
    }
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    std::uint64_t left = length;
    while (left > 0) {
        const std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
        if (std::fread(buffer.data(), 1, want, zdmFile) != want) {
            fail(fmt::format("Failed to read meta file {}", zdm_path(directory, basename, false)));
        }
        zdmHasher.update(buffer.data(), want);
        left -= want;
    }
}

void TileNWriter::restartAfterLevel0() {
    if (zdmFile == nullptr || level0FileInd < 0) fail("TileNWriter::restartAfterLevel0 before prepare");
    hashIndexPrefix(level0ZdmPos);
    // The level-0 records must be the head of the index, or cutting there would lose some of them.
    std::vector<std::uint8_t> record(metadatum_record_size);
    if (seek_file(zdmFile, 0, SEEK_SET) != 0) fail("Failed to seek to position 0 in meta file");
    for (std::uint64_t at = 0; at < level0ZdmPos; at += metadatum_record_size) {
        if (std::fread(record.data(), 1, record.size(), zdmFile) != record.size()) {
            fail(fmt::format("Failed to read meta file {}", zdm_path(directory, basename, false)));
        }
        const auto r = ZelMetadatumRecord::from_bytes(record.data());
        if (r.tz != 0 || r.fz != 0) {
            fail(fmt::format("Meta file {} holds a zoom tile among its level 0 tiles at {}",
                             zdm_path(directory, basename, false), at));
        }
    }
    std::FILE* cur = fbFile.at(static_cast<std::size_t>(level0FileInd));
    if (!cut_stream_to(zdmFile, level0ZdmPos) || !cut_stream_to(cur, level0FilePos)) {
        fail(fmt::format("Failed to cut the collection files back to the end of level 0: {}", std::strerror(errno)));
    }
    try {
        remove_fragments_above(directory, basename, ".zds", static_cast<std::uint64_t>(level0FileInd));
    } catch (const std::runtime_error& e) {
        fail(e.what());
    }
    curFileInd = level0FileInd;
    curFilePos = level0FilePos;
    zdmPos = level0ZdmPos;
}

void TileNWriter::resumeAt(std::uint64_t fileIndex, std::uint64_t filePos, std::uint64_t zdmPos_,
                           const std::string& expectedHash) {
    if (zdmFile == nullptr || level0FileInd < 0) fail("TileNWriter::resumeAt before prepare");
    const auto first = static_cast<std::uint64_t>(level0FileInd);
    if (fileIndex < first || (fileIndex == first && filePos < level0FilePos) || zdmPos_ < level0ZdmPos ||
        zdmPos_ % metadatum_record_size != 0 || fileIndex > first + (std::uint64_t{1} << 20)) {
        fail(fmt::format("Checkpoint invalid: positions file {} at {}, meta at {} lie inside the level 0 tiles",
                         fileIndex, filePos, zdmPos_));
    }
    // Prove the kept records first: nothing is cut for a checkpoint that does not match.
    hashIndexPrefix(zdmPos_);
    const std::string computed = zdmHasher.hex();
    if (computed != expectedHash) {
        fail(fmt::format("Checkpoint invalid: meta hash {} does not match expected {}", computed, expectedHash));
    }

    // Fragments before the checkpoint's one only serve reads.
    std::vector<std::FILE*> handles;
    const auto give_up = [&](const std::string& text) {
        for (auto& f : handles) close_stream(f);
        fail(text);
    };
    for (std::uint64_t n = first; n < fileIndex; ++n) {
        const std::string p = fragmentPath(n, false);
        std::FILE* f = std::fopen(p.c_str(), "rb");
        if (f == nullptr) {
            give_up(fmt::format("Failed to touch zds file {} {}. It was opened because the previous file got too big",
                                n, p));
        }
        handles.push_back(f);
    }
    const std::string curPath = fragmentPath(fileIndex, false);
    std::FILE* cur = std::fopen(curPath.c_str(), "rb+");
    if (cur == nullptr)
        give_up(fmt::format("Failed to open zds file {} for read/write during loadCheckpoint", curPath));
    handles.push_back(cur);
    const std::int64_t curSize = stream_size(cur);
    if (curSize < 0 || static_cast<std::uint64_t>(curSize) < filePos) {
        give_up(fmt::format("Checkpoint invalid: {} is too small to have offset {}", curPath, filePos));
    }
    close_stream(fbFile[first]);
    fbFile.resize(first);
    fbFile.insert(fbFile.end(), handles.begin(), handles.end());

    // Nothing written after the checkpoint survives: the tiles of the interrupted pile are made again.
    if (!cut_stream_to(zdmFile, zdmPos_) || !cut_stream_to(cur, filePos)) {
        fail(fmt::format("Failed to cut the collection files back to the checkpoint: {}", std::strerror(errno)));
    }
    try {
        remove_fragments_above(directory, basename, ".zds", fileIndex);
    } catch (const std::runtime_error& e) {
        fail(e.what());
    }
    curFileInd = static_cast<std::int64_t>(fileIndex);
    curFilePos = filePos;
    zdmPos = zdmPos_;
}

void TileNWriter::sync() {
    if (zdmFile == nullptr || curFileInd < 0 || fbFile.size() != static_cast<std::size_t>(curFileInd) + 1) {
        fail("TileNWriter::sync before prepare");
    }
    const std::string data = fragmentPath(static_cast<std::uint64_t>(curFileInd), false);
    const std::string index = zdm_path(directory, basename, false);
    if (!sync_stream(fbFile.back(), data)) fail(fmt::format("Failed to flush {}: {}", data, std::strerror(errno)));
    if (!sync_stream(zdmFile, index)) fail(fmt::format("Failed to flush {}: {}", index, std::strerror(errno)));
    if (!sync_directory(directory)) fail(fmt::format("Failed to flush {}: {}", directory, std::strerror(errno)));
}

std::string TileNWriter::zdmHashHex() {
    lastDigest = zdmHasher.digest();
    return digest32_to_hex(lastDigest);
}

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

ZelMetadatumPtr TileNWriter::appendChunk(const std::vector<std::uint8_t>& chunk, const Digest32& digest,
                                         std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz) {
    if (zdmFile == nullptr || curFileInd < 0 || fbFile.size() != static_cast<std::size_t>(curFileInd) + 1) {
        fail("TileNWriter::saveChunkToDisk before prepare");
    }
    std::FILE* cur = fbFile.back();
    // Reads share the handle and move it: always reposition before writing.
    if (seek_file(cur, static_cast<std::int64_t>(curFilePos), SEEK_SET) != 0 || std::ferror(cur) != 0) {
        fail(fmt::format("Failed to seek to position {} in file {} in Stage3Writer::saveChunkToDisk", curFilePos,
                         curFileInd));
    }
    std::int64_t pos = tell_file(cur);
    if (pos < 0 || static_cast<std::uint64_t>(pos) != curFilePos) {
        fail(
            fmt::format("Failed to tell in Stage3Writer::saveChunkToDisk prior to checking max zds file size! "
                        "File {} pos {} vs {}",
                        curFileInd, pos, curFilePos));
    }
    const std::uint64_t size = chunk.size();
    if (static_cast<std::uint64_t>(pos) + size > fragmentLimit) {
        logger->debug("File {} is full ({} vs {})", curFileInd, pos, fragmentLimit + 1);
        const std::string fullPath = fragmentPath(static_cast<std::uint64_t>(curFileInd), false);
        // Later checkpoints name only the new fragment: this one must be on the disk by then.
        if (!sync_stream(cur, fullPath)) fail(fmt::format("Failed to flush {}: {}", fullPath, std::strerror(errno)));
        if (std::fclose(cur) != 0) {
            fbFile.back() = nullptr;
            fail(fmt::format("Failed to close zds file {} after it grew to the max size", curFileInd));
        }
        fbFile.back() = std::fopen(fullPath.c_str(), "rb");
        if (fbFile.back() == nullptr) {
            fail(fmt::format("Failed to open zds file {}. It was closed due to excess size, then re-opened for reading",
                             curFileInd));
        }
        curFilePos = 0;
        ++curFileInd;
        const std::string nextPath = fragmentPath(static_cast<std::uint64_t>(curFileInd), true);
        cur = std::fopen(nextPath.c_str(), "wb+");
        if (cur == nullptr) {
            fail(fmt::format("Failed to touch zds file {} {}. It was opened because the previous file got too big",
                             curFileInd, nextPath));
        }
        if (fbFile.size() != static_cast<std::size_t>(curFileInd)) {
            std::fclose(cur);
            fail(fmt::format(
                "Unexpected condition in Stage3Writer::saveChunkToDisk! fbFile.size() != curFileInd. {} vs {}",
                fbFile.size(), curFileInd));
        }
        fbFile.push_back(cur);
        pos = tell_file(cur);
        if (pos != 0) {
            fail(fmt::format(
                "Failed to tell in Stage3Writer::saveChunkToDisk prior to writing to new file! File {} pos {} vs {}",
                curFileInd, pos, curFilePos));
        }
    }
    if (log_enabled(*logger, spdlog::level::trace)) {
        logger->trace("saveTileToDisk writing tile {} {} {} {} to file {} at {}", ti, fi, tz, fz, curFileInd, pos);
    }
    if (std::fwrite(chunk.data(), 1, chunk.size(), cur) != chunk.size() || std::fflush(cur) != 0 ||
        std::ferror(cur) != 0) {
        fail(fmt::format("Stage3Writer::saveChunkToDisk failed to write to zds file {}: {}", curFileInd,
                         std::strerror(errno)));
    }
    const auto start = static_cast<std::uint64_t>(pos);
    curFilePos += size;
    const std::int64_t after = tell_file(cur);
    if (after < 0 || static_cast<std::uint64_t>(after) != curFilePos) {
        fail(fmt::format("Stage3Writer::saveChunkToDisk failed to ftell after fwrite! {} vs {}", curFilePos, after));
    }
    lastDigest = digest;
    auto rec = std::make_shared<ZelMetadatum>(ti, fi, tz, fz, start, size, static_cast<std::uint64_t>(curFileInd),
                                              lastDigest.data());
    std::uint8_t bytes[metadatum_record_size];
    rec->toRecord().to_bytes(bytes);
    if (seek_file(zdmFile, static_cast<std::int64_t>(zdmPos), SEEK_SET) != 0 ||
        std::fwrite(bytes, 1, sizeof(bytes), zdmFile) != sizeof(bytes) || std::fflush(zdmFile) != 0 ||
        std::ferror(zdmFile) != 0) {
        fail(fmt::format("Stage3Writer::saveChunkToDisk failed to write to meta file: {}", std::strerror(errno)));
    }
    zdmHasher.update(bytes, sizeof(bytes));
    zdmPos += sizeof(bytes);
    return rec;
}

void TileNWriter::readChunkUnverified(const ZelMetadatumPtr& record, std::vector<std::uint8_t>& out) {
    if (record->file >= fbFile.size() || fbFile[record->file] == nullptr) {
        fail(fmt::format("Stage3Writer::getZDSDataFromFile requesting from file ({}) beyond what's available ({})",
                         record->file, fbFile.size()));
    }
    std::FILE* f = fbFile[record->file];
    // The size is checked against the file before anything is allocated for it.
    const std::int64_t length = stream_size(f);
    if (length < 0 || record->startBytes > static_cast<std::uint64_t>(length) ||
        record->sizeBytes > static_cast<std::uint64_t>(length) - record->startBytes) {
        fail(
            fmt::format("Stage3Writer::getZDSDataFromFile encountered bad state when trying to read chunk: "
                        "{} lies beyond the {} bytes of file {}",
                        record->toString(), length, record->file));
    }
    if (seek_file(f, static_cast<std::int64_t>(record->startBytes), SEEK_SET) != 0) {
        fail("Stage3Writer::getZDSDataFromFile encountered bad state when trying to seek to chunk: status");
    }
    if (std::ferror(f) != 0) {
        fail("Stage3Writer::getZDSDataFromFile encountered bad state when trying to seek to chunk: ferror");
    }
    out.assign(static_cast<std::size_t>(record->sizeBytes), 0);
    if (log_enabled(*logger, spdlog::level::trace)) logger->trace("Attempting to read {}", record->toString());
    const std::size_t got = std::fread(out.data(), 1, out.size(), f);
    if (got != out.size()) {
        logger->debug("Failed to read {} bytes from file {} at {}. Only read {} bytes. Was attempting to read {}.",
                      record->sizeBytes, record->file, record->startBytes, got, record->toString());
        fail(
            "Stage3Writer::getZDSDataFromFile encountered bad state when trying to read chunk: wrong number of bytes "
            "read");
    }
}

void TileNWriter::verifyChunk(const ZelMetadatumPtr& record, const std::vector<std::uint8_t>& bytes) const {
    Digest32 digest;
    blake3_hash(bytes.data(), bytes.size(), digest);
    if (hashes_differ(digest, record->hash)) {
        logger->debug("getZDSDataFromFile failed to verify {}", record->toString());
        fail("Stage3Writer::getZDSDataFromFile failed to verify chunk.");
    }
}

const std::vector<std::uint8_t>& TileNWriter::readChunkBytes(const ZelMetadatumPtr& record) {
    readChunkUnverified(record, readBuffer);
    blake3_hash(readBuffer.data(), readBuffer.size(), lastDigest);
    if (hashes_differ(lastDigest, record->hash)) {
        logger->debug("getZDSDataFromFile failed to verify {}", record->toString());
        fail("Stage3Writer::getZDSDataFromFile failed to verify chunk.");
    }
    return readBuffer;
}

const fb::chunk::TileChunk* TileNWriter::getZDSDataFromFile(const ZelMetadatumPtr& record) {
    const auto& bytes = readChunkBytes(record);
    if (bytes.size() < sizeof(flatbuffers::uoffset_t)) fail("Stage3Writer::getZDSDataFromFile failed to verify chunk.");
    return flatbuffers::GetRoot<fb::chunk::TileChunk>(bytes.data());
}

}  // namespace zelvane

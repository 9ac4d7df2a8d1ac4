/*
 * Appends binary chunks to numbered data files and fixed-size records to one index file, keeping a
 * running hash of the index. The constructor creates missing files and keeps existing ones; what
 * happens to old contents is settled at first use. loadCheckpoint verifies both files and cuts
 * them back to saved positions, while ensureStarted empties them when no checkpoint came first.
 * From then on dataPos_ and indexPos_ mark the last good end of each file, and a failed write cuts
 * back to them. A checkpoint must be loaded before the first append or position query.
 */
#include "level_0/fragment_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "data/durable_file.hpp"
#include "data/utilities.hpp"

#include "config/logger_registry.hpp"
#include "data/file_naming.hpp"
#include "data/zel_metadatum.hpp"

namespace fs = std::filesystem;

namespace zelvane {

namespace {

// Gives the size the operating system sees, or -1 when fstat fails. Bytes still in the stdio
// buffer are not counted, so a caller that has written must flush first.
std::int64_t stream_size(std::FILE* f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool cut_to(std::FILE* f, std::uint64_t size) { return cut_stream_to(f, size); }

}  // namespace

bool cut_stream_to(std::FILE* f, std::uint64_t size) {
    // The flush comes first so that buffered bytes are not written after the cut. The seek comes
    // last because ftruncate leaves the file offset alone: writing on from an offset beyond the
    // new end would leave a gap of zeros.
    return std::fflush(f) == 0 && ftruncate(fileno(f), static_cast<off_t>(size)) == 0 &&
           fseeko(f, static_cast<off_t>(size), SEEK_SET) == 0;
}

void remove_fragments_above(const std::string& directory, const std::string& basename, const std::string& suffix,
                            std::uint64_t index) {
    const fs::path dir(directory);
    const std::string prefix = basename + "-";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const char* b = name.data() + prefix.size();
        const char* e = name.data() + name.size() - suffix.size();
        std::uint64_t n = 0;
        const auto [p, err] = std::from_chars(b, e, n);
        // The whole middle part has to be one number that fits 64 bits. For basename a, suffix
        // .zds and index 2, a-3.zds is removed, a-2.zds stays, and a-b-3.zds stays because parsing
        // stops at b.
        if (err != std::errc() || p != e || n <= index) continue;
        std::error_code rm;
        fs::remove(entry.path(), rm);
        if (rm) {
            throw std::runtime_error(
                fmt::format("Failed to remove stale fragment {}: {}", entry.path().string(), rm.message()));
        }
    }
    // A directory that cannot be opened gives an empty loop with ec set, so that failure is
    // reported here.
    if (ec) throw std::runtime_error(fmt::format("Failed to list {}: {}", dir.string(), ec.message()));
}

FragmentStore::FragmentStore(Kind kind, const std::string& owner, const std::string& directory,
                             std::uint64_t firstFileIndex, const std::string& basename,
                             std::shared_ptr<spdlog::logger> logger, std::uint64_t fragmentLimit, bool fragmented)
    : kind_(kind),
      fragmented_(fragmented),
      owner_(owner),
      directory_(directory),
      basename_(basename),
      logger_(std::move(logger)),
      limit_(fragmentLimit),
      firstIndex_(firstFileIndex),
      fileIndex_(firstFileIndex) {
    check_collection_basename(basename_);
    fs::create_directories(directory_);
    dataPath_ = makeDataPath(fileIndex_, true);
    // Append mode creates a missing file but keeps the bytes of an existing one, which
    // loadCheckpoint may still need.
    data_ = FileHandle::open(dataPath_, "ab");
    if (!data_) {
        throw std::runtime_error(fmt::format("Failed to open zds file {} in {} constructor", fileIndex_, owner_));
    }
    indexPath_ = makeIndexPath(true);
    index_ = FileHandle::open(indexPath_, "ab");
    if (!index_) {
        data_.close();
        throw std::runtime_error(fmt::format("Failed to open meta file in {} constructor", owner_));
    }
}

FragmentStore::~FragmentStore() = default;

std::string FragmentStore::makeDataPath(std::uint64_t index, bool createDirs) const {
    if (kind_ == Kind::spectrogram) {
        return createDirs ? zds_path_create_dirs(directory_, basename_, index, fragmented_)
                          : zds_path(directory_, basename_, index, fragmented_);
    }
    return createDirs ? iqs_path_create_dirs(directory_, basename_, index, fragmented_)
                      : iqs_path(directory_, basename_, index, fragmented_);
}

std::string FragmentStore::makeIndexPath(bool createDirs) const {
    if (kind_ == Kind::spectrogram) {
        return createDirs ? zdm_path_create_dirs(directory_, basename_, fragmented_)
                          : zdm_path(directory_, basename_, fragmented_);
    }
    return createDirs ? iqm_path_create_dirs(directory_, basename_, fragmented_)
                      : iqm_path(directory_, basename_, fragmented_);
}

// Logs and throws, so it does not return. Callers depend on that and have no return of their own
// after it.
void FragmentStore::fail(const std::string& text) const {
    logger_->error(text);
    throw std::runtime_error(text);
}

void FragmentStore::removeFragmentsAbove(std::uint64_t index) {
    try {
        remove_fragments_above(fs::path(dataPath_).parent_path().string(), basename_,
                               kind_ == Kind::spectrogram ? ".zds" : ".iqs", index);
    } catch (const std::runtime_error& e) {
        fail(e.what());
    }
}

// Begins a run that loaded no checkpoint. Calls after the first, or after loadCheckpoint, return
// at once, so data already written is not emptied.
void FragmentStore::ensureStarted() {
    if (started_) return;
    started_ = true;
    // A run without a checkpoint owns every file of this collection from its first fragment on.
    if (!cut_to(data_.get(), 0) || !cut_to(index_.get(), 0)) {
        fail(fmt::format("Failed to empty {} and {}: {}", dataPath_, indexPath_, std::strerror(errno)));
    }
    removeFragmentsAbove(fileIndex_);
    dataPos_ = 0;
    indexPos_ = 0;
    indexHasher_.reset();
}

// Resumes in the order check, then cut: names, data length, index hash and record boundary are
// verified before either file is shortened, so a checkpoint that does not fit leaves their
// contents as they were. Each failure throws through fail.
void FragmentStore::loadCheckpoint(const std::string& indexName, const std::string& dataName, std::uint64_t indexPos,
                                   std::uint64_t dataPos, std::uint64_t fileIndex, const std::string& indexHash) {
    const bool iq = kind_ == Kind::iq;
    logger_->info(iq ? "Loading checkpoint for IQTileWriter" : "Loading checkpoint");
    started_ = true;
    fileIndex_ = fileIndex;
    dataPath_ = makeDataPath(fileIndex_, false);
    // Just the last path component is compared, so a checkpoint still loads after its directory
    // has been moved.
    if (fs::path(dataPath_).filename() != fs::path(dataName).filename()) {
        fail(fmt::format("Checkpoint file has zds file {} but expected {}", escape_text(dataName),
                         escape_text(dataPath_)));
    }
    data_.close();
    // This mode neither creates nor empties the file, so a missing fragment is an error, and
    // writes go to the seek position instead of the end.
    data_ = FileHandle::open(dataPath_, "rb+");
    if (!data_) {
        fail(fmt::format("Failed to open zds file {} in {} constructor", fileIndex_, owner_));
    }
    const std::int64_t dataSize = stream_size(data_.get());
    // Seeking past the end would succeed and the later cut would then lengthen the file with
    // zeros, so the position is compared with the real size. A position equal to the size is
    // accepted.
    if (dataSize < 0 || dataPos > static_cast<std::uint64_t>(dataSize) ||
        fseeko(data_.get(), static_cast<off_t>(dataPos), SEEK_SET) != 0) {
        fail(fmt::format("Failed to seek to position {} in zds file {}", dataPos, dataPath_));
    }

    indexPath_ = makeIndexPath(false);
    if (fs::path(indexPath_).filename() != fs::path(indexName).filename()) {
        fail(fmt::format("Checkpoint file has meta file {} but expected {}", escape_text(indexName),
                         escape_text(indexPath_)));
    }
    index_.close();
    index_ = FileHandle::open(indexPath_, "rb+");
    if (!index_) fail(fmt::format("Failed to open meta file in {} constructor", owner_));

    // The hash of the first indexPos bytes, read in pieces. A file shorter than that cannot match
    // (it is reported with the hash of what it holds), and a damaged position makes no allocation.
    indexHasher_.reset();
    const std::int64_t indexSize = stream_size(index_.get());
    const bool shortFile = indexSize < 0 || indexPos > static_cast<std::uint64_t>(indexSize);
    std::vector<std::uint8_t> buffer(1 << 20);
    std::uint64_t left = shortFile ? static_cast<std::uint64_t>(std::max<std::int64_t>(indexSize, 0)) : indexPos;
    while (left > 0) {
        const std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
        if (std::fread(buffer.data(), 1, want, index_.get()) != want) {
            fail(fmt::format("Failed to read meta file {}", indexPath_));
        }
        indexHasher_.update(buffer.data(), want);
        left -= want;
    }
    const std::string computed = indexHasher_.hex();
    // The hasher now holds exactly the bytes that are kept, so appendRecord can carry on from it
    // without rereading the file.
    if (shortFile || computed != indexHash) {
        fail(fmt::format("Checkpoint file has meta file {} with {} hash {} but expected {}", indexPath_,
                         iq ? "iqm" : "zdm", computed, indexHash));
    }
    // The end must fall between two records. The seek is also needed because an update stream may
    // not go from reading to writing without one.
    if (indexPos % metadatum_record_size != 0 || fseeko(index_.get(), static_cast<off_t>(indexPos), SEEK_SET) != 0) {
        fail(fmt::format("Failed to seek to position {} in meta file {}", indexPos, indexPath_));
    }

    // What was written after the checkpoint must not survive the resume.
    if (!cut_to(data_.get(), dataPos) || !cut_to(index_.get(), indexPos)) {
        fail(fmt::format("Failed to cut {} and {} back to the checkpoint: {}", dataPath_, indexPath_,
                         std::strerror(errno)));
    }
    removeFragmentsAbove(fileIndex_);
    dataPos_ = dataPos;
    indexPos_ = indexPos;
}

// Writes one chunk whole and returns the fragment and offset where it begins. A chunk is not
// split: with a limit of 100 and 60 bytes used, 40 more bytes stay in this fragment, while 41 go
// to offset 0 of the next.
FragmentStore::Placement FragmentStore::appendChunk(const std::vector<std::uint8_t>& chunk) {
    ensureStarted();
    const std::uint64_t len = chunk.size();
    if (dataPos_ + len > limit_) {
        logger_->info("{} file {} grew to the max size", kind_ == Kind::spectrogram ? "zds" : "iqs", fileIndex_);
        // A later checkpoint names only the new fragment; this one must be on the disk by then.
        if (!sync_stream(data_.get(), dataPath_))
            fail(fmt::format("Failed to flush {}: {}", dataPath_, std::strerror(errno)));
        data_.close();
        ++fileIndex_;
        dataPath_ = makeDataPath(fileIndex_, true);
        // This mode empties a file left under the same name, which matches dataPos_ starting again
        // at 0.
        data_ = FileHandle::open(dataPath_, "wb");
        if (!data_) {
            fail(rollOverText_.empty()
                     ? fmt::format("Faied to open zds file {} in {} after previous grew to the max size", fileIndex_,
                                   owner_)
                     : fmt::format(fmt::runtime(rollOverText_), fileIndex_));
        }
        dataPos_ = 0;
    }
    if (log_enabled(*logger_, spdlog::level::trace)) {
        logger_->trace("Writing {} bytes to zds file {} at position {}", len, fileIndex_, dataPos_);
    }
    if (std::fwrite(chunk.data(), 1, chunk.size(), data_.get()) != chunk.size() || std::fflush(data_.get()) != 0) {
        // errno is saved first because the cut below can change it.
        const int e = errno;
        // Put the fragment back to its last good end, so the next writer finds no torn chunk.
        cut_to(data_.get(), dataPos_);
        fail(fmt::format("Failed to write {} bytes to zds file {}: {}", len, dataPath_, std::strerror(e)));
    }
    const Placement at{fileIndex_, dataPos_};
    dataPos_ += len;
    return at;
}

// Reads metadatum_record_size bytes from record. Hash and position move on after the flush
// succeeded, so a failed record is in neither.
void FragmentStore::appendRecord(const std::uint8_t* record) {
    ensureStarted();
    if (std::fwrite(record, 1, metadatum_record_size, index_.get()) != metadatum_record_size ||
        std::fflush(index_.get()) != 0) {
        const int e = errno;
        cut_to(index_.get(), indexPos_);
        fail(fmt::format("Failed to write a record to meta file {}: {}", indexPath_, std::strerror(e)));
    }
    indexHasher_.update(record, metadatum_record_size);
    indexPos_ += metadatum_record_size;
    // The running hash covers the file exactly when the file ends where the records end.
    const std::int64_t size = stream_size(index_.get());
    if (size != static_cast<std::int64_t>(indexPos_)) {
        fail(fmt::format("Meta file {} has {} bytes but expected {}", indexPath_, size, indexPos_));
    }
}

// Brings the data, then the index, then the directory to the disk. The directory has its own step
// because a new file's name is stored there, not in the file.
void FragmentStore::sync() {
    ensureStarted();
    for (const auto& [f, path] : {std::pair{data_.get(), dataPath_}, std::pair{index_.get(), indexPath_}}) {
        if (!sync_stream(f, path)) fail(fmt::format("Failed to flush {}: {}", path, std::strerror(errno)));
    }
    const std::string dir = fs::path(dataPath_).parent_path().string();
    if (!sync_directory(dir)) fail(fmt::format("Failed to flush {}: {}", dir, std::strerror(errno)));
}

// Settles the start first, since a checkpoint could still replace the index until then. This means
// that the query itself empties the files when no checkpoint was loaded; the positions and the
// hash below behave the same way.
std::uint64_t FragmentStore::fileIndex() {
    ensureStarted();
    return fileIndex_;
}

std::int64_t FragmentStore::dataPosition() {
    ensureStarted();
    return static_cast<std::int64_t>(dataPos_);
}

std::int64_t FragmentStore::indexPosition() {
    ensureStarted();
    return static_cast<std::int64_t>(indexPos_);
}

std::string FragmentStore::dataPath() { return dataPath_; }
std::string FragmentStore::indexPath() { return indexPath_; }

std::string FragmentStore::indexHash() {
    ensureStarted();
    return indexHasher_.hex();
}

}  // namespace zelvane

/*
 * Stores a collection as numbered data fragments that hold chunks, plus one index file of
 * fixed-size records with a running hash over it. The constructor opens the files without emptying
 * them; then one of continueAfter, continueAt or loadCheckpoint positions them for a resume, or
 * the first other use starts afresh and empties them. After that chunks and records are appended,
 * and sync is called before a checkpoint relies on them. The tracked positions, the hash and the
 * real file ends have to agree, so a failed write is cut back before the error is thrown. Chunks
 * are read back through separate cached handles.
 */
#include "tile_store/fragment_store.hpp"

#include <fcntl.h>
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

// Sees only bytes that have left the stdio buffer, so flush before relying on it after a write. A
// failure gives -1, which callers must test before converting to unsigned.
std::int64_t stream_size(std::FILE* f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool cut_to(std::FILE* f, std::uint64_t size) { return cut_stream_to(f, size); }

}  // namespace

// The flush comes first, since bytes still buffered would otherwise land in the file after the
// cut. Truncation does not move the stream position, hence the seek: a write from the old position
// would leave a gap of zeros. A size beyond the end would lengthen the file with zeros, so callers
// compare it with the real size first.
bool cut_stream_to(std::FILE* f, std::uint64_t size) {
    return std::fflush(f) == 0 && ftruncate(fileno(f), static_cast<off_t>(size)) == 0 &&
           fseeko(f, static_cast<off_t>(size), SEEK_SET) == 0;
}

// Works from file names alone. With basename "a", suffix ".zds" and index 2, "a-3.zds" is removed,
// while "a-2.zds", "a.zds" and "a-b-3.zds" stay.
void remove_fragments_above(const std::string& directory, const std::string& basename, const std::string& suffix,
                            std::uint64_t index) {
    const fs::path dir(directory);
    const std::string prefix = basename + "-";
    std::error_code ec;
    // With an error code given, a directory that cannot be opened yields an empty loop instead of
    // an exception; the code is looked at after the loop.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // Requires at least one character between prefix and suffix, which also keeps the offsets
        // below from overlapping or wrapping.
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const char* b = name.data() + prefix.size();
        const char* e = name.data() + name.size() - suffix.size();
        std::uint64_t n = 0;
        const auto [p, err] = std::from_chars(b, e, n);
        // The number must fill the whole middle part. Text after the digits, or a value too large
        // for 64 bits, means the file is not taken for a fragment and is left alone.
        if (err != std::errc() || p != e || n <= index) continue;
        std::error_code rm;
        // A file that is already gone counts as no error here, so only a real failure to remove it
        // stops the run.
        fs::remove(entry.path(), rm);
        if (rm) {
            throw std::runtime_error(
                fmt::format("Failed to remove stale fragment {}: {}", entry.path().string(), rm.message()));
        }
    }
    if (ec) throw std::runtime_error(fmt::format("Failed to list {}: {}", dir.string(), ec.message()));
}

// Opens both files at once, so an unusable path shows up before any work is done.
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
    // Append mode creates a missing file but keeps the contents of an existing one, which a later
    // resume may need. It allows no reading, so resuming has to open the files again.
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

// Does not call sync, so a caller that needs the data on the disk must do so before the store
// goes.
FragmentStore::~FragmentStore() = default;

// Pass true only where a file is about to be made; lookups and comparisons of names pass false and
// create no directories.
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

// Never returns. Callers rely on that: the lines after a failed check go on to use the handle or
// size that was checked.
void FragmentStore::fail(const std::string& text) const {
    logger_->error(text);
    throw std::runtime_error(text);
}

void FragmentStore::removeFragmentsAbove(std::uint64_t index) {
    // Turns the helper's errors into logged ones. Filesystem exceptions derive from runtime_error,
    // so a failure while stepping through the directory is logged too.
    try {
        remove_fragments_above(fs::path(dataPath_).parent_path().string(), basename_,
                               kind_ == Kind::spectrogram ? ".zds" : ".iqs", index);
    } catch (const std::runtime_error& e) {
        fail(e.what());
    }
}

// Makes the choice between a fresh start and a resume at the first use. The resuming methods set
// started_, so the emptying below does not touch what they kept.
void FragmentStore::ensureStarted() {
    if (started_) return;
    // Guards stores that are meant to be resumed: without it an early append or a mere query would
    // empty the files.
    if (mustPosition_) fail(fmt::format("{} used its files before they were positioned", owner_));
    started_ = true;
    // A run without a checkpoint owns every file of this collection from its first fragment on.
    if (!cut_to(data_.get(), 0) || !cut_to(index_.get(), 0)) {
        fail(fmt::format("Failed to empty {} and {}: {}", dataPath_, indexPath_, std::strerror(errno)));
    }
    removeFragmentsAbove(fileIndex_);
    dataPos_ = 0;
    indexPos_ = 0;
    // The hash of an empty index, to match the position of 0.
    indexHasher_.reset();
}

// Mode "rb+" needs an existing file and does not empty it, allows the index to be read for
// hashing, and lets writes start where the stream is sought to; append mode would ignore the seek.
// Both streams are left at 0, so cutBackTo must follow before anything is written.
void FragmentStore::reopenAt(std::uint64_t fileIndex) {
    fileIndex_ = fileIndex;
    dataPath_ = makeDataPath(fileIndex_, false);
    data_.close();
    data_ = FileHandle::open(dataPath_, "rb+");
    if (!data_) fail(fmt::format("Failed to open zds file {} in {} constructor", fileIndex_, owner_));
    indexPath_ = makeIndexPath(false);
    index_.close();
    index_ = FileHandle::open(indexPath_, "rb+");
    if (!index_) fail(fmt::format("Failed to open meta file in {} constructor", owner_));
}

// Leaves indexHasher_ covering exactly the bytes read, ready for appendRecord to go on from.
// Returns whether the file is long enough. The optional check gets each record with its byte
// offset, so three records are passed at 0, 1 and 2 times the record size; a partial record at the
// end is hashed but not passed.
bool FragmentStore::hashIndexPrefix(std::uint64_t length,
                                    const std::function<void(const std::uint8_t*, std::uint64_t)>& check) {
    // Read in pieces of whole records. A file shorter than the length cannot match (its hash is
    // that of what it holds), and a damaged length makes no allocation.
    indexHasher_.reset();
    const std::int64_t size = stream_size(index_.get());
    // The sign is tested first, because -1 converted to unsigned would make any length seem to
    // fit.
    const bool whole = size >= 0 && length <= static_cast<std::uint64_t>(size);
    if (fseeko(index_.get(), 0, SEEK_SET) != 0) fail(fmt::format("Failed to read meta file {}", indexPath_));
    std::vector<std::uint8_t> buffer(metadatum_record_size * 11916);  // about 1 MiB
    std::uint64_t left = whole ? length : static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
    std::uint64_t at = 0;
    while (left > 0) {
        const std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
        if (std::fread(buffer.data(), 1, want, index_.get()) != want) {
            fail(fmt::format("Failed to read meta file {}", indexPath_));
        }
        indexHasher_.update(buffer.data(), want);
        if (check) {
            for (std::size_t r = 0; r + metadatum_record_size <= want; r += metadatum_record_size) {
                check(buffer.data() + r, at + r);
            }
        }
        at += want;
        left -= want;
    }
    return whole;
}

// The point of no return in a resume: everything behind the two positions is lost. Callers must
// first have reopened the files, checked both lengths and hashed the index up to indexPos, since
// the hash is not touched here.
void FragmentStore::cutBackTo(std::uint64_t dataPos, std::uint64_t indexPos, const char* what) {
    if (!cut_to(data_.get(), dataPos) || !cut_to(index_.get(), indexPos)) {
        fail(fmt::format("Failed to cut {} and {} back to {}: {}", dataPath_, indexPath_, what, std::strerror(errno)));
    }
    // Handles of fragments that go (or are made anew) would read what is no longer there.
    readers_.clear();
    removeFragmentsAbove(fileIndex_);
    dataPos_ = dataPos;
    indexPos_ = indexPos;
    started_ = true;
}

// Resumes from positions alone, with no stored hash to compare. The caller can inspect every kept
// record through check, and an exception from it leaves the files uncut.
void FragmentStore::continueAfter(std::uint64_t fileIndex, std::uint64_t dataPos, std::uint64_t indexPos,
                                  const std::function<void(const std::uint8_t*, std::uint64_t)>& check) {
    reopenAt(fileIndex);
    const std::int64_t dataSize = stream_size(data_.get());
    if (dataSize < 0 || dataPos > static_cast<std::uint64_t>(dataSize)) {
        fail(fmt::format("zds file {} holds {} bytes, fewer than the {} to continue after", dataPath_, dataSize,
                         dataPos));
    }
    // The remainder is tested first, so a position inside a record is refused without reading the
    // index.
    if (indexPos % metadatum_record_size != 0 || !hashIndexPrefix(indexPos, check)) {
        fail(fmt::format("Meta file {} holds {} bytes, fewer than the {} to continue after", indexPath_,
                         stream_size(index_.get()), indexPos));
    }
    cutBackTo(dataPos, indexPos, "the tiles they continue after");
}

// A hash mismatch is an answer, not an error: it returns false with the files as they were and
// started_ unchanged, so the caller may still try another position. The hash found is given in
// computed either way. A data file that is too short still throws.
bool FragmentStore::continueAt(std::uint64_t fileIndex, std::uint64_t dataPos, std::uint64_t indexPos,
                               const std::string& expectedHash, std::string& computed) {
    // Prove the kept records first: nothing is cut for a checkpoint that does not match.
    FileHandle index = FileHandle::open(makeIndexPath(false), "rb");
    if (!index) fail(fmt::format("Failed to open meta file in {} constructor", owner_));
    // hashIndexPrefix reads through index_, and the constructor's append handle cannot read. The
    // read-only handle is lent for the call and then swapped back.
    std::swap(index, index_);
    const bool whole = hashIndexPrefix(indexPos, {});
    std::swap(index, index_);
    computed = indexHasher_.hex();
    if (!whole || computed != expectedHash || indexPos % metadatum_record_size != 0) {
        indexHasher_.reset();
        return false;
    }
    reopenAt(fileIndex);
    const std::int64_t dataSize = stream_size(data_.get());
    if (dataSize < 0 || dataPos > static_cast<std::uint64_t>(dataSize)) {
        fail(fmt::format("Checkpoint invalid: {} is too small to have offset {}", dataPath_, dataPos));
    }
    cutBackTo(dataPos, indexPos, "the checkpoint");
    return true;
}

// Opens a fragment at its first read and keeps the handle in the slot of its number; a failed open
// leaves the slot empty and is tried again next time. The pointer goes into a vector, so it is
// valid only until the cache next grows or is cleared.
FileHandle* FragmentStore::reader(std::uint64_t file) {
    // Also bounds the resize below, so a damaged file number cannot ask for a huge cache.
    if (file > fileIndex_) return nullptr;
    if (readers_.size() <= file) readers_.resize(static_cast<std::size_t>(file) + 1);
    FileHandle& h = readers_[static_cast<std::size_t>(file)];
    if (!h) h = FileHandle::open(makeDataPath(file, false), "rb");
    return h ? &h : nullptr;
}

FragmentStore::ChunkRead FragmentStore::readChunk(std::uint64_t file, std::uint64_t start, std::uint64_t size,
                                                  std::vector<std::uint8_t>& out) {
    FileHandle* h = reader(file);
    if (h == nullptr) return ChunkRead::no_fragment;
    // The size is checked against the file before anything is allocated for it.
    const std::int64_t length = stream_size(h->get());
    // Subtracts instead of adding, because start + size could wrap. With a length of 100 and a
    // start of 90, a size of 10 passes and 20 is out of range.
    if (length < 0 || start > static_cast<std::uint64_t>(length) || size > static_cast<std::uint64_t>(length) - start) {
        return ChunkRead::out_of_range;
    }
    out.resize(static_cast<std::size_t>(size));
    // Positioned reads: the handle keeps no position that another read could have moved.
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fileno(h->get()), out.data() + got, out.size() - got,
                                  static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended early. The output then has its full size but is only partly
        // filled, so it must not be used.
        if (n <= 0) return ChunkRead::short_read;
        got += static_cast<std::size_t>(n);
    }
    return ChunkRead::ok;
}

FragmentStore::ChunkRead FragmentStore::readCheckedChunk(std::uint64_t file, std::uint64_t start, std::uint64_t size,
                                                         const std::uint8_t* hash, std::vector<std::uint8_t>& out) {
    const ChunkRead r = readChunk(file, start, size, out);
    if (r != ChunkRead::ok) return r;
    // On a mismatch the output still holds the bytes read; the result alone tells whether they are
    // good.
    return chunk_matches(out, hash) ? ChunkRead::ok : ChunkRead::hash_mismatch;
}

// Stricter than continueAt: anything that disagrees with the checkpoint throws, and the cut comes
// only after all checks have passed.
void FragmentStore::loadCheckpoint(const std::string& indexName, const std::string& dataName, std::uint64_t indexPos,
                                   std::uint64_t dataPos, std::uint64_t fileIndex, const std::string& indexHash) {
    const bool iq = kind_ == Kind::iq;
    logger_->info(iq ? "Loading checkpoint for IQTileWriter" : "Loading checkpoint");
    // Set before the checks, so that after a failed load a later call cannot take this for a fresh
    // run and empty the files.
    started_ = true;
    // Only the file names are compared, so a collection moved to another directory can still be
    // resumed.
    if (fs::path(makeDataPath(fileIndex, false)).filename() != fs::path(dataName).filename()) {
        fail(fmt::format("Checkpoint file has zds file {} but expected {}", escape_text(dataName),
                         escape_text(makeDataPath(fileIndex, false))));
    }
    if (fs::path(makeIndexPath(false)).filename() != fs::path(indexName).filename()) {
        fail(fmt::format("Checkpoint file has meta file {} but expected {}", escape_text(indexName),
                         escape_text(makeIndexPath(false))));
    }
    reopenAt(fileIndex);
    const std::int64_t dataSize = stream_size(data_.get());
    if (dataSize < 0 || dataPos > static_cast<std::uint64_t>(dataSize)) {
        fail(fmt::format("Failed to seek to position {} in zds file {}", dataPos, dataPath_));
    }
    const bool whole = hashIndexPrefix(indexPos, {});
    const std::string computed = indexHasher_.hex();
    if (!whole || computed != indexHash) {
        fail(fmt::format("Checkpoint file has meta file {} with {} hash {} but expected {}", indexPath_,
                         iq ? "iqm" : "zdm", computed, indexHash));
    }
    if (indexPos % metadatum_record_size != 0) {
        fail(fmt::format("Failed to seek to position {} in meta file {}", indexPos, indexPath_));
    }
    // What was written after the checkpoint must not survive the resume.
    cutBackTo(dataPos, indexPos, "the checkpoint");
}

// Returns where the chunk begins, for the record that will describe it. A chunk is never split
// between fragments.
FragmentStore::Placement FragmentStore::appendChunk(const std::vector<std::uint8_t>& chunk) {
    ensureStarted();
    const std::uint64_t len = chunk.size();
    // With a limit of 100 and a position of 90, a chunk of 10 still fits exactly, while one of 20
    // opens the next fragment. The test is made once, so a chunk larger than the limit is written
    // whole to the new fragment.
    if (dataPos_ + len > limit_) {
        logger_->info("{} file {} grew to the max size", kind_ == Kind::spectrogram ? "zds" : "iqs", fileIndex_);
        // A later checkpoint names only the new fragment; this one must be on the disk by then.
        if (!sync_stream(data_.get(), dataPath_))
            fail(fmt::format("Failed to flush {}: {}", dataPath_, std::strerror(errno)));
        data_.close();
        ++fileIndex_;
        // Drops a cached handle at the new number, so that later reads open the file made here.
        if (readers_.size() > fileIndex_) readers_.resize(fileIndex_);
        dataPath_ = makeDataPath(fileIndex_, true);
        data_ = FileHandle::open(dataPath_, "wb");
        if (!data_) {
            // rollOverText_ is a format string chosen at run time; it is given the fragment number
            // as its one argument.
            fail(rollOverText_.empty()
                     ? fmt::format("Faied to open zds file {} in {} after previous grew to the max size", fileIndex_,
                                   owner_)
                     : fmt::format(fmt::runtime(rollOverText_), fileIndex_));
        }
        dataPos_ = 0;
        writebackFrom_ = 0;
    }
    if (log_enabled(*logger_, spdlog::level::trace)) {
        logger_->trace("Writing {} bytes to zds file {} at position {}", len, fileIndex_, dataPos_);
    }
    // Flushed at once because readers use other handles and cannot see buffered bytes, and so that
    // a write error belongs to this chunk.
    if (std::fwrite(chunk.data(), 1, chunk.size(), data_.get()) != chunk.size() || std::fflush(data_.get()) != 0) {
        // Saved because the cut below may overwrite errno.
        const int e = errno;
        // Put the fragment back to its last good end, so the next writer finds no torn chunk.
        cut_to(data_.get(), dataPos_);
        fail(fmt::format("Failed to write {} bytes to zds file {}: {}", len, dataPath_, std::strerror(e)));
    }
    const Placement at{fileIndex_, dataPos_};
    dataPos_ += len;
    startWriteback();
    return at;
}

void FragmentStore::startWriteback() {
    // A pass appends tens of megabytes, all of it synced before its checkpoint: left to that sync,
    // the job thread waits for the whole write while the other threads have nothing to do. Handed
    // to the disk as it grows, most of it is written while the tiles after it are encoded. Only a
    // start of the write, no promise: the sync before a checkpoint is what makes it durable, and
    // reports what failed.
    constexpr std::uint64_t kWritebackRun = 8u << 20;
    // Taking back a chunk can move the end below the mark; without this the unsigned difference
    // would wrap to a huge run.
    writebackFrom_ = std::min(writebackFrom_, dataPos_);
    // The run is 8 MiB. With chunks of 3 MiB the first two only add up, and the third, at 9 MiB,
    // hands over all three.
    if (dataPos_ - writebackFrom_ < kWritebackRun) return;
    (void)sync_file_range(fileno(data_.get()), static_cast<off_t>(writebackFrom_),
                          static_cast<off_t>(dataPos_ - writebackFrom_), SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = dataPos_;
}

void FragmentStore::appendRecord(const std::uint8_t* record) {
    ensureStarted();
    if (std::fwrite(record, 1, metadatum_record_size, index_.get()) != metadatum_record_size ||
        std::fflush(index_.get()) != 0) {
        const int e = errno;
        cut_to(index_.get(), indexPos_);
        fail(fmt::format("Failed to write a record to meta file {}: {}", indexPath_, std::strerror(e)));
    }
    // Hash and position advance only after the write has succeeded, so a record that was cut away
    // is in neither.
    indexHasher_.update(record, metadatum_record_size);
    indexPos_ += metadatum_record_size;
    // The running hash covers the file exactly when the file ends where the records end.
    const std::int64_t size = stream_size(index_.get());
    if (size != static_cast<std::int64_t>(indexPos_)) {
        fail(fmt::format("Meta file {} has {} bytes but expected {}", indexPath_, size, indexPos_));
    }
}

// Covers the current fragment and the index; earlier fragments were synced when they were left.
void FragmentStore::sync() {
    ensureStarted();
    for (const auto& [f, path] : {std::pair{data_.get(), dataPath_}, std::pair{index_.get(), indexPath_}}) {
        if (!sync_stream(f, path)) fail(fmt::format("Failed to flush {}: {}", path, std::strerror(errno)));
    }
    const std::string dir = fs::path(dataPath_).parent_path().string();
    // A new file's name lives in its directory, not in the file, so without this the file itself
    // could be missing after a power failure.
    if (!sync_directory(dir)) fail(fmt::format("Failed to flush {}: {}", dir, std::strerror(errno)));
}

// Keeps chunk and record together: if the record fails, its chunk is taken back too. For a chunk
// at 500 with the end at 540, the end returns to 500. Call it straight after appendChunk, because
// the cut drops everything from at.start on.
void FragmentStore::appendRecordOf(const Placement& at, const std::uint8_t* record) {
    try {
        appendRecord(record);
    } catch (const std::runtime_error&) {
        // data_ is open on the current fragment only, so a position in an earlier one must not be
        // applied to it.
        if (at.file == fileIndex_ && cut_to(data_.get(), at.start)) dataPos_ = at.start;
        throw;
    }
}

// Not a plain getter: like the position and hash queries below, it starts the run if nothing has,
// which empties the files. Resume first, then ask.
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

// Unlike the queries around them, the two path getters do not start the run and may be called
// before a resume.
std::string FragmentStore::dataPath() { return dataPath_; }
std::string FragmentStore::indexPath() { return indexPath_; }

// Covers the records up to indexPosition(). Stored together with the positions and file index, it
// is what loadCheckpoint and continueAt later compare with.
std::string FragmentStore::indexHash() {
    ensureStarted();
    return indexHasher_.hex();
}

}  // namespace zelvane

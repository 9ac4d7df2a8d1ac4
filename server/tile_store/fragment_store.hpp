#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "data/file_handle.hpp"

#include "data/hashing.hpp"
#include "data/zel_metadatum.hpp"
#include "tile_store/tile_chunk.hpp"

namespace zelvane {

// Cut-back helpers shared by every store that resumes from a checkpoint.
// Cuts the stream's file to `size` bytes and leaves the stream positioned there; false on failure.
bool cut_stream_to(std::FILE* stream, std::uint64_t size);
// Removes the fragments "{basename}-{n}{suffix}" of `directory` numbered above `index`. Throws
// std::runtime_error "Failed to remove stale fragment {}: {}" / "Failed to list {}: {}".
void remove_fragments_above(const std::string& directory, const std::string& basename, const std::string& suffix,
                            std::uint64_t index);

// The two files a level-0 writer appends to, in the "fragmented" sub-directory of its output
// directory: numbered data fragments that take the chunks, and one index file that takes an
// 88-byte record per chunk. Keeps a running BLAKE3 hash of the index file, rolls over to the next
// fragment before one would pass the fragment limit, and is put back to a checkpoint's positions.
//
// Every write and flush is checked; a failure throws before anything that would point at the
// missing bytes is written. Files left by an earlier run are never appended to: a store that is
// given no checkpoint starts from empty files at its first use, and a checkpoint cuts both files
// back to its positions.
class FragmentStore {
public:
    enum class Kind { spectrogram, iq };

    // Opens (without changing) the first fragment and the index file, creating the directories.
    // Throws "Failed to open zds file {} in {} constructor" / "Failed to open meta file in {}
    // constructor" with the owner's name. fragmented: the files lie in the "fragmented"
    // sub-directory (stage ONE) or in the directory itself (the merged collection).
    FragmentStore(Kind kind, const std::string& owner, const std::string& directory, std::uint64_t firstFileIndex,
                  const std::string& basename, std::shared_ptr<spdlog::logger> logger, std::uint64_t fragmentLimit,
                  bool fragmented = true);
    ~FragmentStore();
    FragmentStore(const FragmentStore&) = delete;
    FragmentStore& operator=(const FragmentStore&) = delete;

    // For files that already hold tiles another stage wrote: any use before continueAfter or
    // continueAt (but reads) throws, where a store would otherwise start from empty files.
    void requirePositioning() { mustPosition_ = true; }

    // Repositions both files (see the writers). Called at most once, before any other use.
    // Stage ONE and the merge: the checkpoint names the files it was taken at.
    void loadCheckpoint(const std::string& indexName, const std::string& dataName, std::uint64_t indexPos,
                        std::uint64_t dataPos, std::uint64_t fileIndex, const std::string& indexHash);

    // Stage THREE's two ways to go on in files that already hold tiles (each called at most once,
    // before any other use but reads). Both leave the index cut to `indexPos`, fragment `fileIndex`
    // cut to `dataPos`, the fragments after it removed and the running hash fed the index that
    // remains, so nothing an earlier run wrote after that point survives and index and data cannot
    // disagree.
    //
    // continueAfter: after tiles known to be whole (the level-0 tiles); `check` is shown each of
    // the records kept, with its position, and throws to refuse them before anything is cut.
    void continueAfter(std::uint64_t fileIndex, std::uint64_t dataPos, std::uint64_t indexPos,
                       const std::function<void(const std::uint8_t* record, std::uint64_t at)>& check = {});
    // continueAt: at a checkpoint, when the first `indexPos` bytes of the index hash to
    // `expectedHash`. Otherwise returns false with nothing changed and `computed` set to the hash
    // found (of all the index holds when it is shorter). Throws when fragment `fileIndex` is missing
    // or shorter than `dataPos`.
    bool continueAt(std::uint64_t fileIndex, std::uint64_t dataPos, std::uint64_t indexPos,
                    const std::string& expectedHash, std::string& computed);

    // The outcome of reading a chunk back.
    enum class ChunkRead {
        ok,
        no_fragment,   // the fragment is not one of this store's (beyond the current one, or gone)
        out_of_range,  // the chunk does not lie within the fragment (nothing is allocated for it)
        short_read,    // the read failed or ended early
        hash_mismatch  // the bytes are not those the record's hash was taken of
    };
    // Reads the `size` bytes at `start` of fragment `file` into `out` (fragments before the first
    // one written by this store included). The unchecked form leaves the hash check to
    // chunk_matches, which may run on any thread; the checked one makes it.
    ChunkRead readChunk(std::uint64_t file, std::uint64_t start, std::uint64_t size, std::vector<std::uint8_t>& out);
    ChunkRead readCheckedChunk(std::uint64_t file, std::uint64_t start, std::uint64_t size, const std::uint8_t* hash,
                               std::vector<std::uint8_t>& out);

    struct Placement {
        std::uint64_t file = 0;
        std::uint64_t start = 0;
    };
    // Appends the chunk to the current fragment (rolling over first when it would pass the
    // limit) and flushes it.
    Placement appendChunk(const std::vector<std::uint8_t>& chunk);
    // Appends one 88-byte record to the index file, flushes it, feeds the running hash and checks
    // the file's size against the position.
    void appendRecord(const std::uint8_t* record);
    // Both of the above for one tile: the chunk, then its index record (the tile's four keys,
    // spectrogram ti, fi, tz, fz or IQ ti, fi, fes, ci, with where the chunk landed, its size and
    // its BLAKE3 digest). Record is ZelMetadatum or IQMetadatum.
    // Returns the record appended.
    template <class Record>
    Record appendIndexed(const std::vector<std::uint8_t>& chunk, const Digest32& digest, std::int64_t k0,
                         std::int64_t k1, std::int64_t k2, std::int64_t k3) {
        const Placement at = appendChunk(chunk);
        const Record record(k0, k1, k2, k3, at.start, chunk.size(), at.file, digest.data());
        std::uint8_t bytes[metadatum_record_size];
        record.toRecord().to_bytes(bytes);
        appendRecordOf(at, bytes);
        return record;
    }
    template <class Record>
    Record appendIndexed(const HashedChunk& chunk, std::int64_t k0, std::int64_t k1, std::int64_t k2, std::int64_t k3) {
        return appendIndexed<Record>(chunk.bytes, chunk.digest, k0, k1, k2, k3);
    }

    // Flushes the current fragment, the index file and their directory to the disk: called before
    // a checkpoint that names them is written (a full fragment is flushed when it is closed).
    // Throws "Failed to flush {}: {}" naming the file.
    void sync();
    // The text of a failure to open the next fragment at a roll-over ("{}" is its number), for an
    // owner whose own text differs from stage ONE's.
    void setRollOverText(std::string text) { rollOverText_ = std::move(text); }

    std::uint64_t fileIndex();
    std::int64_t dataPosition();
    std::int64_t indexPosition();
    std::string dataPath();
    std::string indexPath();
    std::string indexHash();
    const std::string& directory() const { return directory_; }
    const std::string& basename() const { return basename_; }

private:
    std::string makeDataPath(std::uint64_t index, bool createDirs) const;
    std::string makeIndexPath(bool createDirs) const;
    // Empties the files of this collection left by an earlier run, once, unless a checkpoint was
    // loaded.
    void ensureStarted();
    // Removes the fragments of this collection numbered above `index`.
    void removeFragmentsAbove(std::uint64_t index);
    // Hands the data appended since the last hand-over to the disk once it is a run long.
    void startWriteback();
    [[noreturn]] void fail(const std::string& text) const;
    // appendRecord for the chunk just appended at `at`: when the record cannot be written, the
    // chunk is cut off again, so a failed tile leaves both files as they were before it.
    void appendRecordOf(const Placement& at, const std::uint8_t* record);
    // Opens fragment `fileIndex` and the index file for reading and writing in place of the
    // current handles.
    void reopenAt(std::uint64_t fileIndex);
    // Feeds the running hash (reset first) the first `length` bytes of the index, or all it holds
    // when it is shorter (then false), showing each whole record to `check`.
    bool hashIndexPrefix(std::uint64_t length,
                         const std::function<void(const std::uint8_t* record, std::uint64_t at)>& check);
    // Cuts both files to the positions, removes the later fragments and takes the positions.
    void cutBackTo(std::uint64_t dataPos, std::uint64_t indexPos, const char* what);
    FileHandle* reader(std::uint64_t file);

    Kind kind_;
    bool fragmented_;
    std::string owner_;
    std::string directory_;
    std::string basename_;
    std::shared_ptr<spdlog::logger> logger_;
    std::uint64_t limit_;
    std::uint64_t firstIndex_;
    std::uint64_t fileIndex_;
    std::string dataPath_;
    std::string indexPath_;
    FileHandle data_;
    FileHandle index_;
    std::uint64_t dataPos_ = 0;
    std::uint64_t writebackFrom_ = 0;  // where the data not yet handed to the disk begins
    std::uint64_t indexPos_ = 0;
    Blake3Stream indexHasher_;
    bool started_ = false;
    std::string rollOverText_;
    bool mustPosition_ = false;
    // Read-only handles of the fragments, by number, opened at their first read.
    std::vector<FileHandle> readers_;
};

}  // namespace zelvane

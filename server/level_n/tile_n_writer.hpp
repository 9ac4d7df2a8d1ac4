#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "data/hashing.hpp"
#include "data/zel_metadatum.hpp"
#include "tile_store/fragment_store.hpp"

namespace zelvane {

class ZDCMetadata;
class LevelNCheckpoint;
struct ZoomBounds;

namespace fb::chunk {
struct TileChunk;
}

// Stage THREE's surface over the tile store of the prep directory: reads the merged level-0 chunks
// back (BLAKE3-checked) and appends every zoom-level tile to the same data fragments and index file
// through one FragmentStore, whose running BLAKE3 of the index the checkpoints take. Job thread
// only.
class TileNWriter {
public:
    static constexpr std::uint64_t default_fragment_limit = 2147483647;

    // fragmentLimit: the largest size a data fragment may reach (tests use small ones).
    TileNWriter(const std::string& directory, const std::shared_ptr<ZDCMetadata>& metadata,
                std::uint64_t fragmentLimit = default_fragment_limit);
    ~TileNWriter();
    TileNWriter(const TileNWriter&) = delete;
    TileNWriter& operator=(const TileNWriter&) = delete;

    // Loads the merged index, opens the fragments and sets both write positions to the end of the
    // level-0 tiles; returns the level-0 tiles. Throws when the index holds no level-0 tile.
    ZelMetadatumSetPtr prepare();

    // The chunk bytes of one tile (PNG-encoded images in a TileChunk). Pure: may run on any thread.
    static std::vector<std::uint8_t> buildChunk(const cv::Mat& mean, const cv::Mat& peak, const cv::Mat& mask,
                                                std::int64_t ti, float scale, float offset, std::int64_t fi,
                                                std::int64_t tz, std::int64_t fz);
    // Appends a chunk made by buildChunk and its index record; returns the record. The second form
    // takes the chunk's BLAKE3, computed by the caller (side by side with other chunks).
    ZelMetadatumPtr appendChunk(const std::vector<std::uint8_t>& chunk, std::int64_t ti, std::int64_t fi,
                                std::int64_t tz, std::int64_t fz);
    ZelMetadatumPtr appendChunk(const std::vector<std::uint8_t>& chunk, const Digest32& digest, std::int64_t ti,
                                std::int64_t fi, std::int64_t tz, std::int64_t fz);
    // buildChunk then appendChunk.
    ZelMetadatumPtr saveChunkToDisk(const cv::Mat& mean, const cv::Mat& peak, const cv::Mat& mask, std::int64_t ti,
                                    float scale, float offset, std::int64_t fi, std::int64_t tz, std::int64_t fz);

    // The chunk of a record, read into the writer's buffer and checked against the record's hash;
    // valid until the next read.
    const fb::chunk::TileChunk* getZDSDataFromFile(const ZelMetadatumPtr& record);
    // The same bytes (for callers that decode elsewhere); valid until the next read.
    const std::vector<std::uint8_t>& readChunkBytes(const ZelMetadatumPtr& record);
    // Reads the chunk into `out` without the hash check, which verifyChunk then makes (it may run
    // on any thread, side by side with other checks).
    void readChunkUnverified(const ZelMetadatumPtr& record, std::vector<std::uint8_t>& out);
    void verifyChunk(const ZelMetadatumPtr& record, const std::vector<std::uint8_t>& bytes) const;

    // Resume point of stage THREE (after each pile) and its load (once, right after prepare).
    void saveCheckpoint(const ZelMetadatumPtr& lastTopTile, const ZoomBounds& bounds, std::uint64_t pileSize);
    std::shared_ptr<LevelNCheckpoint> loadCheckpoint(const ZelMetadatumSetPtr& remaining,
                                                     const ZelMetadatumSetPtr& tileSet);

    // ---- Positioning, for the checkpoints ----------------------------------------------------
    // Continues right after the level-0 tiles: the index is cut back to the level-0 records, the
    // current fragment to the end of the level-0 chunks, later fragments are removed, and the
    // running hash is fed the index that remains. Anything an unfinished earlier run wrote after
    // that is thereby gone, so index and data cannot disagree.
    void restartAfterLevel0();
    // Continues at a checkpoint's positions. The first zdmPos bytes of the index must hash to
    // expectedHash (checked before anything is cut, else throws "Checkpoint invalid: meta hash {}
    // does not match expected {}"); then the index is cut to zdmPos, fragment fileIndex to filePos,
    // later fragments are removed and the handles reopened.
    void resumeAt(std::uint64_t fileIndex, std::uint64_t filePos, std::uint64_t zdmPos,
                  const std::string& expectedHash);

    std::int64_t getCurFileInd() const { return curFileInd; }
    std::uint64_t getCurFilePos() const { return curFilePos; }
    std::uint64_t getZdmPos() const { return zdmPos; }
    // Lower-case hex of the running index hash (the hasher goes on).
    std::string zdmHashHex();
    // The current fragment, the index and the directory to the disk, before a checkpoint names
    // them (a full fragment is flushed when it is closed).
    void sync();
    const std::string& getDirectory() const { return directory; }
    const std::string& getBasename() const { return basename; }

private:
    [[noreturn]] void fail(const std::string& text) const;
    // The store's positions, after each change of them.
    void takePositions();
    std::string fragmentPath(std::uint64_t n) const;

    std::shared_ptr<spdlog::logger> logger;
    std::string directory;
    std::shared_ptr<ZDCMetadata> metadata;
    std::string basename;
    std::int64_t tileHeight = 0;
    std::int64_t tileWidth = 0;
    std::unique_ptr<FragmentStore> store;
    // Set once continueAfter or continueAt put the store at its place: appends only then.
    bool positioned = false;
    std::int64_t curFileInd = -1;
    std::uint64_t curFilePos = ~std::uint64_t{0};
    std::uint64_t zdmPos = 0;
    std::vector<std::uint8_t> readBuffer;
    std::uint64_t fragmentLimit = default_fragment_limit;
    std::int64_t level0FileInd = -1;
    std::uint64_t level0FilePos = 0;
    std::uint64_t level0ZdmPos = 0;
    // Stage ONE's index hashes, carried from checkpoint to checkpoint (see the level-N checkpoint).
    std::string fragmentedZdmHash;
    std::string fragmentedIqmHash;
};

}  // namespace zelvane

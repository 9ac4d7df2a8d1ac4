#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "data/zel_metadatum.hpp"
#include "tile_store/mask_png_cache.hpp"
#include "tile_store/recent_once.hpp"
#include "level_n/tile_n_writer.hpp"
#include "level_n/zoom_bounds.hpp"

namespace zelvane {

class ZDCMetadata;
class LevelNCheckpoint;
struct StageProgress;

// One decoded tile: linear power (not dB) and coverage, with the quantisation it is stored with
// (stored value = dB x scale + offset).
//
// A recording shorter than a tile leaves most of its rows empty, and a gap leaves a run of equal
// rows: a run of rows equal in all three images is held once. Tile row r is row rowOf[r] of the
// images; rowOf is empty when the images hold every row of the tile.
struct InflatedZDS {
    cv::Mat mask;  // 8-bit
    cv::Mat mean;  // 32-bit float
    cv::Mat peak;  // 32-bit float
    double scale = 0.0;
    double offset = 0.0;
    std::vector<int> rowOf;
};
using InflatedZDSPtr = std::shared_ptr<InflatedZDS>;

// Stage THREE of a job: builds the time and frequency zoom pyramid over the merged level-0 tiles,
// pass by pass and pile by pile within the memory budget, with a checkpoint after every pile.
// Runs on the job thread; only requestStop may be called from another thread.
//
// A tile at (tz, fz) with tz > 0 is made from (2ti, fi) and (2ti + 1, fi) of (tz - 1, fz); one at
// (0, fz > 0) from (ti, 2fi) and (ti, 2fi + 1) of (0, fz - 1). The tiles of one level of a pile do
// not depend on each other, so they are computed and encoded side by side and appended in key
// order: the files are the same as when made one after another.
class TilerN {
public:
    // memoryGB > 0 is the budget in decimal GB; otherwise the budget comes from the configuration.
    // Throws when the directory is missing or not a directory, when the merged collection cannot be
    // opened or holds no level-0 tile, and for a configured budget that cannot be met.
    TilerN(const std::shared_ptr<ZDCMetadata>& metadata, const std::string& directory, float memoryGB,
           std::uint64_t fragmentLimit = TileNWriter::default_fragment_limit);
    ~TilerN();
    TilerN(const TilerN&) = delete;
    TilerN& operator=(const TilerN&) = delete;

    // The whole stage; returns normally after a stop request as well. Returns the writer's current
    // fragment number.
    std::int64_t process(StageProgress& progress);
    void requestStop();

    // ---- Planning ----------------------------------------------------------------------------
    void findLevel0Range();
    std::int64_t maxZoom(std::int64_t a, std::int64_t b);
    std::int64_t maxTimeZoom();
    std::int64_t maxFreqZoom();
    ZelMetadatumSetPtr computeToGenerate(const ZelMetadatumSetPtr& known);
    std::uint64_t chooseZoomBounds(ZoomBounds& bounds, const ZelMetadatumSetPtr& remaining);
    ZelMetadatumSetPtr findTopTiles(const ZoomBounds& bounds, const ZelMetadatumSetPtr& remaining);

    // ---- Generation --------------------------------------------------------------------------
    void generatePile(const ZelMetadatumPtr& top, const ZoomBounds& bounds, const ZelMetadatumSetPtr& remaining);
    // The level-0 tiles under a pile's top tile, and the tiles of the window's lowest level there.
    void pileWindow(const ZelMetadatumPtr& top, const ZoomBounds& bounds, TileIndexRange& level0,
                    TileIndexRange& lowest) const;
    void inflateTiles(const ZelMetadatumPtr& top, const ZoomBounds& bounds, TileIndexRange& level0,
                      TileIndexRange& lowest);
    // Makes, writes and keeps one tile from its children in the working set; empty when neither
    // child has content.
    ZelMetadatumPtr generateTile(const ZelMetadatumPtr& key);

    std::uint64_t getMaxTilesPerChunk() const { return maxTilesPerChunk; }
    const ZelMetadatumSetPtr& getTileSet() const { return tileSet; }
    std::int64_t getTimeZoomLimit() const { return timeZoomLimit; }
    std::int64_t getFreqZoomLimit() const { return freqZoomLimit; }
    // For tests: a stop raised by the tiler itself after this many pile checkpoints, or after this
    // many tiles were written (0: never).
    void stopAfterCheckpoints(std::uint64_t count) { stopAfterPiles = count; }
    void stopAfterTiles(std::uint64_t count) { stopAfterWritten = count; }
    // For tests: every row of every tile worked on its own, as the files must not tell apart.
    void workEveryRow() { rowRuns = false; }
    // Tiles written by this object.
    std::uint64_t getTilesWritten() const { return tilesWritten; }
    // PNG images decoded, and masks encoded, by this object (equal bytes are decoded once, equal
    // masks encoded once, also when threads side by side meet the same new one).
    std::uint64_t getImageDecodes() const { return imageDecodes.load(); }
    std::uint64_t getMaskEncodes() const { return maskPngs.encodes(); }

private:
    // What computing one tile gives before it is written.
    struct Built {
        bool content = false;
        InflatedZDSPtr tile;
        std::vector<std::uint8_t> png[3];  // mean, peak, mask
        std::vector<std::uint8_t> chunk;
        Digest32 digest{};
    };
    // One piece of a pile's work: a stored tile read and decoded, or a tile built from its
    // children (items earlier in the pile's list; none where a child has no tile).
    struct PileItem {
        ZelMetadatumPtr key;  // the record read, or the key of the tile built
        bool read = false;
        std::int64_t childItem[2] = {-1, -1};
        Built built;  // the decoded or built tile (content set when there is one)
    };
    bool stopping() const { return stopFlag.load(); }
    // A pooled tile for reuse (a new one when the pool is empty); ownPeak: one that will need a
    // peak buffer of its own.
    InflatedZDSPtr takeFromPool(bool ownPeak = true);
    InflatedZDSPtr takeFromPoolLocked(bool ownPeak);
    // A tile back into the pool (the caller holds the pool's lock where threads share it).
    void toPool(InflatedZDSPtr object);
    // The tiles of the working set go back to the pool (as many as it keeps) for the next pile.
    void recycleWorkingSet();
    // The work of one pile within a list of piles' work: items [begin, end), under `top`.
    struct PileSpan {
        ZelMetadatumPtr top;
        std::size_t position = 0, of = 0;  // the top's place among the pass's tops
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    // Appends the work of the pile under `top` to `items`: the stored tiles of the window's lowest
    // level read, then level after level the tiles still to make, each after the children it needs.
    void addPileItems(const ZelMetadatumPtr& top, const ZoomBounds& bounds, const ZelMetadatumSetPtr& remaining,
                      std::vector<PileItem>& items);
    // Makes the items side by side and takes them in order, built ones appended to the collection.
    // Once the last item of a pile is taken (an empty pile: once the piles before it are), its
    // tiles go back to the pool and pileDone(p) is called on the taking thread; false takes no more.
    void runPile(std::vector<PileItem>& items, const ZelMetadatumSetPtr& remaining, const std::vector<PileSpan>& piles,
                 const std::function<bool(std::size_t)>& pileDone);
    void recyclePile(std::vector<PileItem>& items, const PileSpan& span, std::size_t keep);
    void childrenInWorkingSet(const ZelMetadatum& key, const InflatedZDS* child[2]) const;
    // Decodes a stored chunk into linear power (verified, sizes checked against the tile size).
    void decodeInto(const std::vector<std::uint8_t>& bytes, const ZelMetadatumPtr& record, InflatedZDS& out) const;
    // Reads and decodes the given stored tiles into the working set, side by side.
    void inflateRecords(const std::vector<ZelMetadatumPtr>& records);
    // Computes (without writing) the tile of `key` from its children (null where one has no
    // tile): its images and their 8-bit forms, then their encodes, the chunk and its hash.
    void buildImages(const ZelMetadatum& key, const InflatedZDS* const child[2], Built& out, cv::Mat& quantisedMean,
                     cv::Mat& quantisedPeak) const;
    // The parent's images from its children's, halved along the zoom axis: every row of the tile,
    // or (a frequency level) each run of equal rows once.
    void halveEveryRow(const ZelMetadatum& key, const InflatedZDS* const child[2], InflatedZDS& t) const;
    void halveRowRuns(const InflatedZDS* const child[2], InflatedZDS& t) const;
    static void packChunk(const ZelMetadatum& key, Built& out);
    void buildTile(const ZelMetadatum& key, const InflatedZDS* const child[2], Built& out) const;
    // Writes a built tile and records it in the tile set, the remaining set and the working set.
    ZelMetadatumPtr keepBuilt(const ZelMetadatumPtr& key, Built& built, const ZelMetadatumSetPtr& remaining);
    void noteWritten();

    std::atomic<bool> stopFlag{false};
    std::shared_ptr<ZDCMetadata> metadata;
    std::shared_ptr<TileNWriter> writer;
    std::string basename;
    std::int64_t tileHeight = 0;
    std::int64_t tileWidth = 0;
    std::shared_ptr<spdlog::logger> logger;
    std::int64_t maxTi = 0;
    std::int64_t minTi = 0;
    std::int64_t maxFi = 0;
    std::int64_t minFi = 0;
    // Highest zoom levels (members renamed from the functions that compute them).
    std::int64_t timeZoomLimit = 0;
    std::int64_t freqZoomLimit = 0;
    ZelMetadatumSetPtr tileSet;
    std::uint64_t maxTilesPerChunk = 9;
    std::map<ZelMetadatumPtr, InflatedZDSPtr, ZelMetadatumPtrComp> workingSet;
    std::deque<InflatedZDSPtr> pool;          // tiles with buffers of their own
    std::deque<InflatedZDSPtr> meanOnlyPool;  // tiles read whose peak was their mean
    // While a pile is made side by side: the pool, and the writer's handles (reads and appends).
    std::mutex poolMutex;
    std::mutex writerMutex;
    // Decoded masks by their PNG bytes, for the last few distinct ones (the tiles of a job share
    // one or a few). Shared by the threads that decode side by side, each copying the mask it
    // needs: a mask the cache lets go of lives on until the last thread reading it is done.
    mutable RecentOnce<std::vector<std::uint8_t>, std::shared_ptr<const cv::Mat>> decodedMasks{4};
    mutable MaskPngCache maskPngs;  // tiles are encoded side by side
    mutable std::atomic<std::uint64_t> imageDecodes{0};
    bool rowRuns = true;  // runs of equal rows worked once (where the tile width allows it)
    std::uint64_t stopAfterPiles = 0;
    std::uint64_t stopAfterWritten = 0;
    std::uint64_t pilesDone = 0;
    std::uint64_t tilesWritten = 0;
};

// A new set holding the same shared tiles.
ZelMetadatumSetPtr copyTileSet(const ZelMetadatumSetPtr& set);

}  // namespace zelvane

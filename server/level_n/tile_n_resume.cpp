// The level-N checkpoint seen from the writer: what a save records of the writer's positions and
// hash, and the checks and repositioning of a load.
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>

#include "data/file_naming.hpp"
#include "data/index_files.hpp"
#include "data/utilities.hpp"
#include "data/zdc_metadata.hpp"
#include "level_n/level_n_checkpoint.hpp"
#include "level_n/tile_n_writer.hpp"
#include "level_n/tiler_n_budget.hpp"

namespace fs = std::filesystem;

namespace zelvane {

void TileNWriter::saveCheckpoint(const ZelMetadatumPtr& lastTopTile, const ZoomBounds& bounds, std::uint64_t pileSize) {
    logger->debug("Saving checkpoint");
    LevelNCheckpointState s;
    s.curFileInd = static_cast<std::uint64_t>(curFileInd);
    s.curFilePos = curFilePos;
    s.zdmPos = zdmPos;
    s.ti = lastTopTile->ti;
    s.fi = lastTopTile->fi;
    s.tz = lastTopTile->tz;
    s.fz = lastTopTile->fz;
    s.zoomBounds = bounds;
    s.pileSize = pileSize;
    s.zdmHash = zdmHashHex();
    s.fragmentedZdmHash = fragmentedZdmHash;
    s.fragmentedIqmHash = fragmentedIqmHash;
    // The chunks and records the checkpoint covers reach the disk before it does.
    sync();
    save_level_n_checkpoint(directory, metadata, s, logger);
}

std::shared_ptr<LevelNCheckpoint> TileNWriter::loadCheckpoint(const ZelMetadatumSetPtr& remaining,
                                                              const ZelMetadatumSetPtr& tileSet) {
    const LevelNCheckpointRead read = load_level_n_checkpoint(directory, metadata, logger);
    fragmentedZdmHash = read.fragmentedZdmHash;
    fragmentedIqmHash = read.fragmentedIqmHash;
    // Without a usable checkpoint the stage continues right after the level-0 tiles; whatever an
    // earlier run wrote after them goes, so index and data cannot disagree.
    const auto restart = [&](const std::string& why) {
        if (!why.empty()) logger->error(why);
        restartAfterLevel0();
        return std::shared_ptr<LevelNCheckpoint>();
    };
    if (read.found != LevelNCheckpointRead::Found::LEVEL_N) return restart("");
    const LevelNCheckpointState& t = read.state;
    std::error_code ec;
    const std::string frag = zds_path(directory, basename, t.curFileInd, false);
    if (!fs::is_regular_file(frag, ec)) return restart(fmt::format("Checkpoint invalid: {} does not exist", frag));
    const auto fragSize = fs::file_size(frag, ec);
    if (ec || fragSize < t.curFilePos) {
        return restart(fmt::format("Checkpoint invalid: {} is too small to have offset {}", frag, t.curFilePos));
    }
    const auto first = static_cast<std::uint64_t>(level0FileInd);
    if (t.curFileInd < first || (t.curFileInd == first && t.curFilePos < level0FilePos) || t.zdmPos < level0ZdmPos ||
        t.zdmPos % metadatum_record_size != 0) {
        return restart(fmt::format("Checkpoint invalid: positions {} {} {} lie inside the level 0 tiles", t.curFileInd,
                                   t.curFilePos, t.zdmPos));
    }
    for (std::uint64_t n = first; n < t.curFileInd; ++n) {
        const std::string p = zds_path(directory, basename, n, false);
        if (!fs::is_regular_file(p, ec)) return restart(fmt::format("Checkpoint invalid: {} doesn't exist", p));
    }
    const std::string index = zdm_path(directory, basename, false);
    if (!fs::is_regular_file(index, ec)) return restart(fmt::format("Checkpoint invalid: {} does not exist", index));
    const auto indexSize = fs::file_size(index, ec);
    if (ec || indexSize < t.zdmPos) {
        return restart(fmt::format("Checkpoint invalid: {} is too small to have offset {}", index, t.zdmPos));
    }
    // The pile the planner would allow within the memory there is now, counting what the stage
    // holds besides its working set as it does.
    const std::uint64_t maxPile = tiler_n_working_set_tiles(get_available_memory_gb() * 1e9, tileHeight, tileWidth,
                                                            tiler_n_batch_size(tileHeight, tileWidth,
                                                                               cv::getNumThreads()),
                                                            level0ZdmPos / metadatum_record_size);
    if (t.pileSize > maxPile) {
        return restart(fmt::format("Checkpoint insatiable: max pile size {} is too large for available memory {}",
                                   t.pileSize, maxPile));
    }
    logger->debug("Checkpoint appears valid");
    resumeAt(t.curFileInd, t.curFilePos, t.zdmPos, t.zdmHash);

    // The tiles of the finished piles: known to exist, no longer to be made.
    const auto kept = loadZDM(index, false, logger, static_cast<std::int64_t>(t.zdmPos), "");
    for (const auto& r : *kept) {
        remaining->erase(r);
        tileSet->insert(r);
    }
    return t.resumePoint();
}

}  // namespace zelvane

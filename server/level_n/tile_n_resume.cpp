#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "checkpoint_generated.h"
#include "data/collection_files.hpp"
#include "data/file_naming.hpp"
#include "data/index_files.hpp"
#include "data/utilities.hpp"
#include "data/zdc_metadata.hpp"
#include "level_n/tile_n_resume.hpp"
#include "level_n/tile_n_writer.hpp"

namespace fs = std::filesystem;

namespace zelvane {

namespace chk = zelvane::fb::chk;

void TileNWriter::saveCheckpoint(const ZelMetadatumPtr& lastTopTile, const ZoomBounds& bounds,
                                 std::uint64_t pileSize) {
    logger->debug("Saving checkpoint");
    flatbuffers::FlatBufferBuilder b(1024);
    const chk::TileKey key(lastTopTile->ti, lastTopTile->fi, lastTopTile->tz, lastTopTile->fz);
    const chk::ZoomBounds zb(bounds.tzMin, bounds.tzMax, bounds.fzMin, bounds.fzMax);
    chk::LevelNCheckpointTableBuilder t(b);
    t.add_curFileInd(static_cast<std::uint64_t>(curFileInd));
    t.add_curFilePos(curFilePos);
    t.add_zdmPos(zdmPos);
    t.add_lastTopTile(&key);
    t.add_zoomBounds(&zb);
    t.add_pileSize(pileSize);
    const auto table = t.Finish();
    chk::CheckpointBuilder root(b);
    root.add_levelN(table);
    root.add_kind(chk::CheckpointKind::LevelN);
    b.Finish(root.Finish());
    metadata->zdmHash = zdmHashHex();
    if (!write_collection_details(directory, metadata, logger, true)) fail("Failed to save zdc metadata");
    write_checkpoint_file(directory, metadata, b, logger);
}

std::shared_ptr<LevelNCheckpoint> TileNWriter::loadCheckpoint(const ZelMetadatumSetPtr& remaining,
                                                              const ZelMetadatumSetPtr& tileSet) {
    std::vector<std::uint8_t> plain;
    const chk::Checkpoint* root = load_checkpoint_file(directory, metadata, plain, logger);
    const chk::LevelNCheckpointTable* t = nullptr;
    if (root == nullptr) {
        logger->debug("No checkpoint found");
    } else if (root->kind() != chk::CheckpointKind::LevelN || root->levelN() == nullptr ||
               root->levelN()->lastTopTile() == nullptr || root->levelN()->zoomBounds() == nullptr) {
        logger->debug("Checkpoint is not level N");
    } else {
        t = root->levelN();
    }
    if (t == nullptr) {
        restartAfterLevel0();
        return nullptr;
    }
    const std::uint64_t fileInd = t->curFileInd();
    const std::string frag = zds_path(directory, basename, fileInd, false);
    std::error_code ec;
    const auto invalid = [&](const std::string& text) {
        logger->error(text);
        restartAfterLevel0();
        return std::shared_ptr<LevelNCheckpoint>();
    };
    if (!fs::is_regular_file(frag, ec)) return invalid(fmt::format("Checkpoint invalid: {} does not exist", frag));
    if (fs::file_size(frag, ec) < t->curFilePos() || ec) {
        return invalid(fmt::format("Checkpoint invalid: {} is too small to have offset {}", frag, t->curFilePos()));
    }
    if (fileInd < static_cast<std::uint64_t>(getLevel0FileInd()) ||
        (fileInd == static_cast<std::uint64_t>(getLevel0FileInd()) && t->curFilePos() < getLevel0FilePos()) ||
        t->zdmPos() < getLevel0ZdmPos() || t->zdmPos() % metadatum_record_size != 0) {
        return invalid(fmt::format("Checkpoint invalid: positions {} {} {} lie inside the level 0 tiles", fileInd,
                                   t->curFilePos(), t->zdmPos()));
    }
    for (std::uint64_t n = static_cast<std::uint64_t>(getLevel0FileInd()); n < fileInd; ++n) {
        const std::string p = zds_path(directory, basename, n, false);
        if (!fs::is_regular_file(p, ec)) return invalid(fmt::format("Checkpoint invalid: {} doesn't exist", p));
    }
    const std::string index = zdm_path(directory, basename, false);
    if (!fs::is_regular_file(index, ec)) return invalid(fmt::format("Checkpoint invalid: {} does not exist", index));
    if (fs::file_size(index, ec) < t->zdmPos() || ec) {
        return invalid(fmt::format("Checkpoint invalid: {} is too small to have offset {}", index, t->zdmPos()));
    }
    const double maxPile = get_available_memory_gb() * 1e9 /
                           static_cast<double>(static_cast<std::uint64_t>(tileHeight * tileWidth) * 9);
    if (static_cast<double>(t->pileSize()) > maxPile) {
        return invalid(fmt::format("Checkpoint insatiable: max pile size {} is too large for available memory {}",
                                   t->pileSize(), maxPile));
    }
    logger->debug("Checkpoint appears valid");
    resumeAt(fileInd, t->curFilePos(), t->zdmPos(), metadata->zdmHash);

    const auto kept = loadZDM(index, false, logger, static_cast<std::int64_t>(t->zdmPos()), "");
    for (const auto& r : *kept) {
        remaining->erase(r);
        tileSet->insert(r);
    }
    const auto* k = t->lastTopTile();
    const auto* z = t->zoomBounds();
    return std::make_shared<LevelNCheckpoint>(std::make_shared<ZelMetadatum>(k->ti(), k->fi(), k->tz(), k->fz()),
                                              ZoomBounds{z->tzMin(), z->tzMax(), z->fzMin(), z->fzMax()},
                                              t->pileSize());
}

}  // namespace zelvane

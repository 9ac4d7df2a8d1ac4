/*
 * Turns the resume states of stages TWO and THREE into FlatBuffers tables and back. Both saves
 * build the table in memory, put the new index hash on the shared record, write the collection
 * details and only then hand the table to the checkpoint file. Both loads get a root table read
 * from a local buffer and copy what they need into the returned struct. The two kinds are linked
 * by stage ONE's index hashes: each save carries them along, and the level-N load also takes them
 * from a merge checkpoint.
 */
#include "level_n/level_n_checkpoint.hpp"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "checkpoint_generated.h"
#include "data/collection_files.hpp"
#include "data/file_naming.hpp"
#include "data/zdc_metadata.hpp"

namespace fs = std::filesystem;

namespace zelvane {

namespace chk = zelvane::fb::chk;

namespace {

// Both checkpoint roots are small; the initial capacity is fixed so equal checkpoints give equal
// bytes.
constexpr std::size_t kBuilderCapacity = 1024;

}  // namespace

// ---- Merge -------------------------------------------------------------------------------------

void save_merge_checkpoint(const std::string& directory, const std::shared_ptr<ZDCMetadata>& record,
                           const MergeCheckpointState& state, const std::string& mergedZdmHash,
                           const std::string& mergedIqmHash, const std::shared_ptr<spdlog::logger>& logger) {
    flatbuffers::FlatBufferBuilder b(kBuilderCapacity);
    // The strings go into the buffer before the table builder starts, because FlatBuffers does not
    // allow a string or another table to be created while a table is open.
    const auto zdm = b.CreateString(state.fragmentedZdmHash);
    const auto iqm = b.CreateString(state.fragmentedIqmHash);
    chk::MergeCheckpointBuilder t(b);
    t.add_complete(state.complete);
    t.add_fragmentedZdmHash(zdm);
    t.add_fragmentedIqmHash(iqm);
    const auto table = t.Finish();
    // The root table can only start once the merge table is finished, for the same reason; it
    // refers to it by offset.
    chk::CheckpointBuilder root(b);
    root.add_merge(table);
    // The kind has to match the sub-table set above: both loads decide by the kind and treat a
    // missing sub-table as no usable checkpoint of that stage.
    root.add_kind(chk::CheckpointKind::Merge);
    b.Finish(root.Finish());

    // Changes the caller's record in place before anything is written, so the record keeps the new
    // hashes even when a write below throws. Stage ONE's hash held here is lost, which is why the
    // state carries it separately.
    record->zdmHash = mergedZdmHash;
    if (record->enableIQ) record->iqmHash = mergedIqmHash;
    if (!write_collection_details(directory, record, logger, true)) {
        throw std::runtime_error("Failed to save zdc metadata during save checkpoint");
    }
    // Reached only with the details on disk, so a failed details write leaves the previous
    // checkpoint as it was.
    write_checkpoint_file(directory, record, b, logger);
}

// Goes from cheap tests to the real read, so that a file that is missing or cannot be opened ends
// in NONE while one that fails to load ends in an exception. The early returns hand back the
// default result, with found NONE and both hashes empty.
MergeCheckpointRead load_merge_checkpoint(const std::string& directory, const std::shared_ptr<ZDCMetadata>& record,
                                          const std::shared_ptr<spdlog::logger>& logger) {
    MergeCheckpointRead out;
    const std::string path = chk_path(directory, record->basename);
    // With an error code the existence test does not throw; a path that cannot be examined counts
    // as missing.
    std::error_code ec;
    if (!fs::exists(path, ec)) return out;
    // The open is only a probe for read access and is closed at once; load_checkpoint_file gets
    // the directory and the record, not this handle.
    if (std::FILE* f = std::fopen(path.c_str(), "rb"); f != nullptr) {
        std::fclose(f);
    } else {
        logger->error("Failed to open checkpoint file {} for reading", path);
        return out;
    }
    // Declared outside the try block because the root's tables and strings are read after it; they
    // are copied out with str() before the buffer goes away.
    std::vector<std::uint8_t> plain;
    const chk::Checkpoint* root = nullptr;
    try {
        root = load_checkpoint_file(directory, record, plain, logger);
    } catch (const std::runtime_error&) {
        // Replaces the text of whatever runtime_error the load threw by one that names the stage;
        // exceptions of other types pass through.
        throw std::runtime_error("Failed to decrypt stage 2 checkpoint");
    }
    if (root == nullptr) return out;
    if (root->kind() == chk::CheckpointKind::Merge) {
        const chk::MergeCheckpoint* m = root->merge();
        // Tests for absent strings, not for empty ones. A save with IQ off stores an empty iqm
        // string, which is present and passes.
        if (m == nullptr || m->fragmentedZdmHash() == nullptr || m->fragmentedIqmHash() == nullptr) return out;
        out.found = MergeCheckpointRead::Found::MERGE;
        out.state.complete = m->complete();
        out.state.fragmentedZdmHash = m->fragmentedZdmHash()->str();
        out.state.fragmentedIqmHash = m->fragmentedIqmHash()->str();
    } else if (root->kind() == chk::CheckpointKind::Level0) {
        // Stage ONE keeps the hashes of its files in its checkpoint; the details may already hold
        // the merge's when a first merge save stopped between its two writes.
        const chk::Level0Checkpoint* z = root->level0();
        // Only the zdm hash is required here. A missing iqm hash leaves the field empty, and
        // complete keeps its default of false, so the merge is still to be done.
        if (z == nullptr || z->zdm_hash() == nullptr) return out;
        out.found = MergeCheckpointRead::Found::STAGE_ONE;
        out.state.fragmentedZdmHash = z->zdm_hash()->str();
        if (z->iqm_hash() != nullptr) out.state.fragmentedIqmHash = z->iqm_hash()->str();
    }
    return out;
}

// ---- Level N -----------------------------------------------------------------------------------

std::shared_ptr<LevelNCheckpoint> LevelNCheckpointState::resumePoint() const {
    // Builds a new metadatum from the four key values on each call; no file position or hash of
    // the tile is passed on, as the checkpoint stores none.
    return std::make_shared<LevelNCheckpoint>(std::make_shared<ZelMetadatum>(ti, fi, tz, fz), zoomBounds, pileSize);
}

void save_level_n_checkpoint(const std::string& directory, const std::shared_ptr<ZDCMetadata>& record,
                             const LevelNCheckpointState& state, const std::shared_ptr<spdlog::logger>& logger) {
    flatbuffers::FlatBufferBuilder b(kBuilderCapacity);
    // As in the merge save, the strings come before the table builder.
    const auto hash = b.CreateString(state.zdmHash);
    const auto fragmentedZdm = b.CreateString(state.fragmentedZdmHash);
    const auto fragmentedIqm = b.CreateString(state.fragmentedIqmHash);
    // The key and the bounds are FlatBuffers structs, which are stored inline in the table: the
    // add calls below take their addresses and copy them, so locals are enough.
    const chk::TileKey key(state.ti, state.fi, state.tz, state.fz);
    const chk::ZoomBounds bounds(state.zoomBounds.tzMin, state.zoomBounds.tzMax, state.zoomBounds.fzMin,
                                 state.zoomBounds.fzMax);
    chk::LevelNCheckpointTableBuilder t(b);
    t.add_curFileInd(state.curFileInd);
    t.add_curFilePos(state.curFilePos);
    t.add_zdmPos(state.zdmPos);
    t.add_lastTopTile(&key);
    t.add_zoomBounds(&bounds);
    t.add_pileSize(state.pileSize);
    t.add_zdmHash(hash);
    t.add_fragmentedZdmHash(fragmentedZdm);
    t.add_fragmentedIqmHash(fragmentedIqm);
    const auto table = t.Finish();
    chk::CheckpointBuilder root(b);
    root.add_levelN(table);
    root.add_kind(chk::CheckpointKind::LevelN);
    b.Finish(root.Finish());

    // From here on the details hold the hash of the index prefix covered by this checkpoint, no
    // longer that of the merged index. The iqmHash is left alone.
    record->zdmHash = state.zdmHash;
    if (!write_collection_details(directory, record, logger, true)) {
        throw std::runtime_error("Failed to save zdc metadata");
    }
    write_checkpoint_file(directory, record, b, logger);
}

LevelNCheckpointRead load_level_n_checkpoint(const std::string& directory, const std::shared_ptr<ZDCMetadata>& record,
                                             const std::shared_ptr<spdlog::logger>& logger) {
    LevelNCheckpointRead out;
    std::vector<std::uint8_t> plain;
    // Errors of the load reach the caller unchanged, unlike in the merge load, which gives them
    // its own text.
    const chk::Checkpoint* root = load_checkpoint_file(directory, record, plain, logger);
    if (root == nullptr) {
        logger->debug("No checkpoint found");
        return out;
    }
    // Taking the pointer before the kind is known reads nothing through it; the accessor gives
    // null when the field is absent.
    const chk::LevelNCheckpointTable* t = root->levelN();
    if (root->kind() != chk::CheckpointKind::LevelN || t == nullptr || t->lastTopTile() == nullptr ||
        t->zoomBounds() == nullptr) {
        logger->debug("Checkpoint is not level N");
        out.found = LevelNCheckpointRead::Found::NOT_LEVEL_N;
        // A merge checkpoint is a normal find here, as stage THREE's first start follows the
        // merge. Its two hashes are taken one by one, so one may be missing without losing the
        // other; with a root of another kind both stay empty.
        const chk::MergeCheckpoint* m = root->kind() == chk::CheckpointKind::Merge ? root->merge() : nullptr;
        if (m != nullptr && m->fragmentedZdmHash() != nullptr) out.fragmentedZdmHash = m->fragmentedZdmHash()->str();
        if (m != nullptr && m->fragmentedIqmHash() != nullptr) out.fragmentedIqmHash = m->fragmentedIqmHash()->str();
        return out;
    }
    out.found = LevelNCheckpointRead::Found::LEVEL_N;
    // These go to the result's own fields. The fields of the same names inside out.state are not
    // filled here.
    if (t->fragmentedZdmHash() != nullptr) out.fragmentedZdmHash = t->fragmentedZdmHash()->str();
    if (t->fragmentedIqmHash() != nullptr) out.fragmentedIqmHash = t->fragmentedIqmHash()->str();
    LevelNCheckpointState& s = out.state;
    s.curFileInd = t->curFileInd();
    s.curFilePos = t->curFilePos();
    s.zdmPos = t->zdmPos();
    s.ti = t->lastTopTile()->ti();
    s.fi = t->lastTopTile()->fi();
    s.tz = t->lastTopTile()->tz();
    s.fz = t->lastTopTile()->fz();
    // The order tzMin, tzMax, fzMin, fzMax must stay the one used by the save.
    s.zoomBounds = ZoomBounds{t->zoomBounds()->tzMin(), t->zoomBounds()->tzMax(), t->zoomBounds()->fzMin(),
                              t->zoomBounds()->fzMax()};
    s.pileSize = t->pileSize();
    // The save writes the same hash to the table and to the details, so the details can stand in
    // for a table without one.
    s.zdmHash = t->zdmHash() != nullptr ? t->zdmHash()->str() : record->zdmHash;
    return out;
}

}  // namespace zelvane

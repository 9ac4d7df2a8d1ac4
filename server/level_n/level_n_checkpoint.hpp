#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "data/zel_metadatum.hpp"
#include "level_n/zoom_bounds.hpp"

namespace zelvane {

class ZDCMetadata;

// The checkpoints of stages TWO and THREE in the collection's ".chk" (kinds 1 and 2 of the root
// table). Both saves rewrite the encrypted ".zdc" first and then the ".chk", each through a
// temporary file and a rename, so the previous checkpoint stays in place until the new one is whole.
//
// A checkpoint is self-sufficient: it holds every hash its resume compares against (the stage-one
// hashes of the fragmented index files for the merge, the hash of the index prefix for stage
// THREE). A crash between the two writes leaves collection details that belong to the checkpoint
// that was about to be written; a resume from the previous checkpoint must not depend on them.

// ---- Merge (kind 1) ----------------------------------------------------------------------------

struct MergeCheckpointState {
    bool complete = false;
    std::string fragmentedZdmHash;  // BLAKE3 hex of stage ONE's fragmented ".zdm"; may be empty
    std::string fragmentedIqmHash;  // of the fragmented ".iqm"; empty when IQ is off
};

// Sets the record's zdmHash (and iqmHash when the record has IQ enabled) to the merged files'
// running hashes, writes the details encrypted, then the checkpoint. Throws "Failed to save zdc
// metadata during save checkpoint" (the checkpoint is then not written) and the checkpoint file's
// own errors.
void save_merge_checkpoint(const std::string& directory, const std::shared_ptr<ZDCMetadata>& record,
                           const MergeCheckpointState& state, const std::string& mergedZdmHash,
                           const std::string& mergedIqmHash, const std::shared_ptr<spdlog::logger>& logger);

// What the checkpoint file says to the merge.
struct MergeCheckpointRead {
    enum class Found {
        NONE,       // no checkpoint, an unreadable one, or one of another stage without hashes
        STAGE_ONE,  // stage ONE's checkpoint: the hashes it keeps of the fragmented index files
        MERGE       // a merge checkpoint with both hashes
    } found = Found::NONE;
    MergeCheckpointState state;  // STAGE_ONE: complete is false and the two hashes are stage ONE's
};
// Throws "Failed to decrypt stage 2 checkpoint" for a file that does not decrypt. A missing file,
// one that cannot be read (logged "Failed to open checkpoint file {} for reading"), a table that
// fails verification, another kind, or a merge table without one of its two strings all read as
// NONE (a stage-one table without its hashes as well).
MergeCheckpointRead load_merge_checkpoint(const std::string& directory, const std::shared_ptr<ZDCMetadata>& record,
                                          const std::shared_ptr<spdlog::logger>& logger);

// ---- Level N (kind 2) --------------------------------------------------------------------------

// Where stage THREE resumes: the top tile of the last finished pile (key only), the window of its
// pass and that pass's pile size.
class LevelNCheckpoint {
public:
    LevelNCheckpoint(ZelMetadatumPtr lastTopTile_, const ZoomBounds& bounds_, std::uint64_t pileSize_)
        : lastTopTile(std::move(lastTopTile_)), bounds(bounds_), pileSize(pileSize_) {}

    ZelMetadatumPtr lastTopTile;
    ZoomBounds bounds;
    std::uint64_t pileSize = 0;
};

// Everything a level-N checkpoint stores.
struct LevelNCheckpointState {
    std::uint64_t curFileInd = 0;                 // data fragment receiving level-N chunks
    std::uint64_t curFilePos = 0;                 // where its next chunk starts
    std::uint64_t zdmPos = 0;                     // index length covered: 88 x records written
    std::int64_t ti = 0, fi = 0, tz = 0, fz = 0;  // top tile of the last finished pile
    ZoomBounds zoomBounds;
    std::uint64_t pileSize = 0;
    std::string zdmHash;  // BLAKE3 hex of the index's first zdmPos bytes
    // Stage ONE's index hashes as the merge checkpoint held them (empty when unknown), so that the
    // merge can be done again while stage THREE's checkpoints replace the merge's.
    std::string fragmentedZdmHash;
    std::string fragmentedIqmHash;

    std::shared_ptr<LevelNCheckpoint> resumePoint() const;
};

// Sets the record's zdmHash to state.zdmHash, writes the details encrypted, then the checkpoint.
// Throws "Failed to save zdc metadata" (the checkpoint is then not written) and the checkpoint
// file's own errors.
void save_level_n_checkpoint(const std::string& directory, const std::shared_ptr<ZDCMetadata>& record,
                             const LevelNCheckpointState& state, const std::shared_ptr<spdlog::logger>& logger);

struct LevelNCheckpointRead {
    enum class Found {
        NONE,         // logged "No checkpoint found" (debug)
        NOT_LEVEL_N,  // logged "Checkpoint is not level N" (debug)
        LEVEL_N
    } found = Found::NONE;
    LevelNCheckpointState state;  // LEVEL_N only; zdmHash from the checkpoint, or from the record's
                                  // details when the table has none
    // Stage ONE's index hashes from a merge checkpoint (NOT_LEVEL_N) or a level-N one (LEVEL_N).
    std::string fragmentedZdmHash;
    std::string fragmentedIqmHash;
};
// Reads and verifies the checkpoint file; throws "Failed to decrypt checkpoint file". A kind-2
// table without lastTopTile or zoomBounds reads as NOT_LEVEL_N. The caller checks the positions
// against the files and proves the index prefix with state.zdmHash before it appends.
LevelNCheckpointRead load_level_n_checkpoint(const std::string& directory, const std::shared_ptr<ZDCMetadata>& record,
                                             const std::shared_ptr<spdlog::logger>& logger);

}  // namespace zelvane

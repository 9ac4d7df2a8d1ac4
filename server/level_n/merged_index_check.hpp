#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "level_n/level_n_checkpoint.hpp"

namespace zelvane {

class ZDCMetadata;

// Whether the merged index files of the prep directory still hold what stage TWO wrote. Stage
// THREE builds the pyramid on whatever level-0 records it finds, so an index cut short (a crash,
// a disk fault) would otherwise become a complete collection with tiles missing.
//
// Against the checkpoint in place: after the merge (kind 1), the level-0 records at the head of
// the ".zdm" must hash to the record's zdmHash, which the complete merge checkpoint's save wrote;
// after a level-N checkpoint (kind 2), the index prefix it covers must hash to the hash it holds,
// which chains from the level-0 records proven at stage THREE's start. With IQ on, the ".iqm"
// must hash to the record's iqmHash (stage THREE never changes it).
struct MergedIndexCheck {
    bool intact = true;
    std::string damage;  // what differs, when not intact
    // Stage ONE's fragmented index files are there and the checkpoint holds their hashes: the
    // merge can be done again from inputs it proves unchanged.
    bool canMergeAgain = false;
    MergeCheckpointState mergeAgain;  // complete false, with stage ONE's hashes
};
MergedIndexCheck check_merged_index(const std::string& directory, const std::shared_ptr<ZDCMetadata>& record,
                                    const std::shared_ptr<spdlog::logger>& logger);

}  // namespace zelvane

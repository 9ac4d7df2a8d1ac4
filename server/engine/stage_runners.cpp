// The three tiling stages on the job thread. Each stage object is made and dropped under
// stage_mutex, so a stop request waits for a constructor and never meets a half-made stage.
#include <stdexcept>

#include "data/hashing.hpp"

#include "engine/engine.hpp"
#include "level_0/tiler0.hpp"
#include "level_n/level_n_checkpoint.hpp"
#include "level_n/merged_index_check.hpp"
#include "level_n/tile0_merger.hpp"
#include "level_n/tiler_n.hpp"

namespace zelvane {

namespace {

constexpr const char* kMergedIndexDamaged =
    "The merged index no longer holds what stage 2 wrote and cannot be merged again. You must re-process with "
    "Force Clean enabled to delete the current state.";

}  // namespace

void Engine::raise_stage_stop_flags() {
    if (tiler0) tiler0->requestStop();
    if (merger) merger->requestStop();
    if (tiler_n) tiler_n->requestStop();
}

template <class Stage, class Make, class Run>
void Engine::run_stage(std::shared_ptr<Stage>& slot, Make&& make, Run&& run) {
    std::shared_ptr<Stage> stage;
    {
        std::lock_guard lock(stage_mutex);
        slot = make();
        // A stop that came while no stage object existed is handed on now.
        if (stop_reason.load() != StopReason::CONTINUE) slot->requestStop();
        stage = slot;
    }
    struct Drop {
        std::mutex& mutex;
        std::shared_ptr<Stage>& slot;
        ~Drop() {
            std::lock_guard lock(mutex);
            slot.reset();
        }
    } drop{stage_mutex, slot};
    run(*stage);
}

void Engine::process_level_0(const std::shared_ptr<ZDCMetadata>& metadata) {
    logger->debug("Engine::process_level_0()");
    stage_one.start_time = StageProgress::now_seconds();
    run_stage(
        tiler0,
        [&] {
            bool dry_run = false;
            bool spare = true;
            return std::make_shared<Tiler0>(download_dir.string(), prep_dir, metadata, dry_run, spare, -1.0f);
        },
        [&](Tiler0& stage) { stage.process(&stage_one); });
    logger->debug("Engine::process_level_0() complete");
}

void Engine::process_level_0_merge(const std::shared_ptr<ZDCMetadata>& metadata) {
    logger->debug("Engine::process_level_0_merge()");
    stage_two.start_time = StageProgress::now_seconds();
    run_stage(
        merger, [&] { return std::make_shared<Tile0Merger>(prep_dir, prep_dir, metadata); },
        [&](Tile0Merger& stage) { stage.process(stage_two); });
}

void Engine::prove_merged_index(const std::shared_ptr<ZDCMetadata>& metadata) {
    const MergedIndexCheck check = check_merged_index(prep_dir, metadata, logger);
    if (check.intact) return;
    if (!check.canMergeAgain) {
        logger->error(
            "The merged index does not hold what stage TWO wrote: {}; stage ONE's files to merge again "
            "are gone",
            check.damage);
        throw std::runtime_error(kMergedIndexDamaged);
    }
    logger->error("The merged index does not hold what stage TWO wrote: {}. Merging again", check.damage);
    // A merge checkpoint that is not complete makes the merge start over from stage ONE's files,
    // which it first proves unchanged; stage THREE then starts after the new level-0 tiles.
    save_merge_checkpoint(prep_dir, metadata, check.mergeAgain, blake3_hex(nullptr, 0), blake3_hex(nullptr, 0), logger);
    set_stage(JobStage::TWO);
    process_level_0_merge(metadata);
    set_stage(JobStage::THREE);
    if (stop_reason.load() != StopReason::CONTINUE) return;
    const MergedIndexCheck again = check_merged_index(prep_dir, metadata, logger);
    if (!again.intact) {
        logger->error("The merged index does not hold what stage TWO wrote after merging again: {}", again.damage);
        throw std::runtime_error(kMergedIndexDamaged);
    }
}

void Engine::process_level_N(const std::shared_ptr<ZDCMetadata>& metadata) {
    logger->debug("Engine::process_level_N()");
    prove_merged_index(metadata);
    // A merge done again may have been stopped: its next run merges again.
    if (stop_reason.load() != StopReason::CONTINUE) return;
    stage_three.start_time = StageProgress::now_seconds();
    run_stage(
        tiler_n, [&] { return std::make_shared<TilerN>(metadata, prep_dir, -1.0f); },
        [&](TilerN& stage) { stage.process(stage_three); });
}

}  // namespace zelvane

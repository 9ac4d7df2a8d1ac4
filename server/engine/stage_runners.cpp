// The three tiling stages on the job thread. Each stage object is made and dropped under
// stage_mutex, so a stop request waits for a constructor and never meets a half-made stage.
#include <stdexcept>

#include "engine/engine.hpp"
#include "level_0/tiler0.hpp"
#include "level_n/tile0_merger.hpp"
#include "level_n/tiler_n.hpp"

namespace zelvane {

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

void Engine::process_level_N(const std::shared_ptr<ZDCMetadata>& metadata) {
    logger->debug("Engine::process_level_N()");
    stage_three.start_time = StageProgress::now_seconds();
    run_stage(
        tiler_n, [&] { return std::make_shared<TilerN>(metadata, prep_dir, -1.0f); },
        [&](TilerN& stage) { stage.process(stage_three); });
}

}  // namespace zelvane

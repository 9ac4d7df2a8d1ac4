#pragma once

#include "engine/engine.hpp"

namespace zelvane::test {

// The engine with the records its own threads write opened up, for tests that run one step of a
// job alone (a stage runner, finalisation) with the directories and ids a start would set, and
// that read what the step left in the records.
struct OpenEngine : Engine {
    using Engine::download_dir;
    using Engine::Engine;
    using EngineProgress::collection_id;
    using EngineProgress::finalize_progress;
    using EngineProgress::job;
    using EngineProgress::prep_dir;
    using EngineProgress::prep_progress;
    using EngineProgress::progress_mutex;
    using EngineProgress::public_dir;
    using EngineProgress::stage_one;
};

}  // namespace zelvane::test

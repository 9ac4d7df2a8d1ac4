#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "data/zdc_metadata.hpp"
#include "engine/engine.hpp"
#include "support/engine_cloud.hpp"
#include "support/engine_job.hpp"
#include "support/log_capture.hpp"
#include "support/open_engine.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Waits for the job's end while reading its progress as the window does every frame, so that the
// window's read runs beside every step of the job (and under the thread sanitizer).
void wait_idle(Engine& engine) {
    while (engine.is_running()) {
        (void)engine.frame_progress();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

class EngineLife : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::EngineCloud::get().ok()) GTEST_FAIL() << test::EngineCloud::get().moto.why_not_running();
        auth = test::EngineCloud::get().login();
        ASSERT_TRUE(auth);
        table = test::EngineCloud::get().new_table();
    }
    std::unique_ptr<test::OpenEngine> engine() {
        auto e = std::make_unique<test::OpenEngine>(auth);
        e->collections_table = table;
        return e;
    }
    test::TempDir root;
    test::EngineConfigScope config{root / "share", root / "data"};
    test::EngineJobFiles job = test::make_engine_job(root / "data" / "downloads");
    std::shared_ptr<AnonAwsAuthenticator> auth;
    std::string table;
};

TEST_F(EngineLife, StopsRestartsAndRefusals) {
    auto e = engine();
    // A stop that arrives while no stage object exists (here: right after the key is stored)
    // still stops the job before any tiling.
    e->step_hook = [&](std::string_view step) {
        if (step == "key_stored") e->request_stop(StopReason::USER_REQUEST);
    };
    ASSERT_TRUE(e->start(job.files, job.params));
    EXPECT_FALSE(e->start(job.files, job.params)) << "one job at a time";
    wait_idle(*e);
    EXPECT_EQ(e->get_state(), JobState::STOPPED);
    EXPECT_EQ(e->stage_one.value.load(), 0.0);
    EXPECT_FALSE(fs::exists(root / "data" / "prep" / "fragmented")) << "stage ONE never ran";
    e->step_hook = nullptr;

    // Started again at once, many times, each stopped at once: never a hang, never a lost stop.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(e->start(job.files, job.params));
        e->request_stop(StopReason::USER_REQUEST);
        wait_idle(*e);
        EXPECT_EQ(e->get_state(), JobState::STOPPED);
    }
    // A low-disk-space stop ends the job in its own state.
    ASSERT_TRUE(e->start(job.files, job.params));
    e->request_stop(StopReason::LOW_DISK_SPACE);
    wait_idle(*e);
    EXPECT_EQ(e->get_state(), JobState::LOW_DISK_SPACE);
}

TEST_F(EngineLife, FailedStartLeavesTheEngineStartable) {
    auto e = engine();
    // Files whose sample rates differ.
    ODAFileSet bad;
    for (const auto& f : job.files) bad.insert(std::make_shared<OpenDataArchiveFile>(*f));
    (*bad.rbegin())->tbin = 2e-6;
    EXPECT_THROW(e->start(bad, job.params), std::runtime_error);
    EXPECT_FALSE(e->is_running());
    // No local backend to work in.
    Config::get_config_struct()->server.current_local_backend = 3;
    EXPECT_THROW(e->start(job.files, job.params), std::runtime_error);
    EXPECT_FALSE(e->is_running());
    Config::get_config_struct()->server.current_local_backend = 0;
    e->step_hook = [&](std::string_view step) {
        if (step == "key_stored") e->request_stop(StopReason::USER_REQUEST);
    };
    ASSERT_TRUE(e->start(job.files, job.params));
    wait_idle(*e);
    EXPECT_EQ(e->get_state(), JobState::STOPPED);
}

TEST_F(EngineLife, DestroyedDuringAJob) {
    for (const char* step : {"", "key_stored", "stage_one_done"}) {
        SCOPED_TRACE(step);
        std::atomic<bool> reached{false};
        {
            auto e = engine();
            e->step_hook = [&, s = std::string(step)](std::string_view at) {
                if (at == s) reached = true;
            };
            ASSERT_TRUE(e->start(job.files, job.params));
            while (*step != 0 && !reached.load() && e->is_running())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }  // the destructor stops the job and waits for it
    }
}

TEST_F(EngineLife, AStopBeforeTheStageObjectExistsReachesIt) {
    auto e = std::make_unique<test::OpenEngine>(auth);
    e->download_dir = root / "data" / "downloads";
    auto params = job.params;
    params.files = job.files;
    params.prepare();
    auto metadata = params.zdc_metadata();
    e->prep_dir = (root / "data" / "prep").string();
    fs::create_directories(e->prep_dir);
    e->request_stop(StopReason::USER_REQUEST);
    // The runner is called with the stop already requested: the stage returns without work.
    e->collection_id = metadata->basename;
    Engine::initialize_zdc_metadata(params, root / "data" / "downloads", e->prep_progress, metadata, e->logger);
    e->process_level_0(metadata);
    EXPECT_FALSE(e->stage_one.complete.load());
    EXPECT_EQ(e->stage_one.checkpoints.load(), 0u);
}

TEST_F(EngineLife, StateForStage) {
    auto e = engine();
    e->set_stage(JobStage::TWO);
    e->set_state(JobState::RUNNING);
    EXPECT_EQ(e->state_for_stage(JobStage::ONE), JobState::IDLE);
    EXPECT_EQ(e->state_for_stage(JobStage::TWO), JobState::RUNNING);
}

}  // namespace
}  // namespace zelvane

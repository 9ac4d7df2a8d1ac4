#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.hpp"
#include "data/zdc_metadata.hpp"
#include "engine/engine_progress.hpp"
#include "engine/job_model.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

class JobModel : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZELVANE_SHARE", share.str().c_str(), 1);
        Config::create_instance();
    }
    void TearDown() override {
        Config::reset_instance();
        unsetenv("ZELVANE_SHARE");
    }
    test::TempDir share;
};

TEST_F(JobModel, EnumerationTexts) {
    EXPECT_EQ(job_state_name(JobState::NOT_STARTED), "NOT_STARTED");
    EXPECT_EQ(job_state_name(JobState::LOW_DISK_SPACE), "LOW_DISK_SPACE");
    EXPECT_EQ(job_state_name(static_cast<JobState>(9)), "UNKNOWN-9");
    EXPECT_EQ(job_state_name(static_cast<JobState>(-1)), "UNKNOWN--1");
    EXPECT_EQ(job_stage_name(JobStage::VERIFY_MD5), "VERIFY_MD5");
    EXPECT_EQ(job_stage_name(JobStage::FINALIZE), "FINALIZE");
    EXPECT_EQ(job_stage_name(static_cast<JobStage>(7)), "UNKNOWN-7");
    EXPECT_EQ(stop_reason_name(StopReason::THROTTLE_SWITCH), "THROTTLE_SWITCH");
    EXPECT_EQ(stop_reason_name(static_cast<StopReason>(6)), "UNKNOWN");
    EXPECT_EQ(stop_reason_name(static_cast<StopReason>(-1)), "UNKNOWN");
}

TEST_F(JobModel, DefaultsFollowTheConfiguration) {
    JobParams a;
    EXPECT_FALSE(a.enable_iq);
    EXPECT_EQ(a.desired_bin_size, 10.0f);
    Config::get_config_struct()->server.engine.iq_default = true;
    EXPECT_TRUE(JobParams().enable_iq);
    Config::reset_instance();
    EXPECT_THROW(JobParams(), std::runtime_error) << "no configuration";
}

TEST_F(JobModel, CopiesShareTheirCollectionRecord) {
    JobParams a;
    a.metadata = std::make_shared<ZDCMetadata>(IQFileList{}, false, false, false, 0, 1.0, 1.0, 2, 1, TileSize{4, 4});
    JobParams b = a;
    b.metadata->description = "seen by both";
    EXPECT_EQ(a.metadata->description, "seen by both");
}

TEST_F(JobModel, ResetKeepsTheJobAndItsPlace) {
    EngineProgress p(nullptr);
    EXPECT_EQ(p.get_state(), JobState::NOT_STARTED);
    EXPECT_EQ(p.get_stage(), JobStage::DOWNLOAD);
    EXPECT_EQ(p.start_time.load(), 0);
    p.set_state(JobState::FAILED);
    p.set_stage(JobStage::THREE);
    p.set_error_msg("went wrong");
    p.collection_id = "c";
    p.prep_dir = "prep";
    p.public_dir = "pub";
    p.start_time = 17;
    p.download_rate = 3.5;
    p.prep_progress.total_area = 9.0;
    p.stage_two.value = 50.0;
    p.stage_one.checkpoints = 3;
    p.finalize_progress.file_count = 4;
    p.reset();
    EXPECT_EQ(p.get_state(), JobState::NOT_STARTED);
    EXPECT_EQ(p.get_stage(), JobStage::DOWNLOAD);
    EXPECT_EQ(p.get_error_msg(), "");
    EXPECT_EQ(p.prep_progress.total_area.load(), 0.0);
    EXPECT_EQ(p.stage_two.value.load(), 0.0);
    EXPECT_EQ(p.stage_one.checkpoints.load(), 0u);
    EXPECT_EQ(p.finalize_progress.file_count.load(), 0u);
    EXPECT_EQ(p.get_collection_id(), "c");
    EXPECT_EQ(p.prep_dir, "prep");
    EXPECT_EQ(p.public_dir, "pub");
    EXPECT_EQ(p.start_time.load(), 17);
    EXPECT_EQ(p.download_rate.load(), 3.5);
}

}  // namespace
}  // namespace zelvane

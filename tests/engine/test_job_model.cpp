/*
 * Tests the parts of the job model that need no running job: enumeration texts, parameter
 * defaults, progress records and the resume point. The progress tests write the fields that the
 * engine's threads would set and then call the public operations, so the outcome depends on the
 * values placed here and not on timing. The fixture gives each test a fresh configuration, because
 * job parameters take their defaults from it when they are constructed.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.hpp"
#include "data/zdc_metadata.hpp"
#include "engine/engine.hpp"
#include "engine/engine_progress.hpp"
#include "engine/job_model.hpp"
#include "engine/streaming_md5.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

// The progress part with the fields its writers (the engine's threads) set.
struct OpenProgress : EngineProgress {
    using EngineProgress::collection_id;
    using EngineProgress::download_rate;
    using EngineProgress::downloads;
    using EngineProgress::duration;
    using EngineProgress::EngineProgress;
    using EngineProgress::finalize_progress;
    using EngineProgress::prep_dir;
    using EngineProgress::prep_progress;
    using EngineProgress::public_dir;
    using EngineProgress::stage_one;
    using EngineProgress::stage_three;
    using EngineProgress::stage_two;
    using EngineProgress::start_time;
};

// Supplies the process-wide configuration from a temporary share directory and removes it again,
// so a setting changed in one test does not carry over to the next.
class JobModel : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable is set before the instance is created, so that it is in place for whatever
        // the creation reads.
        setenv("ZELVANE_SHARE", share.str().c_str(), 1);
        Config::create_instance();
    }
    void TearDown() override {
        // One test has already reset the instance by the time this runs, so resetting twice has to
        // be harmless.
        Config::reset_instance();
        unsetenv("ZELVANE_SHARE");
    }
    test::TempDir share;
};

TEST_F(JobModel, EnumerationTexts) {
    EXPECT_EQ(job_state_name(JobState::NOT_STARTED), "NOT_STARTED");
    EXPECT_EQ(job_state_name(JobState::LOW_DISK_SPACE), "LOW_DISK_SPACE");
    // Values outside the enumeration keep their number for the log. With -1 the text is "UNKNOWN-"
    // followed by "-1", which gives the double dash. Stop reasons outside the range give a bare
    // "UNKNOWN".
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
    // A new object is needed to see the changed setting: the default is taken at construction, and
    // without a configuration the constructor throws.
    EXPECT_TRUE(JobParams().enable_iq);
    Config::reset_instance();
    EXPECT_THROW(JobParams(), std::runtime_error) << "no configuration";
}

TEST_F(JobModel, CopiesShareTheirCollectionRecord) {
    JobParams a;
    a.metadata = std::make_shared<ZDCMetadata>(IQFileList{}, false, false, false, 0, 1.0, 1.0, 2, 1, TileSize{4, 4});
    // The copy duplicates the shared pointer and not the record, so a change through either object
    // shows in both. Code that needs its own record has to make one.
    JobParams b = a;
    b.metadata->description = "seen by both";
    EXPECT_EQ(a.metadata->description, "seen by both");
}

// Sets values that differ from the defaults, so that after reset a cleared field can be told from
// a kept one. State, stage, error text and the progress figures are cleared, while the
// collection's id, its directories, the start time and the download rate stay.
TEST_F(JobModel, ResetKeepsTheJobAndItsPlace) {
    OpenProgress p(nullptr);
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

// The window's one read a frame: it refreshes the running stage's elapsed time, the job's
// duration and each transfer's figures in the engine's records, and copies what the panel draws.
TEST_F(JobModel, FrameProgressRefreshesTheRunningPartsAndCopiesTheRest) {
    OpenProgress p(nullptr);
    // The start times below are set back from this moment, so the elapsed times can be checked
    // without waiting. They are compared with "at least" because the clock may move on before the
    // read.
    const std::int64_t now = StageProgress::now_seconds();
    p.start_time = now - 3600;
    EXPECT_EQ(p.frame_progress().state, JobState::NOT_STARTED);
    EXPECT_EQ(p.duration.load(), 0) << "nothing is refreshed before the first job";

    p.set_state(JobState::RUNNING);
    p.set_stage(JobStage::TWO);
    p.collection_id = "c";
    p.prep_dir = "prep";
    p.public_dir = "pub";
    p.prep_progress.file_index = 4;
    p.prep_progress.total_area = 9.0;
    // Stage one and finalisation also get old start times, as a trap: if the read refreshed more
    // than the running stage, their elapsed times would come out near 7200 and not 0.
    p.stage_one.start_time = now - 7200;
    p.stage_one.value = 9.0;
    p.stage_two.start_time = now - 60;
    p.stage_two.value = 40.0;
    p.stage_two.checkpoints = 2;
    p.finalize_progress.start_time = now - 7200;
    {
        // The scope ends before frame_progress is called, so the mutex is free again for a read
        // that takes it.
        std::lock_guard lock(p.downloads.download_mutex);
        p.downloads.file_count = 3;
        p.downloads.files.resize(3);
        p.downloads.files[0].file_number = 1;
        p.downloads.files[0].md5 = "ABC";
        p.downloads.files[0].md5_actual = "abc";
        p.downloads.files[0].md5_progress = 100.0;
        // The files stand in the order 1, 3, 2, and the copy keeps that order. The MD5 line sorts
        // them by file number, so its marks read match for 1, mismatch for 2 and waiting for 3.
        p.downloads.files[1].file_number = 3;
        p.downloads.files[1].md5_progress = 1.0;
        p.downloads.files[1].md5 = "abc";
        p.downloads.files[1].md5_actual = "abc";  // not yet taken: no verdict
        p.downloads.files[2].file_number = 2;
        p.downloads.files[2].md5 = "abc";
        p.downloads.files[2].md5_actual = "abd";
        p.downloads.files[2].md5_progress = 100.0;
        auto t = std::make_unique<DownloadTransfer>();
        t->file_number = 2;
        // 100 of 400 bytes done gives the 25 percent expected below. The percentage is not set
        // here, so it must come from the refresh.
        t->total_bytes = 400;
        t->done_bytes = 100;
        p.downloads.transfers.push_back(std::move(t));
    }

    const ProgressView v = p.frame_progress();
    EXPECT_EQ(v.state, JobState::RUNNING);
    EXPECT_EQ(v.stage, JobStage::TWO);
    EXPECT_EQ(v.state_for_stage(JobStage::TWO), JobState::RUNNING);
    EXPECT_EQ(v.state_for_stage(JobStage::ONE), JobState::IDLE);
    EXPECT_EQ(v.collection_id, "c");
    EXPECT_EQ(v.prep_dir, "prep");
    EXPECT_EQ(v.public_dir, "pub");
    EXPECT_EQ(v.prep_file_index, 4);
    EXPECT_EQ(v.total_area, 9.0);

    EXPECT_GE(v.stage_two.elapsed, 60) << "the running stage's time is refreshed";
    EXPECT_EQ(p.stage_two.elapsed.load(), v.stage_two.elapsed) << "and written into the engine's record";
    EXPECT_EQ(v.stage_two.value, 40.0);
    EXPECT_EQ(v.stage_two.checkpoints, 2u);
    EXPECT_EQ(v.stage_one.elapsed, 0) << "a stage that does not run keeps its time";
    EXPECT_EQ(v.stage_one.value, 9.0);
    EXPECT_EQ(v.finalize_elapsed, 0);
    EXPECT_GE(v.duration, 3600);
    EXPECT_EQ(p.duration.load(), v.duration);

    EXPECT_EQ(v.download_file_count, 3u);
    ASSERT_EQ(v.transfers.size(), 1u);
    EXPECT_EQ(v.transfers[0].file_number, 2u);
    EXPECT_EQ(v.transfers[0].percent, 25.0) << "the transfer's figures are refreshed";
    ASSERT_EQ(v.files.size(), 3u);
    EXPECT_EQ(v.files[0].file_number, 1u);
    EXPECT_TRUE(v.files[0].md5_matches) << "MD5 texts match in either case";
    EXPECT_EQ(v.files[1].file_number, 3u);
    EXPECT_EQ(v.files[1].md5_progress, 1.0);
    EXPECT_FALSE(v.files[1].md5_matches) << "no verdict before the digest is taken";
    EXPECT_FALSE(v.files[2].md5_matches);
    // The MD5 line: the check of file 3 is left unfinished by a download stage that has ended,
    // so it does not spin.
    EXPECT_EQ(v.md5.marks, (std::vector<Md5Mark>{Md5Mark::MATCH, Md5Mark::MISMATCH, Md5Mark::WAITING}));
    EXPECT_FALSE(v.md5.busy);
    EXPECT_TRUE(v.md5.failed);

    // With the start moved back to 7200 seconds ago, a refresh would give at least 7200. A smaller
    // value shows that the duration from the running state, about 3600, was kept.
    p.set_state(JobState::STOPPED);
    p.start_time = now - 7200;
    EXPECT_LT(p.frame_progress().duration, 7200) << "a job that ended keeps its duration";
}

// The resume code of a checkpoint runs every stage at or after the step it names; only a job
// with nothing to resume makes a new key.
TEST_F(JobModel, TheResumePointRunsTheStepsAtOrAfterIt) {
    // The three stage columns say whether a stage is still to run, the opposite of the "done"
    // questions that ResumePoint answers, hence the negations in the loop.
    struct Case {
        std::int32_t code;
        bool new_key, one, two, three, finalisation;
    };
    // Codes -2, -1 and 0 skip no stage, 1 skips stage one, 2 skips stages one and two, and 3
    // leaves only finalisation. Finalisation is to run in every row, and a new key is made only
    // without a checkpoint, since a resumed job already has one.
    const Case cases[] = {{no_checkpoint, true, true, true, true, true}, {-2, false, true, true, true, true},
                          {-1, false, true, true, true, true},           {0, false, true, true, true, true},
                          {1, false, false, true, true, true},           {2, false, false, false, true, true},
                          {3, false, false, false, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const ResumePoint r{c.code};
        EXPECT_EQ(r.needs_new_key(), c.new_key);
        EXPECT_EQ(!r.stage_one_done(), c.one);
        EXPECT_EQ(!r.stage_two_done(), c.two);
        EXPECT_EQ(!r.stage_three_done(), c.three);
        EXPECT_EQ(r.finalisation_to_run(), c.finalisation);
    }
}

}  // namespace
}  // namespace zelvane

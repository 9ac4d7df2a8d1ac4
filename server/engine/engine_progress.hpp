#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>

#include "data/stage_progress.hpp"
#include "engine/download_manager.hpp"
#include "engine/job_model.hpp"
#include "engine/progress_view.hpp"

namespace zelvane {

class AnonAwsAuthenticator;

// The job's visible status: written by the engine's threads, read by the window every frame.
// state, stage and the numeric progress figures are atomics read without the mutex; the texts,
// `job` and collection_id change and are read under progress_mutex. Lock order: progress_mutex
// before the download records' own mutex.
class EngineProgress {
public:
    explicit EngineProgress(std::shared_ptr<AnonAwsAuthenticator> authenticator);
    EngineProgress(const EngineProgress&) = delete;
    EngineProgress& operator=(const EngineProgress&) = delete;

    // Back to NOT_STARTED / DOWNLOAD with the error text and every progress record cleared; the
    // job, the collection id, the directories, start_time, duration and download_rate stay.
    void reset();
    // Store the value, then mirror the job into the job-progress record (update_item) with the
    // mutex released.
    void set_state(JobState value);
    void set_stage(JobStage value);
    // As set_state, except that a job already COMPLETED stays so (a late low-disk verdict must
    // not turn a finished job into a failed one); false when the state was kept.
    bool set_state_unless_completed(JobState value);
    void set_error_msg(const std::string& text);
    // What ended a failed job in its own words (an exception's message, already escaped), shown
    // under error_msg so that the user need not read the log.
    void set_error_cause(const std::string& text);
    // Mirrors the job into the cloud job-progress record; never throws.
    void update_item();

    JobState get_state() const { return state.load(std::memory_order_relaxed); }
    JobStage get_stage() const { return stage.load(std::memory_order_relaxed); }
    std::string get_error_msg() const;
    std::string get_collection_id() const;
    std::string get_prep_dir() const;
    ODAFileSet get_job_files() const;

    // The window's one read of the job, once a frame: it refreshes what only the window's frames
    // refresh (the running stage's and finalisation's elapsed time, the job's duration, each
    // transfer's figures) and returns a copy of everything the progress panel draws. Takes
    // progress_mutex, then download_mutex, never both at once.
    ProgressView frame_progress();

protected:
    mutable std::mutex progress_mutex;
    std::atomic<JobState> state{JobState::NOT_STARTED};
    std::atomic<JobStage> stage{JobStage::DOWNLOAD};
    std::string error_msg;
    std::string error_cause;
    JobParams job;
    std::string collection_id;
    std::string prep_dir;
    std::string public_dir;
    std::atomic<std::int64_t> start_time{0};
    std::atomic<std::int64_t> duration{0};
    DownloadManager downloads;  // under its own download_mutex
    std::atomic<double> download_rate{0.0};
    PrepProgress prep_progress;
    StageProgress stage_one;
    StageProgress stage_two;
    StageProgress stage_three;
    FinalizeProgress finalize_progress;
    std::shared_ptr<AnonAwsAuthenticator> authenticator;
    std::shared_ptr<spdlog::logger> progress_logger;  // "EngineProgress"

private:
    void reset_records();
};

}  // namespace zelvane

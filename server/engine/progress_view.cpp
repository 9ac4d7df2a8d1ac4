/*
 * Gathers one frame's status of the job into a ProgressView copy and, on the way, refreshes the
 * elapsed times of whatever is running. The text fields are copied under progress_mutex and the
 * download records under download_mutex, one after the other and never nested, so the two locks
 * need no order between them. The stage figures are atomics read without a lock. State and stage
 * are read before the figures, because the later steps ask the view itself which stage is running.
 */
#include "engine/engine_progress.hpp"

namespace zelvane {

namespace {

// Seconds from a start time to now; the elapsed figures are only ever refreshed here.
std::int64_t seconds_from(const std::atomic<std::int64_t>& start_time) {
    return StageProgress::now_seconds() - start_time.load(std::memory_order_relaxed);
}

// Elapsed is refreshed while the stage runs; after that the last stored value is returned, so a
// finished stage keeps its time instead of counting on.
StageFigures stage_figures(StageProgress& progress, bool running) {
    if (running) progress.elapsed.store(seconds_from(progress.start_time), std::memory_order_relaxed);
    return StageFigures{progress.value.load(std::memory_order_relaxed),
                        progress.checkpoints.load(std::memory_order_relaxed),
                        progress.elapsed.load(std::memory_order_relaxed)};
}

}  // namespace

ProgressView EngineProgress::frame_progress() {
    ProgressView v;
    v.state = get_state();
    // Before the first job the panel shows no figures, and none is refreshed.
    if (v.state == JobState::NOT_STARTED) return v;
    {
        std::lock_guard lock(progress_mutex);
        v.prep_dir = prep_dir;
        v.public_dir = public_dir;
        v.collection_id = collection_id;
        v.error_msg = error_msg;
        v.error_cause = error_cause;
        v.job_files = job.files.size();
    }
    v.stage = get_stage();
    {
        std::lock_guard lock(downloads.download_mutex);
        v.download_file_count = downloads.file_count;
        v.transfers.reserve(downloads.transfers.size());
        for (const auto& t : downloads.transfers) {
            t->update_progress();
            v.transfers.push_back(TransferFigures{t->file_number, t->percent.load(std::memory_order_relaxed),
                                                  t->rate.load(std::memory_order_relaxed),
                                                  t->eta.load(std::memory_order_relaxed)});
        }
        v.files.reserve(downloads.files.size());
        for (const DownloadFile& f : downloads.files) {
            // The digests are compared once md5_progress has reached 100; at 0 or 1 md5_matches is
            // false whatever the texts hold.
            v.files.push_back(
                FileCheck{f.file_number, f.md5_progress, f.md5_progress >= 100.0 && md5_equal(f.md5_actual, f.md5)});
        }
        v.verified_files = downloads.verified_count();
        // Needs v.stage, set above: the flag is true only while a running job is at DOWNLOAD.
        v.md5 = downloads.md5_line(v.state_for_stage(JobStage::DOWNLOAD) == JobState::RUNNING);
    }
    v.prep_file_index = prep_progress.file_index.load(std::memory_order_relaxed);
    v.total_area = prep_progress.total_area.load(std::memory_order_relaxed);
    // With the job RUNNING at stage TWO, running(ONE) sees IDLE and gives false while running(TWO)
    // gives true, so at most one stage's elapsed time moves in a frame.
    const auto running = [&v](JobStage s) { return v.state_for_stage(s) == JobState::RUNNING; };
    v.stage_one = stage_figures(stage_one, running(JobStage::ONE));
    v.stage_two = stage_figures(stage_two, running(JobStage::TWO));
    v.stage_three = stage_figures(stage_three, running(JobStage::THREE));
    if (running(JobStage::FINALIZE)) {
        finalize_progress.elapsed.store(seconds_from(finalize_progress.start_time), std::memory_order_relaxed);
    }
    v.finalize_file_index = finalize_progress.file_index.load();
    v.finalize_file_count = finalize_progress.file_count.load();
    v.finalize_elapsed = finalize_progress.elapsed.load();
    if (v.state == JobState::RUNNING) duration.store(seconds_from(start_time), std::memory_order_relaxed);
    v.duration = duration.load();
    return v;
}

}  // namespace zelvane

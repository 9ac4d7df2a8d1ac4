/*
 * Guards a running job's status so that several threads can change and read it. Setters change a
 * value under progress_mutex; those for state and stage then call update_item once the lock is
 * gone, while reset and the error setters do not. Getters of text and files return copies made
 * under the same lock.
 */
#include "engine/engine_progress.hpp"

#include "config/logger_registry.hpp"

namespace zelvane {

EngineProgress::EngineProgress(std::shared_ptr<AnonAwsAuthenticator> authenticator_)
    : authenticator(std::move(authenticator_)), progress_logger(get_logger("EngineProgress", "")) {
    // No lock is needed here, since no other thread can hold the object yet.
    downloads.clear();
    reset_records();
}

// Takes no lock itself: reset() calls it with progress_mutex, which is not recursive, already
// held.
void EngineProgress::reset_records() {
    prep_progress.reset();
    stage_one.reset();
    stage_two.reset();
    // finalize_progress restarts its clock at the present time, not at zero.
    stage_three.reset();
    finalize_progress.reset();
}

void EngineProgress::reset() {
    std::lock_guard lock(progress_mutex);
    state.store(JobState::NOT_STARTED, std::memory_order_relaxed);
    stage.store(JobStage::DOWNLOAD, std::memory_order_relaxed);
    error_msg.clear();
    error_cause.clear();
    downloads.clear();
    reset_records();
}

void EngineProgress::set_state(JobState value) {
    {
        std::lock_guard lock(progress_mutex);
        state.store(value, std::memory_order_relaxed);
    }
    update_item();
}

bool EngineProgress::set_state_unless_completed(JobState value) {
    {
        // The check and the store share one lock with set_state, so a COMPLETED stored by another
        // thread cannot slip in between and be overwritten.
        std::lock_guard lock(progress_mutex);
        if (state.load(std::memory_order_relaxed) == JobState::COMPLETED) return false;
        state.store(value, std::memory_order_relaxed);
    }
    update_item();
    return true;
}

void EngineProgress::set_stage(JobStage value) {
    {
        std::lock_guard lock(progress_mutex);
        stage.store(value, std::memory_order_relaxed);
    }
    update_item();
}

void EngineProgress::set_error_msg(const std::string& text) {
    std::lock_guard lock(progress_mutex);
    error_msg = text;
}

void EngineProgress::set_error_cause(const std::string& text) {
    std::lock_guard lock(progress_mutex);
    error_cause = text;
}

ODAFileSet EngineProgress::get_job_files() const {
    std::lock_guard lock(progress_mutex);
    // The copy is complete before the guard unlocks.
    return job.files;
}

std::string EngineProgress::get_error_msg() const {
    std::lock_guard lock(progress_mutex);
    return error_msg;
}

std::string EngineProgress::get_collection_id() const {
    std::lock_guard lock(progress_mutex);
    return collection_id;
}

std::string EngineProgress::get_prep_dir() const {
    std::lock_guard lock(progress_mutex);
    return prep_dir;
}

}  // namespace zelvane

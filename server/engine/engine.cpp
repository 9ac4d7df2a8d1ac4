/*
 * Carries one job from start to its final state on a dedicated thread, beside a second thread that
 * watches disk space. start() joins the previous job's threads, fills in the job's shared fields
 * and launches both; the job thread then goes through key, download, stages ONE to THREE and
 * finalisation, skipping what the checkpoint reports as done. A stop travels through the atomic
 * stop_reason, the flags of the live stage object and wake_cv, and the job thread turns it into a
 * state between stages. The final state is set before finish_job() clears `running`, so a caller
 * that sees the engine idle can already read the outcome.
 */
#include "engine/engine.hpp"

#include <malloc.h>

#include <csignal>
#include <stdexcept>

#include <fmt/format.h>

#include "auth/anon_aws_authenticator.hpp"
#include "cloud/build_settings.hpp"
#include "config/config.hpp"
#include "config/config_struct.hpp"
#include "config/logger_registry.hpp"
#include "data/hashing.hpp"
#include "data/utilities.hpp"
#include "data/zdc_metadata.hpp"

namespace zelvane {

namespace {

// Shown when the job ends on a std::exception, whose own text is stored separately as the error
// cause.
constexpr const char* failure_text =
    "An error occurred. If alpha logging is enabled, the details are being sent to the developers. "
    "Thank you for your patience; you can add details through the Zelvane support page.";
// Shown when something other than a std::exception was thrown: it carries no text, so no cause is
// set with this message.
constexpr const char* unknown_failure_text =
    "An unknown error occurred. If alpha logging is enabled, the details are being sent to the developers. "
    "Thank you for your patience; please add details or a screenshot through the Zelvane support page.";

}  // namespace

Engine::Engine(std::shared_ptr<AnonAwsAuthenticator> authenticator_)
    : EngineProgress(authenticator_),
      collections_table(ZELVANE_COLLECTIONS_TABLE),
      logger(get_logger("Engine", "")),
      config(Config::get_config_struct()) {
    logger->debug("Engine()");
}

// The order matters: the stop request comes first so that the join does not wait for the whole
// job, and the authenticator is dropped only after the join, because the download hooks read it on
// other threads.
Engine::~Engine() {
    logger->debug("~Engine()");
    request_stop(StopReason::ENGINE_DESTRUCT);
    join_job_threads();
    authenticator.reset();
}

// The job thread is joined first because its end clears `running`, which is what lets the monitor
// finish; the notify then wakes a monitor that is still waiting. Empty pointers are skipped, so
// this also works before the first job and when start() failed halfway.
void Engine::join_job_threads() {
    if (job_thread && job_thread->joinable()) job_thread->join();
    job_thread.reset();
    wake_cv.notify_all();
    if (disk_monitor_thread && disk_monitor_thread->joinable()) disk_monitor_thread->join();
    disk_monitor_thread.reset();
}

bool Engine::start(const ODAFileSet& next_collection, const JobParams& params) {
    logger->debug("Engine::start()");
    std::lock_guard start_lock(start_mutex);
    if (running.load()) {
        logger->info("Engine::start() already running");
        return false;
    }
    // The previous job's threads end once `running` is false; they are joined before it is set
    // again, so the old monitor can never take the new job for its own.
    join_job_threads();
    try {
        // A copy, so the caller's params stay unchanged; the files go in before prepare(), which
        // works on the completed job and may throw.
        JobParams next = params;
        next.files = next_collection;
        next.prepare();
        const auto& backends = config->server.local_backends;
        const auto current = config->server.current_local_backend;
        // The sign is tested before the cast, since a negative index would turn into a huge
        // unsigned one. With two backends, 0 and 1 pass, while -1 and 2 throw.
        if (current < 0 || static_cast<std::size_t>(current) >= backends.size()) {
            throw std::runtime_error(fmt::format("No local backend {}", current));
        }
        backend = backends[static_cast<std::size_t>(current)];
        backend.create_directories();
        download_dir = backend.download_path();
        // Must come before the threads start: the reason that ended the previous job is still
        // stored here and would stop the new one at its first check.
        stop_reason.store(StopReason::CONTINUE);
        reset();
        {
            std::lock_guard lock(progress_mutex);
            job = next;
            collection_id = next.collection_id;
            start_time = StageProgress::now_seconds();
            prep_dir = backend.prep_path().string();
            public_dir = backend.public_path().string();
        }
        // Set before either thread exists. Set afterwards, it could overwrite the false of a job
        // that had already ended, and the engine would then refuse each later start.
        running.store(true);
        disk_monitor_thread = std::make_shared<std::thread>(&Engine::disk_space_monitor, this);
        job_thread = std::make_shared<std::thread>(&Engine::engine_thread_func, this);
    } catch (...) {
        // Undone whole: the engine can start again and be destroyed.
        finish_job();
        // The monitor may already be running when creating the job thread throws; the join can
        // return because finish_job() has just cleared `running`.
        join_job_threads();
        throw;
    }
    logger->debug("Engine::start() complete");
    return true;
}

// Only the current stage carries the job's state. While stage TWO runs, asking for TWO gives
// RUNNING and asking for ONE or THREE gives IDLE.
JobState Engine::state_for_stage(JobStage value) const {
    const JobState s = get_state();
    return value == get_stage() ? s : JobState::IDLE;
}

// The reason is stored before the flags are raised, so a stage object created in between still
// finds the stop. The latest request wins: ENGINE_DESTRUCT after LOW_DISK_SPACE makes a later
// stop_check() report STOPPED.
void Engine::request_stop(StopReason reason) {
    logger->debug("Engine::request_stop({})", stop_reason_name(reason));
    stop_reason.exchange(reason);
    {
        // Keeps the stage objects from being dropped while their flags are raised.
        std::lock_guard lock(stage_mutex);
        raise_stage_stop_flags();
    }
    wake_cv.notify_all();
    logger->debug("Engine::request_stop() complete");
}

void Engine::reached(std::string_view step) {
    if (step_hook) step_hook(step);
}

void Engine::finish_job() {
    {
        // Changing the flag under wake_mutex keeps the change from falling between a waiter's test
        // and its sleep, where the notify would be lost.
        std::lock_guard lock(wake_mutex);
        running.store(false);
    }
    wake_cv.notify_all();
}

void Engine::pause_between_stages() {
    // The heap the stage before freed goes back to the system before the next one plans within the
    // budget as if the memory were all its own.
    malloc_trim(0);
    std::unique_lock lock(wake_mutex);
    // The predicate is tested before sleeping, so a stop that is already stored returns at once,
    // and a wake for another reason does not shorten the pause. The result is ignored: the stage
    // that follows is handed the stop, and the stop_check() after it ends the job.
    wake_cv.wait_for(lock, std::chrono::seconds(1), [this] { return stop_reason.load() != StopReason::CONTINUE; });
}

// Sets only the state; the caller must still return through finish_job(). A user stop and
// ENGINE_DESTRUCT both become STOPPED.
bool Engine::stop_check() {
    const StopReason reason = stop_reason.load();
    if (reason == StopReason::CONTINUE) return false;
    if (reason == StopReason::LOW_DISK_SPACE) {
        set_state(JobState::LOW_DISK_SPACE);
        logger->info("Low disk space detected");
    } else {
        logger->info("Processing stopped");
        set_state(JobState::STOPPED);
    }
    return true;
}

DownloadSettings Engine::default_download_settings() {
    DownloadSettings s;
    s.download_bucket = cloud::build_settings::download_bucket;
    s.head_probe_domain = cloud::build_settings::head_probe_domain;
    return s;
}

// Works on a copy of the job so that progress_mutex is not held during the download. The hooks
// capture `this` and are handed to a Downloader that is local to this call.
DownloadFileState Engine::download_stage() {
    JobParams params;
    {
        std::lock_guard lock(progress_mutex);
        params = job;
    }
    std::vector<DownloadSource> sources;
    for (const auto& file : params.files)
        sources.push_back(DownloadSource{file->downlink_link, file->size_bytes, file->md5_sum});
    // Also a copy: the run's identity is filled in here while the member keeps its configured
    // values.
    DownloadSettings settings = download_settings;
    settings.run_uuid = config->run_uuid;
    DownloadHooks hooks;
    hooks.stop_reason = [this] { return stop_reason.load(); };
    hooks.request_stop = [this](StopReason reason) { request_stop(reason); };
    hooks.set_stage_download = [this] { set_stage(JobStage::DOWNLOAD); };
    hooks.set_error_msg = [this](const std::string& text) { set_error_msg(text); };
    hooks.set_download_rate = [this](double rate) { download_rate.store(rate); };
    hooks.download_rate = [this] { return download_rate.load(); };
    // `running` is cleared by the job thread when the stage fails (finish_job wakes the monitor).
    hooks.storage_client = [this]() -> std::shared_ptr<const cloud::StorageClient> {
        // Asked again at each call rather than once; without an authenticator the Downloader gets
        // an empty pointer.
        return authenticator ? authenticator->get_s3_client() : nullptr;
    };
    hooks.function_client = [this]() -> std::shared_ptr<const cloud::FunctionClient> {
        return authenticator ? authenticator->get_lambda_client() : nullptr;
    };
    Downloader downloader(downloads, download_dir, settings, std::move(hooks), logger);
    return downloader.download_stage(sources, hash_string_set(params.files));
}

void Engine::engine_thread_func() {
    // Writing to a connection the peer has closed raises SIGPIPE, which by default kills the
    // process. Ignored, the write fails with an error instead. The setting holds for the whole
    // process, not just this thread.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        logger->debug("Engine::engine_thread_func()");
        JobParams params;
        std::shared_ptr<ZDCMetadata> metadata;
        {
            std::lock_guard lock(progress_mutex);
            metadata = job.zdc_metadata();
            collection_id = metadata->basename;
            params = job;
        }
        // Done before the checkpoint is looked up, so that the job does not resume from files that
        // are about to be removed.
        if (params.force_clean) {
            logger->info("Cleaning prep directory of old {} files", metadata->basename);
            force_clean(prep_dir, metadata->basename, logger);
        }
        // The lookup takes the pointer by reference and may replace it, which is why the job and
        // the local params are given `metadata` again below.
        const ResumePoint resume{get_stage_from_checkpoint(metadata)};
        {
            std::lock_guard lock(progress_mutex);
            job.metadata = metadata;
            params.metadata = metadata;
        }
        set_state(JobState::RUNNING);
        set_stage(JobStage::PREP);
        // With no checkpoint the code is INT32_MIN, below -2, so a key is made; -2 and -1 mean a
        // key is already stored and must be kept.
        if (resume.needs_new_key()) {
            logger->info("Starting with no checkpoint");
            gen_and_save_encryption_key(metadata);
            reached("key_stored");
        }

        set_stage(JobStage::DOWNLOAD);
        const DownloadFileState d = download_stage();
        if (d != DownloadFileState::SUCCESS) {
            // Tested before the download's own result, because a low-disk stop comes back as
            // UNKNOWN and would otherwise end as FAILED.
            if (stop_reason.load() == StopReason::LOW_DISK_SPACE) {
                set_state(JobState::LOW_DISK_SPACE);
                logger->info("Low disk space detected");
            } else if (d == DownloadFileState::STOPPED) {
                set_state(JobState::STOPPED);
                logger->info("Download stopped");
            } else if (d == DownloadFileState::PREVENTED) {
                set_state(JobState::PREVENT_VOV_DOWNLOADS);
                logger->info("Prevent vov downloads switch");
            } else if (d == DownloadFileState::THROTTLED) {
                set_state(JobState::THROTTLE_VOV_DOWNLOADS);
                logger->info("Max concurrent downloads reached");
            } else {
                set_state(JobState::FAILED);
                logger->error("Download failed");
            }
            finish_job();
            return;
        }
        if (params.download_only) {
            logger->info("Processing disabled. Download completed.");
            set_state(JobState::COMPLETED);
            finish_job();
            return;
        }

        set_stage(JobStage::PREP);
        // Stage ONE found the power range; a job resumed after it must publish that range, not
        // the empty one preparation starts from.
        const MinMax power = metadata->bounds.power;
        initialize_zdc_metadata(params, download_dir, prep_progress, metadata, logger);
        if (resume.stage_one_done()) metadata->bounds.power = power;
        log_collection_info(metadata, logger);
        if (stop_check()) return finish_job();

        set_stage(JobStage::ONE);
        if (!resume.stage_one_done()) {
            process_level_0(metadata);
            // The stage's work figure stops short of the job's area by the samples no whole FFT
            // covers; a stage that ran to its end is done, and shows so.
            if (stop_reason.load() == StopReason::CONTINUE) stage_one.value = prep_progress.total_area.load();
        } else {
            // A skipped stage must still show as complete. Stage ONE measures its progress in
            // area, so its full value is the job's total; TWO and THREE use 100.0.
            stage_one.value = prep_progress.total_area.load();
        }
        // Reached for a skipped or stopped stage too, since the stop is checked only afterwards.
        reached("stage_one_done");
        if (stop_check()) return finish_job();

        set_stage(JobStage::TWO);
        pause_between_stages();
        // With code 2, stages ONE and TWO are skipped, THREE runs and finalisation follows; with
        // code 1, work begins here.
        if (resume.stage_two_done()) {
            stage_two.value = 100.0;
        } else {
            process_level_0_merge(metadata);
        }
        reached("stage_two_done");
        if (stop_check()) return finish_job();

        set_stage(JobStage::THREE);
        pause_between_stages();
        if (resume.stage_three_done()) {
            stage_three.value = 100.0;
        } else {
            process_level_N(metadata);
        }
        reached("stage_three_done");
        if (stop_check()) return finish_job();

        // A stop from here on does not interrupt: finalisation is short and re-runnable.
        set_stage(JobStage::FINALIZE);
        pause_between_stages();
        // Code 3 still runs finalisation, to resume it; a higher code goes straight to COMPLETED.
        if (resume.finalisation_to_run()) finalize_and_cleanup(metadata);
        set_state(JobState::COMPLETED);
        logger->debug("Engine::engine_thread_func() complete");
    } catch (const std::exception& e) {
        logger->error("Engine::engine_thread_func() exception: {}", e.what());
        // The text first: setting the state is what writes the job-progress record.
        set_error_msg(failure_text);
        set_error_cause(escape_text(e.what()));
        set_state(JobState::FAILED);
    } catch (...) {
        // An exception that left the thread function would terminate the process, so this last
        // handler turns it into a failed job.
        logger->error("Engine::engine_thread_func() unknown error");
        set_error_msg(unknown_failure_text);
        set_state(JobState::FAILED);
    }
    finish_job();
}

}  // namespace zelvane

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/logger.h>

#include "archive/oda_file.hpp"
#include "cloud/outcome.hpp"
#include "config/local_backend_config.hpp"
#include "data/encryption.hpp"
#include "data/iq_metadatum.hpp"
#include "data/zel_metadatum.hpp"
#include "engine/downloader.hpp"
#include "engine/engine_progress.hpp"

namespace zelvane {

namespace cloud {
class TableClient;
}

struct ConfigStruct;
class ZDCMetadata;
class Tiler0;
class Tile0Merger;
class TilerN;

// The resume code of a job with nothing to resume.
inline constexpr std::int32_t no_checkpoint = INT32_MIN;

// What a job's checkpoint says is done, by its resume code (Engine::get_stage_from_checkpoint):
// no_checkpoint; -2 or -1, the key stored; or the step to resume: 0 stage ONE (from its own
// checkpoint), 1 stage TWO, 2 stage THREE, 3 finalisation. The download stage always runs.
struct ResumePoint {
    std::int32_t code = no_checkpoint;

    // The collection key is made (and stored) anew.
    bool needs_new_key() const { return code < -2; }
    bool stage_one_done() const { return code >= 1; }
    bool stage_two_done() const { return code >= 2; }
    bool stage_three_done() const { return code >= 3; }
    bool finalisation_to_run() const { return code <= 3; }
};

// Writes the checkpoint that holds only its kind (254, the key stored) and the finalisation
// checkpoint (kind 3 with its step: 0 started, 1 published, 2 fragmented files deleted).
void save_simple_checkpoint(const std::string& directory, const std::shared_ptr<ZDCMetadata>& metadata,
                            std::uint8_t kind, const std::shared_ptr<spdlog::logger>& logger);
void save_finalize_checkpoint(const std::string& directory, const std::shared_ptr<ZDCMetadata>& metadata,
                              std::uint8_t step, const std::shared_ptr<spdlog::logger>& logger);

// Runs one job at a time on a thread of its own: preparation, the collection key and its cloud
// record, the download stage, stages ONE to THREE and finalisation, resuming from the
// collection's checkpoint. The window's thread calls start, request_stop, is_running and
// state_for_stage; the progress part is read every frame.
//
// Locks: start_mutex alone; stage_mutex alone (held while a stage object is made or dropped and
// while stop flags are raised); progress_mutex before the download records' mutex. No lock is
// held while a stage runs.
class Engine : public EngineProgress {
public:
    explicit Engine(std::shared_ptr<AnonAwsAuthenticator> authenticator);
    // Stops a running job (ENGINE_DESTRUCT) and waits for its threads.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // False while a job runs. Throws (and leaves the engine able to start again) when the job
    // cannot be set up: inconsistent sample rates, no usable local backend.
    bool start(const ODAFileSet& next_collection, const JobParams& params);
    bool is_running() const { return running.load(); }
    // The download directory of the current or last job; set by start, so read it on start's thread.
    const std::filesystem::path& job_download_dir() const { return download_dir; }
    JobState state_for_stage(JobStage value) const;
    // Remembered until the job ends, so a stop that comes while no stage object exists (during
    // preparation or a pause) stops the next stage.
    void request_stop(StopReason reason);

    // ---- Collection preparation
    static void force_clean(const std::filesystem::path& prep_dir, const std::string& basename,
                            const std::shared_ptr<spdlog::logger>& logger);
    static void initialize_zdc_metadata(const JobParams& job, const std::filesystem::path& download_dir,
                                        PrepProgress& progress, const std::shared_ptr<ZDCMetadata>& metadata,
                                        const std::shared_ptr<spdlog::logger>& logger);
    static void log_collection_info(const std::shared_ptr<ZDCMetadata>& metadata,
                                    const std::shared_ptr<spdlog::logger>& logger);

    // ---- Collection key and resume (one collection-records table, keyed by collection_id)
    // False when there is no ".uuid" file; throws when the file or the cloud record cannot be
    // read. Also used by the archive browser's worker.
    bool load_existing_encryption_key(const std::string& directory, const std::string& collection_id, std::string& uuid,
                                      AesKey& key, AesIv& iv);
    void gen_and_save_encryption_key(const std::shared_ptr<ZDCMetadata>& metadata);
    cloud::Outcome<cloud::Empty> put_collection_item(const std::shared_ptr<ZDCMetadata>& metadata);
    std::int32_t get_stage_from_checkpoint(std::shared_ptr<ZDCMetadata>& metadata);

    // ---- Finalisation
    void finalize_and_cleanup(const std::shared_ptr<ZDCMetadata>& metadata);
    bool validate_zds(const ZelMetadatumSetPtr& records);
    bool validate_iqs(const IQMetadatumSetPtr& records);
    cloud::Outcome<cloud::Empty> update_plain_zdc_hash(const std::shared_ptr<ZDCMetadata>& metadata);

    // ---- Stage runners (job thread)
    void process_level_0(const std::shared_ptr<ZDCMetadata>& metadata);
    void process_level_0_merge(const std::shared_ptr<ZDCMetadata>& metadata);
    void process_level_N(const std::shared_ptr<ZDCMetadata>& metadata);
    // Before stage THREE starts or resumes: the merged index files must be what stage TWO wrote.
    // A damaged one is merged again when stage ONE's files are there; otherwise the job fails.
    void prove_merged_index(const std::shared_ptr<ZDCMetadata>& metadata);

    // The download stage: SUCCESS when every raw file of the job lies complete in download_dir
    // (Downloader::download_stage tells the other results). The job thread ends the job on any
    // other result (and clears `running` itself).
    DownloadFileState download_stage();

    // The download stage's remote names and timing (the bucket and head-probe domain are build
    // settings; the run's identity is filled in when a job starts).
    DownloadSettings download_settings = default_download_settings();
    static DownloadSettings default_download_settings();

    // The collection-records table of every lookup, put and final put.
    std::string collections_table;
    // Where new collection keys come from (the system's random generator; tests make it fail).
    std::function<bool(AesKey&, AesIv&)> key_source = generate_key_iv;
    // Called on the job thread right after each step the engine itself records ("key_stored",
    // "stage_one_done", "stage_two_done", "stage_three_done", "finalize_0", "finalize_1",
    // "finalize_2"): tests stop a child process there.
    std::function<void(std::string_view)> step_hook;

    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<ConfigStruct> config;

protected:
    void engine_thread_func();
    void disk_space_monitor();

    // Ends the job when a stop was requested; true when it did.
    bool stop_check();
    // One second between stages, cut short by a stop request.
    void pause_between_stages();
    void reached(std::string_view step);
    // The job's end: running false, and the monitor woken.
    void finish_job();
    void join_job_threads();
    // Raises the stop flag of every stage object that exists; stage_mutex is held.
    void raise_stage_stop_flags();
    // Makes a stage object in `slot` under stage_mutex (handing on a stop that came while none
    // existed), runs it without the lock, and drops it under the lock on every way out.
    template <class Stage, class Make, class Run>
    void run_stage(std::shared_ptr<Stage>& slot, Make&& make, Run&& run);
    std::shared_ptr<cloud::TableClient> table_client();

    std::atomic<StopReason> stop_reason{StopReason::CONTINUE};
    std::mutex start_mutex;
    std::atomic<bool> running{false};
    std::shared_ptr<std::thread> job_thread;

    std::mutex stage_mutex;
    std::shared_ptr<Tiler0> tiler0;
    std::shared_ptr<Tile0Merger> merger;
    std::shared_ptr<TilerN> tiler_n;

    std::shared_ptr<std::thread> disk_monitor_thread;

    // Wakes the pauses between stages and the disk-space monitor.
    std::mutex wake_mutex;
    std::condition_variable wake_cv;

    std::filesystem::path download_dir;
    LocalBackendConfig backend;
};

}  // namespace zelvane

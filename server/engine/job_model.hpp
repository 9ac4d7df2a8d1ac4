#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "archive/oda_file.hpp"
#include "data/stage_progress.hpp"
#include "data/zdc_metadata.hpp"

#include "cloud/attribute_value.hpp"
#include "engine/stop_reason.hpp"

namespace zelvane {

class ZDCMetadata;

// The job request: edited by the job-settings panel, copied into the engine when a job starts.
// A copy shares `metadata` with the record it was copied from.
struct JobParams {
    bool swap_iq = false;
    bool inv_chan_order = false;
    bool enable_iq = false;  // the configured server.engine.iq_default
    bool download_only = false;
    float desired_bin_size = 10.0f;  // Hz
    bool force_clean = false;
    std::uint64_t limit_num_ffts = 0;
    ODAFileSet files;           // the archive files of the collection, in set order
    std::string uuid;           // the job's own id, made anew by prepare()
    std::string collection_id;  // 32 hex digits, set by prepare()
    std::shared_ptr<ZDCMetadata> metadata;

    // The defaults; enable_iq from the configuration (throws when there is none).
    JobParams();

    // 1 / tbin of the first file, Hz. Throws when there are no files.
    double sample_rate() const;
    // A new job id, the sample-rate check ("Sample rate is inconsistent!") and the collection
    // id. A record made for earlier files is dropped.
    void prepare();
    // The job's collection-details record, made on the first call from the request alone.
    std::shared_ptr<ZDCMetadata> zdc_metadata();
    // (file name, MD5) of every file in set order. Throws for a name that is not plain.
    IQFileList iq_file_list() const;
    // nfft from the sample rate and desired_bin_size; overlap is half of it.
    std::uint64_t nfft() const;
    // The request as the map of the job-progress cloud record.
    static cloud::AttributeValue toDynamo(const JobParams& params);
};

// Why settings cannot give a collection, in words for the user; empty when they can. A resolution
// must be a positive, finite number of Hz.
std::string resolution_problem(double bin_hz);
// Every FFT of a job lies within one raw file: the FFT of the resolution must not be longer than
// the samples of a channel in the shortest file (`file` names it).
std::string fft_length_problem(double bin_hz, double sample_rate, std::int64_t samples, const std::string& file);
// The finest resolution, to the 0.001 Hz of the settings field, whose FFT fits `samples`; NaN when
// none does.
double finest_fitting_resolution(double sample_rate, std::int64_t samples);

// Tiles of every collection are 1024 x 1024 pixels.
inline constexpr TileSize collection_tile_size{1024, 1024};

enum class JobState : std::int32_t {
    NOT_STARTED = 0,
    IDLE = 1,
    RUNNING = 2,
    FAILED = 3,
    STOPPED = 4,
    COMPLETED = 5,
    PREVENT_VOV_DOWNLOADS = 6,
    THROTTLE_VOV_DOWNLOADS = 7,
    LOW_DISK_SPACE = 8,
};

enum class JobStage : std::int32_t {
    DOWNLOAD = 0,
    VERIFY_MD5 = 1,
    PREP = 2,
    ONE = 3,
    TWO = 4,
    THREE = 5,
    FINALIZE = 6,
};

// The enumerator's name; "UNKNOWN-{:d}" for a state or stage without one.
std::string job_state_name(JobState state);
std::string job_stage_name(JobStage stage);

// Progress of the preparation step. The window reads the figures every frame without a lock.
struct PrepProgress {
    std::atomic<std::int64_t> file_index{0};  // archive file being examined; -1 before the first
    std::atomic<double> total_area{0.0};      // Hz x s over the job's files: stage ONE's total

    PrepProgress() = default;
    PrepProgress(const PrepProgress&) = delete;
    PrepProgress& operator=(const PrepProgress&) = delete;
    void reset() {
        file_index.store(0, std::memory_order_relaxed);
        total_area.store(0.0, std::memory_order_relaxed);
    }
};

// Progress of finalisation: the data fragment being published of how many.
struct FinalizeProgress {
    std::atomic<std::uint64_t> file_index{0};
    std::atomic<std::uint64_t> file_count{0};
    std::atomic<std::int64_t> start_time{StageProgress::now_seconds()};
    std::atomic<std::int64_t> elapsed{0};

    FinalizeProgress() = default;
    FinalizeProgress(const FinalizeProgress&) = delete;
    FinalizeProgress& operator=(const FinalizeProgress&) = delete;
    void reset() {
        file_index.store(0, std::memory_order_relaxed);
        file_count.store(0, std::memory_order_relaxed);
        start_time.store(StageProgress::now_seconds(), std::memory_order_relaxed);
        elapsed.store(0, std::memory_order_relaxed);
    }
};

}  // namespace zelvane

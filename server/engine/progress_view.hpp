#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/download_manager.hpp"
#include "engine/job_model.hpp"

namespace zelvane {

// One running transfer's figures as of this frame.
struct TransferFigures {
    std::uint64_t file_number = 0;
    double percent = 0.0;
    double rate = 0.0;  // bytes per second
    double eta = -1.0;  // seconds left; negative when it cannot be told
};

// One file's MD5 check as of this frame.
struct FileCheck {
    std::uint64_t file_number = 0;
    double md5_progress = 0.0;  // 0 not started, 1 running, 100 taken
    bool md5_matches = false;   // once taken: the local file's MD5 is the archive's
};

struct StageFigures {
    double value = 0.0;  // stage ONE: Hz x s done; stages TWO and THREE: percent
    std::uint64_t checkpoints = 0;
    std::int64_t elapsed = 0;
};

// What the progress panel draws in one frame: a copy of the job's status, taken under the
// engine's own locks by EngineProgress::frame_progress, so the window never holds them.
struct ProgressView {
    JobState state = JobState::NOT_STARTED;
    JobStage stage = JobStage::DOWNLOAD;
    std::string prep_dir;
    std::string public_dir;
    std::string collection_id;
    std::string error_msg;
    std::string error_cause;  // a failed job's cause in its own words, escaped
    std::size_t job_files = 0;

    std::uint64_t download_file_count = 0;  // files of the job's file set
    std::vector<TransferFigures> transfers;
    std::vector<FileCheck> files;      // the result records of the current attempt, in their order
    std::uint64_t verified_files = 0;  // complete files whose MD5 is the archive's
    Md5Line md5;                       // the MD5 line; nothing busy once the download stage is over

    std::int64_t prep_file_index = 0;
    double total_area = 0.0;  // stage ONE's total, Hz x s
    StageFigures stage_one;
    StageFigures stage_two;
    StageFigures stage_three;
    std::uint64_t finalize_file_index = 0;
    std::uint64_t finalize_file_count = 0;
    std::int64_t finalize_elapsed = 0;
    std::int64_t duration = 0;

    // A stage's line shows the job's state while the job is at that stage, else IDLE.
    JobState state_for_stage(JobStage value) const { return value == stage ? state : JobState::IDLE; }
};

}  // namespace zelvane

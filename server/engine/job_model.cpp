/*
 * Sets a new job request's IQ default from the configuration and turns job states, stages and stop
 * reasons into text. The three name functions are pure switches that handle values outside their
 * enumerators after the switch.
 */
#include "engine/job_model.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/config_struct.hpp"

namespace zelvane {

// Overrides the member's in-class false. EngineProgress holds a JobParams, so the configuration
// must be loaded before one of those is built too.
JobParams::JobParams() : enable_iq(Config::get_config_struct()->server.engine.iq_default) {}

std::string job_state_name(JobState state) {
    switch (state) {
        case JobState::NOT_STARTED: return "NOT_STARTED";
        case JobState::IDLE: return "IDLE";
        case JobState::RUNNING: return "RUNNING";
        case JobState::FAILED: return "FAILED";
        case JobState::STOPPED: return "STOPPED";
        case JobState::COMPLETED: return "COMPLETED";
        case JobState::PREVENT_VOV_DOWNLOADS: return "PREVENT_VOV_DOWNLOADS";
        case JobState::THROTTLE_VOV_DOWNLOADS: return "THROTTLE_VOV_DOWNLOADS";
        case JobState::LOW_DISK_SPACE: return "LOW_DISK_SPACE";
    }
    // Reached only by a number cast to the enum: 9 gives "UNKNOWN-9". The cast is needed because
    // {:d} takes an integer, not a scoped enum.
    return fmt::format("UNKNOWN-{:d}", static_cast<std::int32_t>(state));
}

std::string job_stage_name(JobStage stage) {
    switch (stage) {
        case JobStage::DOWNLOAD: return "DOWNLOAD";
        case JobStage::VERIFY_MD5: return "VERIFY_MD5";
        case JobStage::PREP: return "PREP";
        case JobStage::ONE: return "ONE";
        case JobStage::TWO: return "TWO";
        case JobStage::THREE: return "THREE";
        case JobStage::FINALIZE: return "FINALIZE";
    }
    return fmt::format("UNKNOWN-{:d}", static_cast<std::int32_t>(stage));
}

std::string stop_reason_name(StopReason reason) {
    switch (reason) {
        case StopReason::CONTINUE: return "CONTINUE";
        case StopReason::LOW_DISK_SPACE: return "LOW_DISK_SPACE";
        case StopReason::USER_REQUEST: return "USER_REQUEST";
        case StopReason::ENGINE_DESTRUCT: return "ENGINE_DESTRUCT";
        case StopReason::PREVENT_SWITCH: return "PREVENT_SWITCH";
        case StopReason::THROTTLE_SWITCH: return "THROTTLE_SWITCH";
    }
    // Unlike the state and stage names, this fallback drops the number.
    return "UNKNOWN";
}

}  // namespace zelvane

/*
 * Gives the cloud layer a logger that is never null, so callers can log without a check.
 */
#include "cloud/cloud_log.hpp"

#include <spdlog/sinks/null_sink.h>

namespace zelvane::cloud {

std::shared_ptr<spdlog::logger> cloud_logger() {
    // Looked up on every call, so a logger registered later takes over from the silent one.
    if (auto logger = spdlog::get("AnonAwsAuth")) return logger;
    static const auto silent = std::make_shared<spdlog::logger>("cloud_silent",
                                                                std::make_shared<spdlog::sinks::null_sink_mt>());
    return silent;
}

}  // namespace zelvane::cloud

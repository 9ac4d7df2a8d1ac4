#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace zelvane {

// The product word, first element of the keys of uploaded log objects.
inline constexpr const char* product_word = "zelvane";

// The ordered names of every component logger of this process. Filled at start-up before
// init_loggers(); child loggers append their names later (under logger_names_mutex).
extern std::vector<std::string> logger_names;
extern std::mutex logger_names_mutex;

void add_common_logger_names();
void add_engine_logger_names();
void add_explorer_logger_names();

// Creates the one colour console sink (level info) and one registered logger per listed name,
// each at level trace so that filtering happens in the sinks. Every logger's second sink is the
// upload slot.
void init_loggers();

// The second sink of every component logger: empty until the log upload is switched on. Sinks
// are added to it (thread-safely) rather than to the loggers, whose own sink lists must not
// change while other threads log. Emptied by drop_all_loggers.
const std::shared_ptr<spdlog::sinks::dist_sink_mt>& upload_slot();

// Sets the level of the sink at position sink_index (0 console, 1 log upload) of every listed
// logger. Throws "Logger {} not found" for a listed name with no registered logger.
void set_log_level(const int& sink_index, spdlog::level::level_enum level);

// The parent's logger for an empty suffix, else the child "parent_suffix", cloned from the parent
// on first use. Throws "Parent logger {} not found".
std::shared_ptr<spdlog::logger> get_logger(const std::string& parent, const std::string& suffix);

// Drops every logger from the registry at the end of the process. The library's default logger is
// replaced by a silent one, so a stray log call after this point is harmless.
void drop_all_loggers();

// The console sink level for a configured loglevel (0 err .. 5 critical); false for other values.
bool console_level_for(int loglevel, spdlog::level::level_enum& level);

// True when a logger would emit a message of this level through at least one of its sinks. Use it
// to guard debug and trace lines inside hot loops, whose loggers are all at trace level.
inline bool log_enabled(const spdlog::logger& logger, spdlog::level::level_enum level) {
    if (!logger.should_log(level)) return false;
    for (const auto& sink : logger.sinks()) {
        if (sink->should_log(level)) return true;
    }
    return false;
}

}  // namespace zelvane

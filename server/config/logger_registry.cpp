/*
 * Sets up named loggers that share two sinks, a console and an upload slot. The names are
 * collected first, init_loggers() then registers one logger for each, and get_logger() adds
 * children on demand. The loggers let everything from trace level up through, so the sinks decide
 * what comes out. The name list must agree with the library's registry, because set_log_level()
 * throws for a listed name without a logger; setup, level changes and the creation of children
 * hold one mutex for that reason.
 */
#include "config/logger_registry.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/null_sink.h>

namespace zelvane {

std::vector<std::string> logger_names;
std::mutex logger_names_mutex;

void add_common_logger_names() {
    for (const char* name : {"AnonAwsAuth", "AwsLogin", "Config", "Eula", "PluginFactories"}) {
        logger_names.emplace_back(name);
    }
}

// Has "main", "IQPlane" and the common names in common with the explorer list. Calling both
// functions before init_loggers() would make the second registration of such a name throw.
void add_engine_logger_names() {
    add_common_logger_names();
    for (const char* name :
         {"Engine", "EngineProgress", "Stage1Plane", "Stage1", "Stage1Writer", "IQPlane", "IQWriter", "GupHead",
          "GupRead", "main", "ZelCentral", "Server", "Stage2", "Stage3", "Stage3Writer"}) {
        logger_names.emplace_back(name);
    }
}

void add_explorer_logger_names() {
    add_common_logger_names();
    for (const char* name : {"AwsBackend",
                             "LocalAuth",
                             "HttpAuth",
                             "MockAuth",
                             "ZDSAssembler",
                             "IQAssembler",
                             "PfbResampler",
                             "Mock",
                             "Local",
                             "Http",
                             "Client",
                             "OverlayRenderer",
                             "MockLogin",
                             "LocalLogin",
                             "HttpLogin",
                             "PlaneContent",
                             "Plane",
                             "PlaneBuffer",
                             "IQPlaneContent",
                             "IQPlane",
                             "IQPlaneBuffer",
                             "main",
                             "Portal",
                             "Heckbert",
                             "MajorTick",
                             "TickDimens",
                             "IQProcHandler",
                             "CandidateTagQueue",
                             "SingleCandidateTagBbox",
                             "CandidateTagBbox",
                             "ZoomInTool",
                             "AxesLayer",
                             "ManualTag",
                             "ZoomOutTool",
                             "PanTool",
                             "TagBbox",
                             "NaturalAudioProc",
                             "DebugNoneIQProc",
                             "NoopFileProc",
                             "AudioSink",
                             "FileSink"}) {
        logger_names.emplace_back(name);
    }
}

const std::shared_ptr<spdlog::sinks::dist_sink_mt>& upload_slot() {
    // Off while empty, so that the level checks of hot loops still see only the console.
    static const auto slot = [] {
        auto s = std::make_shared<spdlog::sinks::dist_sink_mt>();
        s->set_level(spdlog::level::off);
        return s;
    }();
    return slot;
}

void init_loggers() {
    auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic);
    // The console takes info and above while the loggers pass trace: a debug message gets through
    // the logger and stops at this sink.
    console->set_level(spdlog::level::info);
    std::lock_guard lock(logger_names_mutex);
    for (const auto& name : logger_names) {
        // The order fixes the indexes used by set_log_level(). Both sinks are shared objects, so a
        // level set through one logger holds for the others too.
        auto logger = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{console, upload_slot()});
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
}

void set_log_level(const int& sink_index, spdlog::level::level_enum level) {
    std::lock_guard lock(logger_names_mutex);
    for (const auto& name : logger_names) {
        auto logger = spdlog::get(name);
        // Checked before the index, so a missing logger is reported even for an index that changes
        // nothing. Levels set earlier in the loop stay set.
        if (!logger) throw std::runtime_error(fmt::format("Logger {} not found", name));
        if (sink_index != 0 && sink_index != 1) continue;
        auto& sinks = logger->sinks();
        // A logger without the upload sink has nothing at position 1: leave it alone.
        if (static_cast<std::size_t>(sink_index) >= sinks.size()) continue;
        sinks[static_cast<std::size_t>(sink_index)]->set_level(level);
    }
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& parent, const std::string& suffix) {
    auto parent_logger = spdlog::get(parent);
    if (!parent_logger) throw std::runtime_error(fmt::format("Parent logger {} not found", parent));
    if (suffix.empty()) return parent_logger;
    const std::string child_name = fmt::format("{}_{}", parent, suffix);
    // Held from the lookup to the registration: a second thread asking for the same child waits
    // and then finds it, instead of registering the name twice, which would throw.
    std::lock_guard lock(logger_names_mutex);
    if (auto existing = spdlog::get(child_name)) return existing;
    logger_names.push_back(child_name);
    // A clone takes over the parent's level and sink pointers, so a child "Eula_x" writes to the
    // same console and upload slot as "Eula".
    std::shared_ptr<spdlog::logger> child = parent_logger->clone(child_name);
    spdlog::register_logger(child);
    return child;
}

void drop_all_loggers() {
    spdlog::drop_all();
    // Loggers still held elsewhere keep pointing at the slot; emptying it cuts them off from the
    // upload sinks. The entries of logger_names remain, so set_log_level() throws at the first of
    // them from now on.
    upload_slot()->set_sinks({});
    upload_slot()->set_level(spdlog::level::off);
    // drop_all also removes the default logger; a later spdlog::info() would dereference null.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>()));
}

// Values 0 to 4 grow more verbose, but 5 is the quietest, not the next step. For other values
// level is left untouched, so the caller must check the result before using it.
bool console_level_for(int loglevel, spdlog::level::level_enum& level) {
    switch (loglevel) {
        case 0: level = spdlog::level::err; return true;
        case 1: level = spdlog::level::warn; return true;
        case 2: level = spdlog::level::info; return true;
        case 3: level = spdlog::level::debug; return true;
        case 4: level = spdlog::level::trace; return true;
        case 5: level = spdlog::level::critical; return true;
        default: return false;
    }
}

}  // namespace zelvane

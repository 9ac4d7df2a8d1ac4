/*
 * Keeps two acceptance records as small YAML files in the share directory, with a copy of each in
 * an atomic flag. A setter stores its flag and rewrites its file, then marks the flags stale; the
 * next query re-reads both files before it answers. What a query returns after a write is
 * therefore what the disk holds, not merely what was asked for.
 */
#include "config/eula.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <yaml-cpp/yaml.h>

#include "config/config.hpp"
#include "config/logger_registry.hpp"
#include "data/utilities.hpp"

namespace fs = std::filesystem;

namespace zelvane {

namespace {

constexpr const char* kExplorerFile = "explorer_eula.yml";
constexpr const char* kEngineFile = "engine_eula.yml";

}  // namespace

Eula::Eula() : config_struct(Config::get_config_struct()), logger(get_logger("Eula", "")) { reload(); }

bool Eula::read_file(const char* file_name) {
    const fs::path path = fs::path(config_struct->share_path) / file_name;
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    try {
        const YAML::Node doc = YAML::LoadFile(path.string());
        if (!doc.IsMap()) return false;
        const YAML::Node accepted = doc["accepted"];
        // The presence of a value decides, not its content: a timestamp gives true, a null or a
        // missing key gives false. IsDefined() comes first because IsNull() throws on the node of
        // a missing key.
        return accepted.IsDefined() && !accepted.IsNull();
    } catch (const std::exception& e) {
        // An unreadable record counts as not accepted: the screen shows and Accept rewrites it.
        logger->warn("Unable to read {}: {}", escape_text(path.string()), escape_text(e.what()));
        return false;
    }
}

void Eula::reload() {
    explorer_flag = read_file(kExplorerFile);
    engine_flag = read_file(kEngineFile);
    reload_pending = false;
}

bool Eula::explorer_accepted() {
    if (reload_pending) reload();
    return explorer_flag;
}

bool Eula::engine_accepted() {
    if (reload_pending) reload();
    return engine_flag;
}

void Eula::write_file(const char* file_name, bool accepted) {
    const fs::path path = fs::path(config_struct->share_path) / file_name;
    YAML::Node map(YAML::NodeType::Map);
    if (accepted) {
        map["accepted"] = static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    } else {
        // An explicit null keeps the file a map with the key present, which read_file() takes as
        // not accepted.
        map["accepted"] = YAML::Node(YAML::NodeType::Null);
    }
    YAML::Emitter out;
    out << map;
    std::ofstream file(path, std::ios::trunc);
    file << out.c_str() << '\n';
    // Buffered output is pushed out here, so the stream test below also sees a write that fails
    // late.
    file.flush();
    if (!file) logger->warn("Unable to write {}", path.string());
    reload_pending = true;
}

void Eula::set_explorer_accepted(const bool& accepted) {
    explorer_flag = accepted;
    write_file(kExplorerFile, accepted);
}

void Eula::set_engine_accepted(const bool& accepted) {
    engine_flag = accepted;
    write_file(kEngineFile, accepted);
}

}  // namespace zelvane

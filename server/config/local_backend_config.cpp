/*
 * Describes one local data directory and takes a snapshot of what lies in it: matching file names,
 * their byte totals and the free space. Each constructor fills the settings and ends in
 * populate(), which runs the four scans, then queries the free space and adds up the totals. The
 * paths all come from resolve_data_path(), so an unresolved environment reference yields empty
 * paths and the scans find nothing. The snapshot stays as it is until populate() or a scan runs
 * again; a scan alone does not update used_bytes.
 */
#include "config/local_backend_config.hpp"

#include <regex>
#include <stdexcept>
#include <system_error>

#include <spdlog/spdlog.h>

#include "config/config_struct.hpp"
#include "config/env_vars.hpp"
#include "config/logger_registry.hpp"
#include "data/utilities.hpp"

namespace zelvane {

namespace fs = std::filesystem;

namespace {

// File names that count as data; anything else is left out of the lists and totals. The
// hexadecimal parts accept lowercase letters only.
struct Patterns {
    std::regex download{R"(^blc.*_guppi_.*\.raw(\.partial)?$)"};
    std::regex public_collection{R"(^[a-f0-9]{32}\.(zdc|zdm)$)"};
    std::regex prep_collection{R"(^[a-f0-9]{32}\.(zdc|zdm|chk)$)"};
    std::regex fragment{R"(^[a-f0-9]{32}-[0-9]+\.zds$)"};
    std::regex collection_dir{R"(^[a-f0-9]{32}$)"};
    std::regex tag{R"(^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}\.zdt$)"};
};

// Compiles the expressions once, on first use; the initialisation of a local static is thread-safe
// and the object is only read afterwards.
const Patterns& patterns() {
    static const Patterns p;
    return p;
}

bool trace_on(const spdlog::logger& log) { return log_enabled(log, spdlog::level::trace); }

// Walks one directory (not recursively), listing and counting the entries whose names match one of
// the two expressions. Throws on a failure of the walk.
void walk(const fs::path& dir, const std::regex& first, const std::regex* second, std::vector<std::string>& files,
          std::uint64_t& bytes) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, first) || (second != nullptr && std::regex_match(name, *second))) {
            // The size is read before the name is stored: if file_size() throws, the list and the
            // total still describe the same files.
            const std::uint64_t size = entry.file_size();
            files.push_back(name);
            bytes += size;
        }
    }
}

// False for an empty path, which stands for an unresolved data directory, and also when the check
// itself fails; the scans then skip the directory.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::exists(p, ec);
}

}  // namespace

LocalBackendConfig::LocalBackendConfig()
    : data_directory((fs::path(default_share_path()) / "engine_data").string()), name("default") {
    populate();
}

// The authentication method, data_directory and name are required: as<>() throws when one is
// missing. The optional enable must be read before populate(), which scans nothing for a disabled
// backend.
LocalBackendConfig::LocalBackendConfig(const YAML::Node& node) {
    authentication_method = node["authentication"]["method"].as<std::string>();
    data_directory = node["data_directory"].as<std::string>();
    if (node["enable"]) enable = node["enable"].as<bool>();
    if (node["check_data_hash"]) check_data_hash = node["check_data_hash"].as<bool>();
    name = node["name"].as<std::string>();
    const auto log = spdlog::default_logger();
    if (trace_on(*log)) log->trace("Creating LocalBackendConfig: {}", escape_text(name));
    populate();
}

LocalBackendConfig::LocalBackendConfig(const std::string& name_, const std::string& data_directory_,
                                       bool check_data_hash_)
    : data_directory(data_directory_), name(name_), check_data_hash(check_data_hash_) {
    populate();
}

YAML::Node LocalBackendConfig::to_yaml() const {
    YAML::Node node(YAML::NodeType::Map);
    node["authentication"]["method"] = authentication_method;
    // Written with its ${NAME} references unresolved, so the stored setting keeps following the
    // environment.
    node["data_directory"] = data_directory;
    node["name"] = name;
    node["enable"] = enable;
    node["check_data_hash"] = check_data_hash;
    return node;
}

std::string LocalBackendConfig::resolve_data_path(fs::path& out) const {
    std::string resolved;
    std::string error = resolve_env_vars(data_directory, resolved);
    // After an error, resolved may hold a half-replaced text, so it is dropped. With ROOT=/srv,
    // "${ROOT}/a" gives "/srv/a"; with ROOT unset the path is empty and the error text is
    // returned.
    out = error.empty() ? fs::path(resolved) : fs::path();
    return error;
}

fs::path LocalBackendConfig::data_path() const {
    fs::path p;
    resolve_data_path(p);
    return p;
}

fs::path LocalBackendConfig::download_path() const {
    const fs::path d = data_path();
    // Joining onto an empty path would give the relative path "downloads", a place under the
    // working directory, so the empty path is passed on instead.
    return d.empty() ? d : d / "downloads";
}

fs::path LocalBackendConfig::public_path() const {
    const fs::path d = data_path();
    return d.empty() ? d : d / "public";
}

fs::path LocalBackendConfig::prep_path() const {
    const fs::path d = data_path();
    return d.empty() ? d : d / "prep";
}

void LocalBackendConfig::create_directories() const {
    fs::path data;
    const std::string error = resolve_data_path(data);
    if (!error.empty()) throw std::runtime_error(error.substr(error.find_first_not_of('\n')));
    // Resolution can succeed with an empty result, for an empty setting or a variable set to
    // nothing. Without this check the directories below would be created relative to the working
    // directory.
    if (data.empty()) throw std::runtime_error("Local backend " + name + " has no data directory");
    fs::create_directories(data);
    fs::create_directories(data / "downloads");
    fs::create_directories(data / "public");
    fs::create_directories(data / "prep");
}

void LocalBackendConfig::populate() {
    if (!enable) {
        free_bytes = used_bytes = download_bytes = public_bytes = prep_bytes = tag_bytes = 0;
        download_files.clear();
        public_files.clear();
        prep_files.clear();
        tag_files.clear();
        return;
    }
    const auto log = spdlog::default_logger();
    const bool trace = trace_on(*log);
    if (trace) log->trace("Populating downloads for LocalBackendConfig: {}", escape_text(name));
    scan_downloads();
    if (trace) log->trace("Populating public for LocalBackendConfig: {}", escape_text(name));
    scan_public();
    if (trace) log->trace("Populating prep for LocalBackendConfig: {}", escape_text(name));
    scan_prep();
    if (trace) log->trace("Populating tag for LocalBackendConfig: {}", escape_text(name));
    scan_tags();

    if (trace) log->trace("Checking available space: {}", escape_text(name));
    fs::path data;
    const std::string error = resolve_data_path(data);
    if (!error.empty()) {
        log->warn("Unable to get available space for local backend {}: {}", escape_text(name),
                  error.substr(error.find_first_not_of('\n')));
        // From here on populate() takes its early return until enable is set again.
        enable = false;
        free_bytes = 0;
    } else {
        std::error_code ec;
        // An empty path is not queried; it gets the error code of a missing directory below, so
        // both cases share one warning and the same disabling.
        const fs::space_info space = data.empty() ? fs::space_info{} : fs::space(data, ec);
        if (data.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        if (ec) {
            log->warn("Unable to get available space for local backend {}: {}", escape_text(name), ec.message());
            enable = false;
            free_bytes = 0;
        } else {
            free_bytes = space.available;
        }
    }
    // Summed after the four scans, also when the space query has failed: 100 download, 50 public,
    // 30 prep and 5 tag bytes give 185.
    used_bytes = download_bytes + public_bytes + prep_bytes + tag_bytes;
    if (trace) {
        log->trace("{} used, {} download, {} public, {} prep, {} tags, {}", used_bytes, download_bytes, public_bytes,
                   prep_bytes, tag_bytes, escape_text(name));
    }
}

void LocalBackendConfig::scan_downloads() {
    download_files.clear();
    download_bytes = 0;
    const fs::path dir = download_path();
    if (!path_exists(dir)) return;
    try {
        walk(dir, patterns().download, nullptr, download_files, download_bytes);
    } catch (const std::exception& e) {
        // Files listed before the failure stay in the list and in the total.
        spdlog::default_logger()->warn("Error reading download files: {}", escape_text(e.what()));
    }
}

void LocalBackendConfig::scan_public() {
    public_files.clear();
    public_bytes = 0;
    const auto log = spdlog::default_logger();
    const bool trace = trace_on(*log);
    const fs::path dir = public_path();
    if (trace) log->trace("Checking public dir: {}", dir.string());
    if (!path_exists(dir)) return;
    if (trace) log->trace("Iterating through: {}", dir.string());
    try {
        const Patterns& p = patterns();
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string file_name = entry.path().filename().string();
            if (trace) log->trace("Looking for zdc and zdm files: {}", dir.string());
            bool listed = std::regex_match(file_name, p.public_collection);
            if (!listed) {
                if (trace) log->trace("Looking for zds files: {}", dir.string());
                listed = std::regex_match(file_name, p.fragment);
            }
            if (listed) {
                const std::uint64_t size = entry.file_size();
                public_files.push_back(file_name);
                public_bytes += size;
            }
        }
    } catch (const std::exception& e) {
        log->warn("Error reading public files: {}", escape_text(e.what()));
    }
}

void LocalBackendConfig::scan_prep() {
    prep_files.clear();
    prep_bytes = 0;
    const fs::path dir = prep_path();
    if (!path_exists(dir)) return;
    const Patterns& p = patterns();
    try {
        walk(dir, p.prep_collection, &p.fragment, prep_files, prep_bytes);
    } catch (const std::exception& e) {
        spdlog::default_logger()->warn("Error reading prep files: {}", escape_text(e.what()));
    }
    // Looked at even if the first walk failed. Its names join the same list without their
    // directory, so a name present in both places is listed and counted twice.
    const fs::path fragmented = dir / "fragmented";
    if (!path_exists(fragmented)) return;
    try {
        walk(fragmented, p.prep_collection, &p.fragment, prep_files, prep_bytes);
    } catch (const std::exception& e) {
        spdlog::default_logger()->warn("Error reading fragmented prep files: {}", escape_text(e.what()));
    }
}

void LocalBackendConfig::scan_tags() {
    tag_files.clear();
    tag_bytes = 0;
    const fs::path dir = data_path();
    if (!path_exists(dir)) return;
    const Patterns& p = patterns();
    try {
        for (const auto& entry : fs::directory_iterator(dir)) {
            // Tags lie one level down, in directories named by 32 hexadecimal digits; this test
            // passes over "downloads", "public" and "prep".
            if (!std::regex_match(entry.path().filename().string(), p.collection_dir)) continue;
            // A walk that throws ends the whole scan, not just this directory; the tags found so
            // far are kept.
            walk(entry.path(), p.tag, nullptr, tag_files, tag_bytes);
        }
    } catch (const std::exception& e) {
        spdlog::default_logger()->warn("Error reading tag files: {}", escape_text(e.what()));
    }
}

}  // namespace zelvane

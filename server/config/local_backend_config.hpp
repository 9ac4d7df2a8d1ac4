#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace zelvane {

// One local data directory: downloaded raw files, collections under preparation and finished
// collections, with the tag files of each collection.
struct LocalBackendConfig {
    std::string authentication_method;
    std::string data_directory;  // may hold ${NAME} environment references
    std::string name;
    bool check_data_hash = true;
    bool enable = true;

    // Snapshot of the last populate(); never stored in the file.
    std::uint64_t free_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t download_bytes = 0;
    std::uint64_t public_bytes = 0;
    std::uint64_t prep_bytes = 0;
    std::uint64_t tag_bytes = 0;
    std::vector<std::string> download_files;
    std::vector<std::string> public_files;
    std::vector<std::string> prep_files;
    std::vector<std::string> tag_files;

    // "default" in the default share directory joined with "engine_data"; then populate().
    LocalBackendConfig();
    // From a configuration element; enable and check_data_hash default to true. Then populate().
    explicit LocalBackendConfig(const YAML::Node& node);
    LocalBackendConfig(const std::string& name, const std::string& data_directory, bool check_data_hash);

    YAML::Node to_yaml() const;

    // data_directory with its environment references resolved. When a reference cannot be resolved
    // the result is the empty path (never a directory named after the reference), and so are the
    // three paths below.
    std::filesystem::path data_path() const;
    // As data_path(), with the resolution's error text (empty on success).
    std::string resolve_data_path(std::filesystem::path& out) const;
    std::filesystem::path download_path() const;
    std::filesystem::path public_path() const;
    std::filesystem::path prep_path() const;

    // Creates data, downloads, public and prep directories (with missing parents). Throws the file
    // system's error, or a runtime error when the data directory cannot be resolved.
    void create_directories() const;

    // Fills the file lists, byte counts and free space. Never throws; failures are warnings, and an
    // unresolvable data directory or a failed free-space query disables the backend.
    void populate();
    void scan_downloads();
    void scan_public();
    void scan_prep();
    void scan_tags();
};

}  // namespace zelvane

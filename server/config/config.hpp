#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "config/config_struct.hpp"

namespace zelvane {

// The configuration file "zelvane_config.yml" in the share directory: loaded, checked, corrected
// and written back at start-up; saved again when the GUI changes settings.
class Config {
public:
    Config();  // runs the load
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    static void create_instance();
    static void reset_instance();
    // Throws "Config::config_struct is null" when no record is set.
    static std::shared_ptr<ConfigStruct> get_config_struct();
    static std::string share_path();

    // Saves the record and installs the fonts. After a load that ended early the user's file is
    // left alone unless `user_requested` (an explicit save from the configuration dialog), which
    // also lifts that hold for later writes; even then only once a copy of it is kept.
    static void write_instance(bool user_requested = false);
    // Saves the record only (the window's size, written while the user resizes): no font files.
    static void write_record(bool user_requested = false);

    // Resolve, make absolute (relative to the share directory) and check a directory / a file.
    // `value` receives the resolved path. Each appends only its own line to error_text.
    static bool validate_directory(std::string& value, const std::string& name, bool create, bool quiet);
    static bool validate_file_in_share(std::string& value, const std::string& name, bool required);

    // Process-wide state.
    inline static std::shared_ptr<ConfigStruct> config_struct;
    inline static std::string config_file_path;
    inline static std::string error_text;
    // After a load that ended early: the copy of the user's file beside it ("zelvane_config.kept.yml",
    // or "zelvane_config.kept-N.yml" when that name holds other bytes); empty otherwise.
    inline static std::string kept_copy_path;

private:
    void load();
    // Copies the configuration file beside it (see kept_copy_path); false when it cannot.
    static bool keep_user_file();

    std::shared_ptr<spdlog::logger> logger_;

    inline static std::shared_ptr<Config> instance_;
    inline static std::string share_path_;
    // True while the user's file must not be overwritten by automatic writes (last load ended early).
    inline static bool hold_user_file_ = false;
};

// Installs the five embedded fonts into the share directory: the two text fonts only where no file
// exists, the icon fonts when missing or different. Each through a temporary file and a rename.
void install_fonts();

// True when the file can be opened for reading.
bool file_exists(const std::string& path);

}  // namespace zelvane

#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "config/config_struct.hpp"
#include "gui/directory_picker.hpp"

namespace zelvane {

class ZelCentral;

// The "Configuration" modal of the Tools menu: language, GUI options, the engine's memory limit,
// minimum free disk space and raw-data default, and the local backends (the active one, adding
// and removing). Edits go straight into the configuration record; a frame that changed something
// rewrites the configuration file and gives the archive browser the active backend again. Fields
// that the job thread and the browser's worker read are written under config_record_mutex.
// GUI thread only; one instance for the whole run, so its fields keep their text between openings.
class ConfigDialog {
public:
    ConfigDialog(std::shared_ptr<ConfigStruct> config, std::shared_ptr<spdlog::logger> logger);

    // Draws while `configuration_open` is set (its close button clears it).
    void show(bool& configuration_open, ZelCentral* central);

    // The rows; each sets `changed` when its value changed.
    void edit_language(bool& changed);
    void edit_enable_viewports(bool& changed);
    void edit_dark_mode(bool& changed);
    void edit_font_size(bool& changed);
    void edit_memory_limit(bool& changed);
    void edit_min_disk_space(bool& changed);
    void edit_iq_default(bool& changed);
    void edit_local_backends(bool& changed, ZelCentral* central);
    void add_local_backend(bool& changed);
    void delete_local_backend(bool& changed, ZelCentral* central);

    // The add modal's "Add": the checks in order; empty on success (the backend is appended).
    std::string try_add_backend(const std::string& name, const std::string& directory);
    // The delete modal's "Remove" of the entry at `index`; files of the ticked categories, as a
    // scan at the call finds them, are deleted unless a running job uses the backend.
    void remove_backend(int index, bool in_use);
    // Scans the entry's directories again (file lists, byte counts, free space). The dialog does
    // it when it opens and when the delete modal opens.
    void rescan_backend(std::size_t index);

    DirectoryPicker file_browser;

    // Dialog state, kept between openings.
    int language_selection = -1;
    int delete_backend_index = -1;
    bool add_backend_open = false;
    bool delete_backend_open = false;
    bool cannot_remove_open = false;
    char new_backend_name[128] = "";
    char new_backend_directory[1024] = "";
    std::string add_backend_error;
    bool delete_download_files = false;
    bool delete_public_files = false;
    bool delete_prep_files = false;
    bool delete_tag_files = false;

private:
    bool was_open = false;  // the dialog was drawn last frame
    std::shared_ptr<ConfigStruct> config;
    std::shared_ptr<spdlog::logger> logger;
};

// Why a directory cannot hold a local backend's data (empty when it can): it must exist, be a
// directory, take a new file, and have at least `min_free_gb` decimal gigabytes free.
std::string check_backend_directory(const std::filesystem::path& directory, double min_free_gb);

// True when the archive browser's engine runs a job whose files lie in this backend.
bool job_uses_backend(ZelCentral* central, const LocalBackendConfig& backend);

// The local-backend settings' problems, one line each (the configuration file's own errors when
// there are any); creates missing data directories and, when all is well, their sub-directories.
// Throws the file system's error when a directory cannot be made.
std::string validate_local_backends(ConfigStruct& config, spdlog::logger& logger);

}  // namespace zelvane

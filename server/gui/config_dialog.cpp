/*
 * Draws the configuration dialog and applies its edits to the shared ConfigStruct. show() runs
 * each frame: it rescans the backends when the dialog opens, runs one edit step per setting, and
 * when a step reports a change it writes the configuration and reloads the backend. Fields that
 * other threads read are changed under config_record_mutex, with directory scans done before
 * taking it. Adding and removing backends go through nested popups whose open flags and texts
 * persist between frames. The free functions check a directory for use as a backend and validate
 * the backend list, creating missing directories.
 */
#include "gui/config_dialog.hpp"

#include <imgui.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "central/zel_central.hpp"
#include "config/config.hpp"
#include "config/config_lock.hpp"
#include "gui/support/imgui_utils.hpp"
#include "strings/strings.hpp"
#include "gui/support/ui_trace.hpp"

namespace fs = std::filesystem;

namespace zelvane {

namespace {

constexpr const char* glyph_check = "\xef\x80\x8c";  // U+F00C
constexpr const char* glyph_cross = "\xef\x80\x8d";  // U+F00D
constexpr const char* glyph_trash = "\xef\x87\xb8";  // U+F1F8
constexpr ImGuiTableFlags table_flags = 0x787;

// Changes A to Z only and leaves other bytes alone, so UTF-8 text stays intact and the result does
// not depend on the locale.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

// Stores a field that other threads read.
template <class T>
void store(T& field, const T& value) {
    std::unique_lock lock(config_record_mutex());
    field = value;
}

// fs::equivalent recognises one directory under two paths, links included, but needs the paths to
// exist. Otherwise the resolved and normalised paths are compared: /data/x/../prep and /data/prep
// come out equal.
bool same_directory(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    return fs::weakly_canonical(a, ec).lexically_normal() == fs::weakly_canonical(b, ec).lexically_normal();
}

// Accepts a single path component: a/b, . and .. are refused, so joining the name to a directory
// can't lead outside it.
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Removes `name` from the first of `directories` that holds it; a file that is gone is skipped.
void remove_listed(const std::vector<fs::path>& directories, const std::string& name) {
    if (!plain_name(name)) return;
    for (const auto& dir : directories) {
        const fs::path file = dir / name;
        std::error_code ec;
        // symlink_status does not follow links, so a link or a directory under this name is passed
        // over and the next directory is tried.
        if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
        fs::remove(file);  // a failure is the file system's error, reported by the frame loop
        return;
    }
}

}  // namespace

// Gives an empty text when the directory can be used, else the reason to show. Existence and type
// are tested before the trial write, and the free space last.
std::string check_backend_directory(const fs::path& directory, double min_free_gb) {
    std::error_code ec;
    const fs::file_status status = fs::status(directory, ec);
    if (!fs::exists(status)) return "Directory doesn't exist";
    if (!fs::is_directory(status)) return "This isn't a directory";
    // Tried for real: permission bits say nothing to root or on a read-only file system.
    const std::string probe = (directory / fmt::format(".zelvane_write_check_{}", ::getpid())).string();
    // O_EXCL makes the open fail if the probe's name is taken, so an existing file is never
    // overwritten.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fmt::format("Directory isn't writable: {}", std::strerror(errno));
    // A full file system may still create an empty file, so one byte is written, and some file
    // systems report a failed write only at close. Both results are judged after the unlink, so
    // the probe is removed in either case.
    const bool written = ::write(fd, "z", 1) == 1;
    const bool closed = ::close(fd) == 0;
    ::unlink(probe.c_str());
    if (!written || !closed) return "Directory isn't writable: the file system is full";
    const fs::space_info space = fs::space(directory, ec);
    if (ec) return fmt::format("Unable to get available space: {}", ec.message());
    // Decimal gigabytes: 2,500,000,000 available bytes are 2.5 GB, too few for a minimum of 3.0
    // GB. The available figure is what an unprivileged process may use, without blocks reserved
    // for root.
    const double free_gb = static_cast<double>(space.available) * 1e-9;
    if (free_gb < min_free_gb) {
        return fmt::format("Not enough free space: {:.1f} GB free, {:.1f} GB needed", free_gb, min_free_gb);
    }
    return {};
}

// True when a running engine works in this backend's prep directory; that path identifies the
// backend. No central, no running job or an empty prep path gives false.
bool job_uses_backend(ZelCentral* central, const LocalBackendConfig& backend) {
    if (central == nullptr || !central->engine.is_running()) return false;
    const std::string prep = central->engine.get_prep_dir();
    return !prep.empty() && same_directory(prep, backend.prep_path());
}

ConfigDialog::ConfigDialog(std::shared_ptr<ConfigStruct> config_, std::shared_ptr<spdlog::logger> logger_)
    : config(std::move(config_)), logger(std::move(logger_)) {}

// The lock is held just for the move into the list, so readers see the old record or the new one
// whole. An index past the end is ignored.
void ConfigDialog::rescan_backend(std::size_t index) {
    auto& backends = config->server.local_backends;
    if (index >= backends.size()) return;
    // Scanned on a copy: the job thread and the browser's worker read the record meanwhile.
    LocalBackendConfig scanned = backends[index];
    scanned.populate();
    std::unique_lock lock(config_record_mutex());
    backends[index] = std::move(scanned);
}

void ConfigDialog::show(bool& configuration_open, ZelCentral* central) {
    // For use before edit_language() only: that step may replace config->strings and leave this
    // reference dangling.
    const Strings& strings = *config->strings;
    // The figures are those of the directories now, not of the last scan: jobs have written and
    // removed files since.
    if (configuration_open && !was_open) {
        for (std::size_t i = 0; i < config->server.local_backends.size(); ++i) rescan_backend(i);
    }
    was_open = configuration_open;
    if (configuration_open) ImGui::OpenPopup(strings.configuration.c_str());
    bool changed = false;
    if (imgui_utils::begin_dialog(strings.configuration.c_str(), &configuration_open,
                                  ImGuiWindowFlags_AlwaysAutoResize)) {
        ui_trace::value("dialog", "configuration");
        edit_language(changed);
        edit_enable_viewports(changed);
        edit_dark_mode(changed);
        edit_font_size(changed);
        edit_memory_limit(changed);
        edit_min_disk_space(changed);
        edit_iq_default(changed);
        edit_local_backends(changed, central);
        add_local_backend(changed);
        // Deletion runs after the table in edit_local_backends() has been drawn, so no row loop is
        // under way when the list shrinks.
        delete_local_backend(changed, central);
        ImGui::EndPopup();
    }
    if (changed) {
        Config::write_instance(true);
        if (central != nullptr) central->reload_backend();
    }
}

void ConfigDialog::edit_language(bool& changed) {
    // A negative selection means that it has not yet been taken over from the configuration.
    if (language_selection < 0) language_selection = config->language;
    const char* items[] = {"English"};
    if (ImGui::Combo(config->strings->language.c_str(), &language_selection, items, 1)) {
        config->language = language_selection;
        config->strings = ConfigStruct::make_strings();
        logger->info("Language set to {}", config->language);
        changed = true;
    }
}

void ConfigDialog::edit_enable_viewports(bool& changed) {
    // This build of the GUI library has a single viewport: the setting is kept for the file.
    if (ImGui::Checkbox(config->strings->enable_viewports.c_str(), &config->imgui.enable_viewports)) changed = true;
}

void ConfigDialog::edit_dark_mode(bool& changed) {
    const bool toggled = ImGui::Checkbox(config->strings->enable_dark_mode.c_str(), &config->imgui.enable_dark_mode);
    ui_trace::mark("dark-mode");
    if (toggled) {
        imgui_utils::apply_colours(config->imgui.enable_dark_mode);
        changed = true;
    }
}

void ConfigDialog::edit_font_size(bool& changed) {
    if (ImGui::SliderFloat(config->strings->font_size.c_str(), &config->imgui.font_size, 8.0f, 32.0f, "%.1f")) {
        // The scale is relative to a font size of 13: a setting of 26 gives 2.0 and 13 gives 1.0.
        ImGui::GetIO().FontGlobalScale = config->imgui.font_size / 13.0f;
        changed = true;
    }
}

void ConfigDialog::edit_memory_limit(bool& changed) {
    auto& engine = config->server.engine;
    const char* methods[] = {"percent used", "percent free", "GB used", "GB free"};
    // The enum value doubles as the combo index, so the methods list must keep the order of the
    // enumerators' values. The widget edits a local copy, and store() publishes the result under
    // the lock.
    int method = static_cast<int>(engine.memory_limit_method);
    if (ImGui::Combo(config->strings->memory_limit_method.c_str(), &method, methods, 4)) {
        store(engine.memory_limit_method, static_cast<MemoryLimitMethod>(method));
        changed = true;
    }
    ImGui::SameLine();
    imgui_utils::help_marker(
        "Defines how memory (RAM) is limited to avoid out-of-memory errors. There are hard-coded settings to "
        "prevent more than 80% of the available memory from being used. Please note: the memory check is only "
        "made at the beginning of each processing stage. Please avoid starting other RAM heavy processing after "
        "starting the processing of a collection.");
    // The slider's range follows the method. The two percent ranges mirror each other, 80 percent
    // used being 20 percent free and 10 used being 90 free; the gigabyte methods run from 1 to 64.
    float low = 0.0f;
    float high = 100.0f;
    const char* format = "%.1f %%";
    switch (engine.memory_limit_method) {
        case MemoryLimitMethod::percent_used:
            low = 10.0f;
            high = 80.0f;
            break;
        case MemoryLimitMethod::percent_free:
            low = 20.0f;
            high = 90.0f;
            break;
        case MemoryLimitMethod::gb_used:
        case MemoryLimitMethod::gb_free:
            low = 1.0f;
            high = 64.0f;
            format = "%.1f GB";
            break;
    }
    float limit = engine.memory_limit;
    if (ImGui::SliderFloat(config->strings->memory_limit.c_str(), &limit, low, high, format)) {
        store(engine.memory_limit, limit);
        changed = true;
    }
    ui_trace::value("memory-limit", fmt::format("{:.1f}", engine.memory_limit));
}

void ConfigDialog::edit_min_disk_space(bool& changed) {
    auto& engine = config->server.engine;
    float value = engine.min_disk_space_GB;
    const bool edited = ImGui::InputFloat(config->strings->min_disk_space.c_str(), &value, 0.1f, 1.0f, "%.1f GB");
    ui_trace::mark("min-disk-space");
    if (edited) store(engine.min_disk_space_GB, value);
    // Checked when the field is left after an edit (or a step button changed it), not while typing.
    if (ImGui::IsItemDeactivatedAfterEdit() || (edited && !ImGui::IsItemActive())) {
        // Raised to the floor of 1 GB once the edit ends, so 0.3 becomes 1.0. The change is
        // reported here too, which keeps the file from being written for each keystroke.
        if (engine.min_disk_space_GB < 1.0f) store(engine.min_disk_space_GB, 1.0f);
        changed = true;
    }
    ImGui::SameLine();
    imgui_utils::help_marker(
        "Specifies the minimum amount of disk space to leave available. This is checked frequently to avoid "
        "filling your drive.");
}

void ConfigDialog::edit_iq_default(bool& changed) {
    bool value = config->server.engine.iq_default;
    if (ImGui::Checkbox(config->strings->enable_raw_data_default.c_str(), &value)) {
        store(config->server.engine.iq_default, value);
        changed = true;
    }
    ImGui::SameLine();
    imgui_utils::help_marker(
        "Raw data processing allows more detailed analysis than simply looking at the spectrogram, but is much "
        "more disk intensive. Please ensure that you have ample storage available.");
}

// Draws one row per backend and reacts to its radio and trash buttons. A row never adds or removes
// entries; it sets flags for popups handled later, so the list keeps its length while it is
// walked.
void ConfigDialog::edit_local_backends(bool& changed, ZelCentral* /*central*/) {
    const Strings& strings = *config->strings;
    ImGui::TextUnformatted(strings.local_backends.c_str());
    auto& backends = config->server.local_backends;
    if (ImGui::BeginTable("##local_backends", 7, table_flags)) {
        for (const char* column : {"Status", "Active", "Name", "Data Directory", "Free", "Used", "Actions"}) {
            ImGui::TableSetupColumn(column);
        }
        ImGui::TableHeadersRow();
        for (std::size_t i = 0; i < backends.size(); ++i) {
            const LocalBackendConfig& b = backends[i];
            const int index = static_cast<int>(i);
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            if (b.enable) {
                ImGui::TextColored(ImVec4(0, 1, 0, 1), "%s %s", glyph_check, strings.available.c_str());
            } else {
                ImGui::TextColored(ImVec4(1, 0, 0, 1), "%s %s", glyph_cross, strings.missing.c_str());
            }
            ImGui::TableNextColumn();
            int current = config->server.current_local_backend;
            // The text after ## is part of the widget's id and isn't shown; the row number keeps
            // the ids of the rows apart.
            if (ImGui::RadioButton(fmt::format("##local_backend_{}", i).c_str(), &current, index)) {
                store(config->server.current_local_backend, current);
                changed = true;
            }
            ui_trace::mark(fmt::format("backend-active-{}", i));
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(b.name.c_str());
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(b.data_directory.c_str());
            ImGui::TableNextColumn();
            ImGui::Text("%.2f GB", static_cast<double>(b.free_bytes) / 1e9);
            ImGui::TableNextColumn();
            ImGui::Text("%.2f GB", static_cast<double>(b.used_bytes) / 1e9);
            if (ui_trace::enabled()) {
                ui_trace::value(fmt::format("backend-used-{}", i),
                                fmt::format("{:.2f} GB", static_cast<double>(b.used_bytes) / 1e9));
            }
            ImGui::TableNextColumn();
            if (ImGui::Button(fmt::format("{}##{}", glyph_trash, i).c_str())) {
                // The selected backend is refused, so that a removal can't take away the entry
                // that current_local_backend names.
                if (index == config->server.current_local_backend) {
                    logger->debug("Can't remove the currently selected backend");
                    cannot_remove_open = true;
                } else {
                    logger->debug("Remove backend {}", i);
                    // Brings the sizes offered for deletion up to date. The record is replaced in
                    // place, so b still refers to this row's entry afterwards.
                    rescan_backend(i);
                    delete_backend_index = index;
                    delete_backend_open = true;
                    // Cleared at each opening, so ticks from an earlier dialog can't delete this
                    // backend's files.
                    delete_download_files = delete_public_files = delete_prep_files = delete_tag_files = false;
                }
            }
            ui_trace::mark(fmt::format("backend-delete-{}", i));
            ui_trace::value(fmt::format("backend-{}", i), b.name + " " + b.data_directory);
        }
        ImGui::EndTable();
    }
    // Opened after EndTable because popup ids depend on ImGui's id stack, on which a table puts
    // its own id; opening and beginning the popup must see the same stack.
    if (cannot_remove_open) ImGui::OpenPopup("Sorry, can't do that.");
    if (imgui_utils::begin_dialog("Sorry, can't do that.", &cannot_remove_open, ImGuiWindowFlags_AlwaysAutoResize)) {
        ui_trace::value("dialog", "cannot-remove");
        ImGui::TextUnformatted(
            "Sorry, you can't remove the currently selected local backend. Please select a different backend and "
            "try again.");
        ImGui::Separator();
        if (imgui_utils::default_button("OK")) {
            cannot_remove_open = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}

// Checks the input and appends a backend; an empty return means it was added, and otherwise the
// list is unchanged. Names are compared in lower case, and an HTTP backend takes two: host Box
// with port 8080 blocks both box and box:8080.
std::string ConfigDialog::try_add_backend(const std::string& name, const std::string& directory) {
    std::set<std::string> taken;
    for (const auto& b : config->server.local_backends) taken.insert(lower(b.name));
    for (const auto& h : config->server.http_backends) {
        taken.insert(lower(h.host));
        taken.insert(lower(fmt::format("{}:{}", h.host, h.port)));
    }
    if (name.empty()) return "Must specify a name";
    const std::string lowered = lower(name);
    if (lowered == "zelvane public") return "Name is reserved";
    if (taken.count(lowered) != 0) return "Name is not unique";
    if (directory.empty()) return "Must specify a directory";
    // The directory as typed, a relative one against the working directory; it is stored absolute,
    // since the configuration loader would resolve a relative one against the share directory.
    std::error_code ec;
    const fs::path path = fs::absolute(fs::path(directory), ec).lexically_normal();
    if (ec) return "Directory doesn't exist";
    std::string problem = check_backend_directory(path, static_cast<double>(config->server.engine.min_disk_space_GB));
    if (!problem.empty()) return problem;
    // Made on the checked directory and scanned there (the default entry's own directory may be
    // missing, which would leave a copy of it disabled).
    LocalBackendConfig added(name, path.string(), true);
    // push_back may move the whole list in memory, so readers have to be kept out, and references
    // into the list taken earlier may no longer be valid.
    std::unique_lock lock(config_record_mutex());
    config->server.local_backends.push_back(std::move(added));
    return {};
}

// The popup's inputs and its last error persist between frames. A failed Add leaves the popup open
// with the reason shown; a success closes it and reports the change.
void ConfigDialog::add_local_backend(bool& changed) {
    if (ImGui::Button("Add Local Backend")) {
        logger->debug("Add Local Backend");
        add_backend_open = true;
        add_backend_error.clear();
    }
    ui_trace::mark("add-backend");
    if (add_backend_open) ImGui::OpenPopup("Add New Local Backend");
    if (!imgui_utils::begin_dialog("Add New Local Backend", &add_backend_open, ImGuiWindowFlags_AlwaysAutoResize))
        return;
    ui_trace::value("dialog", "add-backend");
    ImGui::InputText("Name", new_backend_name, sizeof new_backend_name);
    ui_trace::mark("add-name");
    ImGui::InputText("Data Directory", new_backend_directory, sizeof new_backend_directory);
    ui_trace::mark("add-directory");
    ImGui::SameLine();
    if (ImGui::Button("Browse")) file_browser.open();
    ui_trace::mark("add-browse");
    if (!add_backend_error.empty()) {
        ImGui::TextColored(ImVec4(1, 0, 0, 1), "%s", add_backend_error.c_str());
        ui_trace::value("add-error", add_backend_error);
    }
    file_browser.display();
    // A selection is taken once and then cleared; left in place, it would overwrite the field in
    // each later frame and undo typing.
    if (file_browser.has_selected()) {
        const std::string chosen = file_browser.selected().string();
        const std::size_t n = std::min(chosen.size(), sizeof new_backend_directory - 1);
        std::memcpy(new_backend_directory, chosen.data(), n);
        new_backend_directory[n] = '\0';
        file_browser.clear_selected();
    }
    if (imgui_utils::default_button("Add")) {
        add_backend_error = try_add_backend(new_backend_name, new_backend_directory);
        if (add_backend_error.empty()) {
            changed = true;
            add_backend_open = false;
            ImGui::CloseCurrentPopup();
        }
    }
    ui_trace::mark("add-ok");
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) {
        add_backend_open = false;
        ImGui::CloseCurrentPopup();
    }
    ui_trace::mark("add-cancel");
    ImGui::EndPopup();
}

// With in_use set the entry is removed from the list and no file is touched, whatever boxes are
// ticked. Otherwise each ticked group is deleted by the names from a fresh scan. A file system
// error thrown on the way leaves the entry in the list.
void ConfigDialog::remove_backend(int index, bool in_use) {
    auto& backends = config->server.local_backends;
    if (index < 0 || static_cast<std::size_t>(index) >= backends.size()) return;
    // What is there at the click is deleted, not what the dialog's scan found.
    if (!in_use) rescan_backend(static_cast<std::size_t>(index));
    const LocalBackendConfig& b = backends[static_cast<std::size_t>(index)];
    if (!in_use) {
        if (delete_download_files) {
            logger->debug("Deleting {} download files", b.download_files.size());
            for (const auto& f : b.download_files) remove_listed({b.download_path()}, f);
        }
        if (delete_public_files) {
            logger->debug("Deleting {} public files", b.public_files.size());
            for (const auto& f : b.public_files) remove_listed({b.public_path()}, f);
        }
        if (delete_prep_files) {
            logger->debug("Deleting {} prep files", b.prep_files.size());
            // Each name is looked for in the prep directory first and in fragmented next; one call
            // removes at most one file.
            for (const auto& f : b.prep_files) remove_listed({b.prep_path(), b.prep_path() / "fragmented"}, f);
        }
        if (delete_tag_files) {
            logger->debug("Deleting {} tag files", b.tag_files.size());
            // Tag files lie in the collection directories directly below the data directory.
            std::vector<fs::path> tag_dirs;
            std::error_code ec;
            const fs::path data = b.data_path();
            if (!data.empty()) {
                // The error_code forms end the loop on a read error instead of throwing, keeping
                // the directories found so far.
                for (fs::directory_iterator it(data, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
                    // A code of its own, so that a failed type test skips this entry and does not
                    // end the loop through ec.
                    std::error_code type_ec;
                    if (it->is_directory(type_ec)) tag_dirs.push_back(it->path());
                }
            }
            for (const auto& f : b.tag_files) remove_listed(tag_dirs, f);
        }
    }
    {
        // The list and the current index change under one lock, so a reader that takes it never
        // sees one without the other. With current at 2, removing entry 0 makes it 1, still the
        // same backend; removing entry 3 leaves it at 2. The reference b must not be used after
        // the erase.
        std::unique_lock lock(config_record_mutex());
        backends.erase(backends.begin() + index);
        if (index < config->server.current_local_backend) config->server.current_local_backend -= 1;
    }
}

void ConfigDialog::delete_local_backend(bool& changed, ZelCentral* central) {
    if (delete_backend_open) ImGui::OpenPopup("Delete Data Directory?");
    if (!imgui_utils::begin_dialog("Delete Data Directory?", &delete_backend_open, ImGuiWindowFlags_AlwaysAutoResize))
        return;
    if (!delete_backend_open) delete_backend_index = -1;  // closed by Escape
    ui_trace::value("dialog", "delete-backend");
    auto& backends = config->server.local_backends;
    // An index of -1, or one past the end of the list, draws no details and lets Remove close the
    // popup without removing anything.
    const bool valid = delete_backend_index >= 0 && static_cast<std::size_t>(delete_backend_index) < backends.size();
    bool in_use = false;
    if (valid) {
        const LocalBackendConfig& b = backends[static_cast<std::size_t>(delete_backend_index)];
        in_use = job_uses_backend(central, b);
        // No boxes are offered for a disabled backend; they were cleared at the trash click, so
        // Remove deletes no files.
        if (!b.enable) {
            ImGui::TextUnformatted("This backend is disabled. You can remove it without deleting any data files.");
        } else if (in_use) {
            ImGui::TextUnformatted(b.data_directory.c_str());
            ImGui::TextColored(ImVec4(1, 0, 0, 1), "%s",
                               "A job is using this backend: its data files can't be deleted while it runs.");
            ui_trace::value("delete-refused", "in use");
        } else {
            ImGui::TextUnformatted(b.data_directory.c_str());
            ImGui::TextUnformatted("Do you want to delete any data files associated with this backend?");
            ImGui::Checkbox(fmt::format("Delete Download {:.1f} GB of Download Files?",
                                        static_cast<double>(b.download_bytes) / 1e9)
                                .c_str(),
                            &delete_download_files);
            ui_trace::mark("delete-downloads");
            if (ui_trace::enabled()) {
                ui_trace::value("delete-download-gb",
                                fmt::format("{:.1f}", static_cast<double>(b.download_bytes) / 1e9));
            }
            ImGui::Checkbox(
                fmt::format("Delete {:.1f} GB of Public Files?", static_cast<double>(b.public_bytes) / 1e9).c_str(),
                &delete_public_files);
            ui_trace::mark("delete-public");
            ImGui::Checkbox(
                fmt::format("Delete {:.1f} GB of Prep Files?", static_cast<double>(b.prep_bytes) / 1e9).c_str(),
                &delete_prep_files);
            ui_trace::mark("delete-prep");
            ImGui::Checkbox(
                fmt::format("Delete {:.1f} MB of Tag Files?", static_cast<double>(b.tag_bytes) / 1e6).c_str(),
                &delete_tag_files);
            ui_trace::mark("delete-tags");
        }
    }
    ImGui::Separator();
    if (ImGui::Button("Remove")) {
        // Checked again at the click: the job may have started since the modal opened.
        if (valid)
            remove_backend(delete_backend_index,
                           job_uses_backend(central, backends[static_cast<std::size_t>(delete_backend_index)]));
        changed = valid;
        delete_backend_open = false;
        delete_backend_index = -1;
        ImGui::CloseCurrentPopup();
    }
    ui_trace::mark("delete-remove");
    ImGui::SameLine();
    // Enter keeps the files: deleting takes a click.
    if (imgui_utils::default_button("Cancel")) {
        delete_backend_open = false;
        delete_backend_index = -1;
        ImGui::CloseCurrentPopup();
    }
    ui_trace::mark("delete-cancel");
    (void)in_use;
    ImGui::EndPopup();
}

// Returns an empty text when no problem was found, else the problems gathered, one per line. It
// works in two passes: the first checks names and data directories, and the second creates the
// subdirectories, reached only if the first found nothing wrong.
std::string validate_local_backends(ConfigStruct& config, spdlog::logger& logger) {
    // An error text from Config of two or more characters is returned as it stands, before
    // anything is checked or created here.
    if (Config::error_text.size() >= 2) return Config::error_text;
    std::string errors;
    const std::string& local = config.server.zelvane_public.local;
    if (local != "require" && local != "allow" && local != "prevent") {
        errors += "server.local must be one of: require, allow, prevent\n";
    }
    const auto& backends = config.server.local_backends;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < backends.size(); ++i) {
        // insert() reports false for a name seen before, so the later entry is named: with disk at
        // 0 and 2, the message gives index 2.
        if (!seen.insert(backends[i].name).second) {
            errors += fmt::format("server.local_backends[{}].name = {} is not unique\n", i, backends[i].name);
        }
    }
    for (std::size_t i = 0; i < backends.size(); ++i) {
        const LocalBackendConfig& b = backends[i];
        // Disabled backends are skipped: a missing directory there is no error and isn't created.
        if (!b.enable) continue;
        const fs::path data = b.data_path();
        if (!data.empty() && !fs::exists(data)) {
            logger.debug("Creating data directory: {}", data.string());
            // Parents are created as well. This overload throws on failure, so such an error
            // leaves the function as an exception, not as text.
            fs::create_directories(data);
        }
        if (data.empty() || !fs::is_directory(data)) {
            errors += fmt::format("server.local_backends[{}].data_directory = {} is not a directory\n", i,
                                  b.data_directory);
        }
    }
    if (!errors.empty()) return errors;
    for (const auto& b : backends) {
        if (!b.enable) continue;
        const std::pair<const char*, fs::path> dirs[] = {
            {"Creating download directory: {}", b.download_path()},
            {"Creating public directory: {}", b.public_path()},
            {"Creating prep directory: {}", b.prep_path()},
        };
        for (const auto& [message, path] : dirs) {
            if (fs::exists(path)) continue;
            logger.debug(fmt::runtime(message), path.string());
            // create_directory makes one level only, so the parent must exist by now.
            fs::create_directory(path);
        }
    }
    return errors;
}

}  // namespace zelvane

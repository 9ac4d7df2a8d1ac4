/*
 * Lets the user walk the file system in a modal popup and pick one directory. Each listing goes
 * through list(), which replaces the directory, its entries and the selection together and only
 * when the read succeeds, so a failed step leaves the old view with an error text. open() merely
 * records a request; display(), called each frame, turns it into a popup. The caller then reads
 * the confirmed flag and selected().
 */
#include "gui/directory_picker.hpp"

#include <imgui.h>

#include <algorithm>
#include <system_error>

#include "gui/support/imgui_utils.hpp"
#include "gui/support/ui_trace.hpp"

namespace fs = std::filesystem;

namespace zelvane {

DirectoryPicker::DirectoryPicker(std::string title, float width, float height)
    : title_(std::move(title)), width_(width), height_(height) {
    std::error_code ec;
    // The error_code form does not throw when the working directory has been removed; the root
    // then serves as the start.
    current_ = fs::current_path(ec);
    if (ec) current_ = "/";
}

void DirectoryPicker::open() {
    confirmed_ = false;
    status_.clear();
    // Runs after the status is cleared, so a read error found here stays visible in the dialog.
    list(current_);
    open_requested_ = true;
}

// Gathers names into a local vector first, so an error in the middle of the iteration leaves the
// members untouched. Links to directories are listed too, since is_directory follows them.
bool DirectoryPicker::list(const fs::path& directory) {
    std::error_code ec;
    std::vector<std::string> found;
    fs::directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // A separate error code: an entry whose type cannot be read is skipped without ending the
        // loop.
        std::error_code type_ec;
        if (it->is_directory(type_ec)) found.push_back(it->path().filename().string());
    }
    if (ec) {
        status_ = "Cannot read " + directory.string() + ": " + ec.message();
        return false;
    }
    std::sort(found.begin(), found.end());
    current_ = directory;
    entries_ = std::move(found);
    // The old index pointed into the replaced entries.
    selected_index_ = -1;
    return true;
}

// Resolves the path as text, without following links. From /data/a, ".." joins to /data/a/..,
// normalizes to "/data/" and loses its trailing slash to give "/data". The root has no relative
// part and keeps its slash.
bool DirectoryPicker::set_directory(const fs::path& directory) {
    fs::path target = directory.lexically_normal();
    if (target.is_relative()) target = (current_ / target).lexically_normal();
    if (target.has_relative_path() && target.filename().empty()) target = target.parent_path();
    if (!list(target)) return false;
    status_.clear();
    return true;
}

bool DirectoryPicker::make_directory(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        status_ = "Not a directory name: " + name;
        return false;
    }
    std::error_code ec;
    // create_directory also returns false, with no error set, when the directory already exists;
    // that case goes on and selects the existing one.
    if (!fs::create_directory(current_ / name, ec) && ec) {
        status_ = "Cannot make " + (current_ / name).string() + ": " + ec.message();
        return false;
    }
    list(current_);
    // The new name's place is known only after sorting, so it is looked up; -1 means nothing is
    // selected.
    const auto at = std::find(entries_.begin(), entries_.end(), name);
    selected_index_ = at == entries_.end() ? -1 : static_cast<int>(at - entries_.begin());
    status_.clear();
    return true;
}

fs::path DirectoryPicker::selected() const {
    if (selected_index_ >= 0 && static_cast<std::size_t>(selected_index_) < entries_.size()) {
        return current_ / entries_[static_cast<std::size_t>(selected_index_)];
    }
    return current_;
}

void DirectoryPicker::display() {
    if (open_requested_) {
        // ImGui derives the popup's id from the window it is opened in, so the request waits until
        // here, beside the matching begin call.
        ImGui::OpenPopup(title_.c_str());
        ImGui::SetNextWindowSize(ImVec2(width_, height_), ImGuiCond_Appearing);
        open_requested_ = false;
    }
    bool keep_open = true;
    shown_ = imgui_utils::begin_dialog(title_.c_str(), &keep_open);
    if (!shown_) return;
    ui_trace::value("dialog", "directory-picker");
    ui_trace::value("picker-directory", current_.string());
    ImGui::TextUnformatted(current_.string().c_str());
    ImGui::Separator();

    // Room kept below the list for two rows of widgets and two lines of text; the negative child
    // height leaves this much free.
    const float footer = ImGui::GetFrameHeightWithSpacing() * 2.0f + ImGui::GetTextLineHeightWithSpacing() * 2.0f;
    // The move waits until the loop is over, because set_directory replaces the entries being
    // iterated.
    fs::path enter;
    // An opaque list: the dialogs below the picker would show through the default child colour.
    ImVec4 list_colour = ImGui::GetStyle().Colors[ImGuiCol_PopupBg];
    list_colour.w = 1.0f;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, list_colour);
    const bool list_shown = ImGui::BeginChild("##directories", ImVec2(0.0f, -footer), true);
    ImGui::PopStyleColor();
    if (list_shown) {
        if (current_.has_relative_path() && ImGui::Selectable("..", false, ImGuiSelectableFlags_AllowDoubleClick) &&
            ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
            enter = current_.parent_path();
        }
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const bool is_selected = static_cast<int>(i) == selected_index_;
            // ImGui shows only the part before "##"; "raw" at index 2 becomes "raw/##dir2" and
            // reads "raw/".
            const std::string label = entries_[i] + "/##dir" + std::to_string(i);
            if (ImGui::Selectable(label.c_str(), is_selected, ImGuiSelectableFlags_AllowDoubleClick)) {
                selected_index_ = static_cast<int>(i);
                if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) enter = current_ / entries_[i];
            }
            if (i < 32) ui_trace::mark("picker-entry-" + entries_[i]);
        }
    }
    // EndChild is due even when BeginChild returned false.
    ImGui::EndChild();
    if (!enter.empty()) set_directory(enter);

    ImGui::SetNextItemWidth(ImGui::GetFontSize() * 16.0f);
    ImGui::InputText("##new_directory", new_name_, sizeof new_name_);
    ImGui::SameLine();
    // The typed name is kept on failure so that the user can correct it.
    if (ImGui::Button("new directory") && make_directory(new_name_)) new_name_[0] = '\0';
    if (!status_.empty()) ImGui::TextColored(ImVec4(1, 0, 0, 1), "%s", status_.c_str());

    if (ImGui::Button("ok")) {
        confirmed_ = true;
        ImGui::CloseCurrentPopup();
    }
    ui_trace::mark("picker-ok");
    ImGui::SameLine();
    if (ImGui::Button("cancel") || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) || !keep_open) {
        ImGui::CloseCurrentPopup();
    }
    ui_trace::mark("picker-cancel");
    ImGui::EndPopup();
}

}  // namespace zelvane

#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zelvane {

// A modal directory chooser of the window's own: it lists only the sub-directories of its current
// directory, lets the user step into one (double click, or "..") or make a new one, and reports a
// confirmed choice once. Escape or "cancel" closes it without a choice. Nothing here throws: a
// directory that cannot be read or made shows its error in the dialog.
class DirectoryPicker {
public:
    explicit DirectoryPicker(std::string title = "file browser", float width = 700.0f, float height = 450.0f);

    // Shows the picker with a fresh listing; an earlier choice and status text are cleared.
    void open();
    // Draws the picker while it is open; call every frame (inside the popup that opened it).
    void display();
    bool is_open() const { return open_requested_ || shown_; }
    // True once the user confirmed a choice, until clear_selected.
    bool has_selected() const { return confirmed_; }
    // The current directory joined with the selected entry, or the current directory itself.
    std::filesystem::path selected() const;
    void clear_selected() { confirmed_ = false; }

    // Moves to another directory (the parent for ".."); false, with the status text, when it
    // cannot be listed.
    bool set_directory(const std::filesystem::path& directory);
    const std::vector<std::string>& entries() const { return entries_; }
    const std::string& status() const { return status_; }
    // Makes a sub-directory of the current directory and selects it; false with the status text
    // when the name is not one plain name or the directory cannot be made.
    bool make_directory(const std::string& name);

private:
    bool list(const std::filesystem::path& directory);

    std::string title_;
    float width_;
    float height_;
    std::filesystem::path current_;
    std::vector<std::string> entries_;
    int selected_index_ = -1;
    std::string status_;
    char new_name_[256] = "";
    bool open_requested_ = false;
    bool shown_ = false;
    bool confirmed_ = false;
};

}  // namespace zelvane

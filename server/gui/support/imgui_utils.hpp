#pragma once

#include <string>

#include <imgui.h>

struct GLFWwindow;
struct ImFont;

namespace zelvane {

// The three bold heading fonts (1.3, 1.2 and 1.1 times the text size), or three copies of the
// library's built-in font when the bold font file is missing.
struct HeadingFonts {
    ImFont* h1 = nullptr;
    ImFont* h2 = nullptr;
    ImFont* h3 = nullptr;
};
extern HeadingFonts heading_fonts;

// Prints "Glfw Error %d: %s\n" to standard output.
void glfw_error_callback(int error, const char* description);

namespace imgui_utils {

// The one application window with everything the GUI needs before the first frame. `app_type` is
// "server" or "client"; any other type throws "unknown app type: {}". Null when GLFW cannot start
// or the window cannot be made.
GLFWwindow* setup(const std::string& app_type);
void shutdown(GLFWwindow* window);

// The part of the set-up that needs no window: GUI context, layout file, flags, colours, fonts and
// the markdown style. Also used on its own by tests and benchmarks (no back end).
void create_context(const std::string& app_type);
void load_fonts();
void destroy_context();

// The dark or the light preset; the light one with frame borders, which its white frames on white
// popups need. Used at set-up and by the configuration dialog's toggle.
void apply_colours(bool dark);

// A modal dialog that stays inside the window: no larger than the window's work area (larger
// contents scroll) and moved back inside when it grew past an edge. With `open`, Escape closes it
// (clearing *open). Ends with ImGui::EndPopup when it returns true, as BeginPopupModal.
bool begin_dialog(const char* name, bool* open, ImGuiWindowFlags flags = 0);
// `key` pressed this frame, for the dialog being drawn when it is the one on top (Escape not while
// a field is being edited; Enter also as the keypad's).
bool dialog_key_pressed(ImGuiKey key);
// A button that Enter presses too, for the dialog's default answer.
bool default_button(const char* label);

// share directory / "engine_imgui_cfg.ini" (or "explorer_imgui_cfg.ini"); empty before set-up.
const std::string& layout_file_path();

// One of | / - \ , changing every 0.05 s of GUI time.
char spinner_char();
char spinner_char_at(double seconds);

// "(?)" (or the label) in the disabled colour, with a tooltip after a short hover.
void help_marker(const char* text, const char* label = nullptr);

// Moves the cursor so that `text` is centred in the current column (never to the left).
void center_text(const char* text);

// The hover delay of tooltips, in seconds.
inline constexpr double short_hover_delay = 0.15;

// True when the last item has been hovered for `short_hover_delay` without a break. Items without
// an identity (texts) are told apart by their place in their window.
bool item_hovered_delay_short();

}  // namespace imgui_utils
}  // namespace zelvane

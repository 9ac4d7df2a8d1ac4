#pragma once

#include <string>

namespace zelvane::ui_trace {

// A record of what the window shows, for the program's end-to-end test: when the environment
// variable ZELVANE_UI_TRACE names a file, the window writes to it, at the end of every frame in which
// something changed, the current screen and the screen rectangles of the marked widgets as JSON.
// Without the variable every call returns at once.
bool enabled();

// Names the body screen of this frame ("eula", "start", "browser", ...).
void screen(const std::string& name);
// Records the last drawn item's rectangle under `name` for this frame.
void mark(const std::string& name);
// Records a screen rectangle under `name` for this frame.
void rect(const std::string& name, float x0, float y0, float x1, float y1);
// Records a value shown this frame (a status line, a job state).
void value(const std::string& name, const std::string& text);
// The centre of an item marked in the current record; false when there is none.
bool centre_of(const std::string& name, float& x, float& y);
// The screen named in the current record ("" when none).
std::string current_screen();
// Writes the file when this frame's record differs from the last one written, then starts a new one.
void end_frame();

}  // namespace zelvane::ui_trace

#pragma once

namespace zelvane::redraw {

// The window draws a frame only when something may have changed: after input, and while a panel
// says that what it shows changes by itself (a running job, a spinner, a tooltip's delay). Idle, it
// sleeps in the window system's event wait, so a window that nobody touches costs next to nothing.

// Asks for the next frame to be drawn without waiting for input. Any thread may call it; while the
// window waits for events it also wakes the wait.
void request();
// True when a frame was asked for since the last call; clears the request.
bool take();
// The window's thread: waits for an event, a request or the timeout, whichever comes first.
void wait(double timeout_seconds);

}  // namespace zelvane::redraw

#include "gui/support/redraw.hpp"

#include <atomic>

#include <GLFW/glfw3.h>

namespace zelvane::redraw {

namespace {

// Sequentially consistent on purpose: either wait() sees the request, or request() sees the waiter
// and posts the event that ends its wait.
std::atomic<bool> requested{false};
std::atomic<bool> waiting{false};

}  // namespace

void request() {
    if (!requested.exchange(true) && waiting.load()) glfwPostEmptyEvent();
}

bool take() { return requested.exchange(false); }

void wait(double timeout_seconds) {
    waiting.store(true);
    if (!requested.load()) glfwWaitEventsTimeout(timeout_seconds);
    waiting.store(false);
}

}  // namespace zelvane::redraw

#include "gui/support/frame_recovery.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace zelvane {

namespace {

// Pops what the library's own window recovery leaves: fonts above the window's Begin state.
void pop_fonts_to_begin_state() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    if (g.CurrentWindowStack.Size == 0) return;
    const ImGuiStackSizes& begin = g.CurrentWindowStack.back().StackSizesOnBegin;
    while (g.FontStack.Size > begin.SizeOfFontStack) ImGui::PopFont();
}

}  // namespace

FrameScope::FrameScope() : window_depth_(ImGui::GetCurrentContext()->CurrentWindowStack.Size) {}

void FrameScope::recover() const {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    while (g.CurrentWindowStack.Size > window_depth_) {
        ImGui::ErrorCheckEndWindowRecover(nullptr);
        // Ending a table may have ended its scrolling child already.
        if (g.CurrentWindowStack.Size <= window_depth_) break;
        pop_fonts_to_begin_state();
        ImGuiWindow* window = g.CurrentWindow;
        if ((window->Flags & ImGuiWindowFlags_ChildWindow) != 0 && (window->Flags & ImGuiWindowFlags_Popup) == 0) {
            ImGui::EndChild();
        } else {
            ImGui::End();
        }
    }
    if (g.CurrentWindowStack.Size == window_depth_ && window_depth_ > 0) {
        ImGui::ErrorCheckEndWindowRecover(nullptr);
        pop_fonts_to_begin_state();
    }
}

}  // namespace zelvane

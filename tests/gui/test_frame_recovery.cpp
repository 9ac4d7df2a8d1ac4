/*
 * Throws out of deeply nested ImGui scopes and checks what is left behind. failing_drawing()
 * leaves its scopes open, run_frame() catches the exception within the same frame and calls
 * recover() only on request, and the tests cover both outcomes: empty stacks after three recovered
 * frames, or the death of the process.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "gui/support/frame_recovery.hpp"
#include "headless_gui.hpp"

namespace zelvane {
namespace {

// Opens one of every kind of scope and throws in the middle of them.
void failing_drawing() {
    ImGui::PushID("panel");
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 0, 0, 255));
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.5f);
    ImGui::PushFont(ImGui::GetIO().Fonts->Fonts.back());
    ImGui::BeginGroup();
    if (ImGui::BeginTable("outer", 2, ImGuiTableFlags_ScrollY, ImVec2(0, 200))) {
        ImGui::TableNextColumn();
        ImGui::BeginChild("child", ImVec2(100, 100), true);
        ImGui::TreeNodeEx("node", ImGuiTreeNodeFlags_DefaultOpen);
        ImGui::BeginDisabled();
        ImGui::OpenPopup("modal");
        if (ImGui::BeginPopupModal("modal")) {
            ImGui::BeginTooltip();
            throw std::runtime_error("drawing failed");
        }
    }
}

void run_frame(test::HeadlessGui& gui, bool recover, int& caught) {
    gui.frame([&] {
        // Built before the first push and outside the try block, so it is still alive in the
        // handler when recover() is called.
        const FrameScope scope;
        try {
            failing_drawing();
        } catch (const std::exception&) {
            ++caught;
            if (recover) scope.recover();
        }
        ImGui::TextUnformatted("after");
    });
}

TEST(FrameScope, AnExceptionLeavesTheStacksBalanced) {
    test::HeadlessGui gui;
    int caught = 0;
    for (int i = 0; i < 3; ++i) run_frame(gui, true, caught);
    // Three catches also prove that the table and the modal opened in each frame, since the throw
    // sits inside both.
    EXPECT_EQ(caught, 3);
    ImGuiContext& g = *ImGui::GetCurrentContext();
    EXPECT_EQ(g.CurrentWindowStack.Size, 0);
    EXPECT_EQ(g.ColorStack.Size, 0);
    EXPECT_EQ(g.StyleVarStack.Size, 0);
    EXPECT_EQ(g.FontStack.Size, 0);
    EXPECT_EQ(g.BeginPopupStack.Size, 0);
}

TEST(FrameScopeDeathTest, WithoutRecoveryTheLibraryAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The GUI is created inside the statement, so it exists only in the process that is expected
    // to die.
    EXPECT_DEATH(
        {
            test::HeadlessGui gui;
            int caught = 0;
            run_frame(gui, false, caught);
        },
        "");
}

}  // namespace
}  // namespace zelvane

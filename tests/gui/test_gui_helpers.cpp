#include <gtest/gtest.h>

#include <filesystem>

#include "gui/support/imgui_utils.hpp"
#include "gui/support/markdown.hpp"
#include "headless_gui.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

TEST(SpinnerChar, StepsEveryTwentiethOfASecond) {
    const std::pair<double, char> cases[] = {{0.02, '|'},  {0.07, '/'}, {0.12, '-'},
                                             {0.17, '\\'}, {0.22, '|'}, {1e12, '|'}};
    for (const auto& [t, c] : cases) EXPECT_EQ(imgui_utils::spinner_char_at(t), c) << t;
}

TEST(GuiSetup, FontsAtTheirSizesAndTheMarkdownStyle) {
    test::HeadlessGui gui;
    ImFontAtlas& atlas = *gui.io().Fonts;
    // Text font, three merged icon fonts, three heading fonts.
    ASSERT_EQ(atlas.ConfigData.Size, 7);
    EXPECT_FLOAT_EQ(atlas.ConfigData[0].SizePixels, 13.0f);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(atlas.ConfigData[i].MergeMode);
        EXPECT_NEAR(atlas.ConfigData[i].SizePixels, 14.3f, 1e-4);
        EXPECT_NEAR(atlas.ConfigData[i].GlyphMinAdvanceX, 14.3f, 1e-4);
        EXPECT_EQ(atlas.ConfigData[i].GlyphRanges[0], 0xE005);
        EXPECT_EQ(atlas.ConfigData[i].GlyphRanges[1], 0xF8FF);
    }
    EXPECT_NEAR(heading_fonts.h1->FontSize, 16.9f, 1e-4);
    EXPECT_NEAR(heading_fonts.h2->FontSize, 15.6f, 1e-4);
    EXPECT_NEAR(heading_fonts.h3->FontSize, 14.3f, 1e-4);
    // The icons joined the text font: the trophy of a completed job has a glyph.
    EXPECT_NE(atlas.Fonts[0]->FindGlyphNoFallback(0xF091), nullptr);
    EXPECT_EQ(markdown_style.heading_formats[0].font, heading_fonts.h1);
    EXPECT_EQ(markdown_style.heading_formats[2].font, heading_fonts.h3);
    EXPECT_EQ(markdown_style.link_icon, "\xef\x83\x81");
    EXPECT_EQ(markdown_style.format_callback, &markdown_format_callback);
    EXPECT_EQ(markdown_style.link_callback, &markdown_link_callback);
    // One viewport and no docking in this library: only keyboard navigation is added.
    EXPECT_EQ(gui.io().ConfigFlags, ImGuiConfigFlags_NavEnableKeyboard);
    EXPECT_TRUE(gui.io().ConfigWindowsMoveFromTitleBarOnly);
}

TEST(GuiSetup, MissingBoldFontGivesTheBuiltInFontForHeadings) {
    std::string share;
    test::HeadlessGui gui([&](ConfigStruct& c) {
        c.imgui.font_bold = "no-such-bold.ttf";
        share = c.share_path;
    });
    ASSERT_NE(heading_fonts.h1, nullptr);
    EXPECT_STREQ(heading_fonts.h1->ConfigData->Name, heading_fonts.h3->ConfigData->Name);
    EXPECT_NE(std::string(heading_fonts.h1->ConfigData->Name).find("ProggyClean"), std::string::npos);
    // Headings still render with them.
    gui.frame([] {
        const std::string text = "# Title\n## Sub\n";
        render_markdown(text.data(), text.size(), markdown_style);
    });
}

TEST(GuiSetup, LayoutFileInAShareDirectoryMadeWhenMissing) {
    std::string share;
    test::HeadlessGui gui([&](ConfigStruct& c) {
        c.share_path = (fs::path(c.share_path) / "not" / "yet").string();
        share = c.share_path;
    });
    EXPECT_TRUE(fs::is_directory(share));
    EXPECT_EQ(imgui_utils::layout_file_path(), (fs::path(share) / "engine_imgui_cfg.ini").string());
}

TEST(GuiSetup, NoDisplayGivesNoWindow) {
    test::TempDir share;
    setenv("ZELVANE_SHARE", share.str().c_str(), 1);
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display != nullptr ? display : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    Config::create_instance();
    EXPECT_EQ(imgui_utils::setup("server"), nullptr);
    Config::reset_instance();
    if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
    unsetenv("ZELVANE_SHARE");
}

TEST(CenterText, CentresNarrowTextAndLeavesWideTextAtTheLeft) {
    test::HeadlessGui gui;
    gui.frame([] {
        const float start = ImGui::GetCursorPosX();
        const float expected = start + 0.5f * ImGui::GetColumnWidth() - 0.5f * ImGui::CalcTextSize("narrow").x -
                               ImGui::GetStyle().ItemSpacing.x;
        imgui_utils::center_text("narrow");
        EXPECT_FLOAT_EQ(ImGui::GetCursorPosX(), expected);
        ImGui::NewLine();
        const std::string wide(400, 'w');
        const float before = ImGui::GetCursorPosX();
        imgui_utils::center_text(wide.c_str());
        EXPECT_FLOAT_EQ(ImGui::GetCursorPosX(), before);
    });
}

TEST(HelpMarker, TooltipOnlyAfterTheShortHoverDelay) {
    test::HeadlessGui gui;
    gui.io().DeltaTime = 0.05f;
    ImVec2 marker_min;
    ImVec2 marker_max;
    auto tooltip_shown = [&] {
        bool shown = false;
        gui.frame([&] {
            imgui_utils::help_marker("Some help");
            marker_min = ImGui::GetItemRectMin();
            marker_max = ImGui::GetItemRectMax();
            ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
            shown = tip != nullptr && tip->Active;
        });
        return shown;
    };
    gui.io().MousePos = ImVec2(-100, -100);
    EXPECT_FALSE(tooltip_shown());
    gui.io().MousePos = ImVec2((marker_min.x + marker_max.x) / 2, (marker_min.y + marker_max.y) / 2);
    int frames = 0;
    while (!tooltip_shown() && frames < 20) ++frames;
    // 0.05 s a frame: the first frames of the hover show nothing, the tooltip follows soon after.
    EXPECT_GE(frames, 2);
    EXPECT_LE(frames, 5);
    // Moving away and back starts the delay again.
    gui.io().MousePos = ImVec2(-100, -100);
    EXPECT_FALSE(tooltip_shown());
    gui.io().MousePos = ImVec2((marker_min.x + marker_max.x) / 2, (marker_min.y + marker_max.y) / 2);
    EXPECT_FALSE(tooltip_shown());
}

// A dialog whose contents outgrow the window (a large font, a long table) stays inside it, and so
// does one that grows while it is open; its contents scroll instead.
TEST(Dialogs, StayInsideTheWindow) {
    for (const ImVec2 contents : {ImVec2(200, 100), ImVec2(3000, 200), ImVec2(300, 2500), ImVec2(4000, 4000)}) {
        SCOPED_TRACE(contents.x);
        test::HeadlessGui gui;
        const ImVec2 display = gui.io().DisplaySize;
        bool open = true;
        ImVec2 pos, size;
        for (int frame = 0; frame < 4; ++frame) {
            // The first frames small, then grown: a dialog that grew while open.
            const ImVec2 now = frame < 2 ? ImVec2(100, 50) : contents;
            gui.frame([&] {
                if (open) ImGui::OpenPopup("Grows");
                if (imgui_utils::begin_dialog("Grows", &open, ImGuiWindowFlags_AlwaysAutoResize)) {
                    ImGui::Dummy(now);
                    pos = ImGui::GetWindowPos();
                    size = ImGui::GetWindowSize();
                    ImGui::EndPopup();
                }
            });
        }
        EXPECT_GE(pos.x, 0.0f);
        EXPECT_GE(pos.y, 0.0f);
        EXPECT_LE(pos.x + size.x, display.x);
        EXPECT_LE(pos.y + size.y, display.y);
    }
}

// The light preset draws frames white on white popups: light mode adds frame borders, dark mode
// keeps its own look.
TEST(Dialogs, LightModeFramesHaveBorders) {
    test::HeadlessGui gui;
    imgui_utils::apply_colours(false);
    const ImGuiStyle& style = ImGui::GetStyle();
    EXPECT_GE(style.FrameBorderSize, 1.0f);
    EXPECT_GT(style.Colors[ImGuiCol_Border].w, 0.0f);
    imgui_utils::apply_colours(true);
    EXPECT_EQ(style.FrameBorderSize, 0.0f);
    imgui_utils::apply_colours(false);
    EXPECT_GE(style.FrameBorderSize, 1.0f) << "back to light";
}

}  // namespace
}  // namespace zelvane

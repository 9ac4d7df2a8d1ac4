/*
 * Renders Markdown in headless frames and checks the result from three sides: the text ImGui logs,
 * the events sent to the format callback, and the positions of the drawn items. The fixture copies
 * the program's style and swaps in recording callbacks, which fill the file-scope vectors that the
 * tests read. draw() renders one frame and returns its visible text, while tests that need
 * positions or a sequence of mouse states run their own frames or call draw() repeatedly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/support/imgui_utils.hpp"
#include "gui/support/markdown.hpp"
#include "headless_gui.hpp"

namespace zelvane {
namespace {

struct Event {
    MarkdownElement type;
    int level;
    bool start;
    bool operator==(const Event&) const = default;
};

// The recorders are free functions, so their results live at file scope; they pile up over several
// draws until SetUp() or a test clears them.
std::vector<Event> events;
std::vector<std::pair<ImVec2, ImVec2>> link_rects;
std::vector<std::string> clicked;

// Passes each call on to the program's own callback, so its styling still applies. At the end of a
// link the last item's rectangle is stored, which gives the click test a place to aim at.
void recording_format(const MarkdownFormatInfo& info, bool start) {
    events.push_back({info.type, info.level, start});
    markdown_format_callback(info, start);
    if (info.type == MarkdownElement::LINK && !start)
        link_rects.emplace_back(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

// The link comes as a pointer and a length, so the copy uses both and does not rely on a
// terminator.
void recording_link(MarkdownLinkCallbackData data) {
    clicked.emplace_back(data.link, static_cast<std::size_t>(data.link_length));
}

class Markdown : public ::testing::Test {
protected:
    void SetUp() override {
        events.clear();
        link_rects.clear();
        clicked.clear();
        // A copy, so the recording callbacks do not leak into the global style that the last test
        // uses. The gui member already exists when SetUp() runs.
        style = markdown_style;
        style.format_callback = recording_format;
        style.link_callback = recording_link;
    }
    // The text the view draws, as the library's text log sees it.
    std::string draw(const std::string& text, MarkdownLinks links = MarkdownLinks::INERT) {
        std::string shown;
        gui.frame([&] {
            ImGui::LogToBuffer();
            render_markdown(text.data(), text.size(), style, links);
            // Copied before LogFinish(), which clears the buffer.
            shown = ImGui::GetCurrentContext()->LogBuffer.c_str();
            ImGui::LogFinish();
        });
        // The log puts blanks between the items of a line: runs of blanks count as one.
        std::string collapsed;
        for (char c : shown) {
            if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
            collapsed += c;
        }
        return collapsed;
    }
    test::HeadlessGui gui;
    MarkdownStyle style;
};

TEST_F(Markdown, ElementsReachTheFormatCallbackAtTheirStartAndEnd) {
    const std::string shown = draw(
        "# Title\n\nPlain *soft* and **bold** text, [site](https://a.example) end.\n- item\n##### Deep\n5 * 3 stays\n");
    using E = MarkdownElement;
    // Events come in text order, each start followed by its end. Single stars give emphasis level
    // 1 and double stars level 2, the fifth heading level arrives unclamped, and the lone star in
    // "5 * 3" gives no event.
    const std::vector<Event> expected = {
        {E::HEADING, 1, true},        {E::HEADING, 1, false},        {E::EMPHASIS, 1, true}, {E::EMPHASIS, 1, false},
        {E::EMPHASIS, 2, true},       {E::EMPHASIS, 2, false},       {E::LINK, 0, true},     {E::LINK, 0, false},
        {E::UNORDERED_LIST, 1, true}, {E::UNORDERED_LIST, 1, false}, {E::HEADING, 5, true},  {E::HEADING, 5, false},
    };
    EXPECT_EQ(events, expected);
    for (const char* part : {"Title", "Plain", "soft", "bold", "site", "item", "Deep", "5 * 3 stays"}) {
        EXPECT_NE(shown.find(part), std::string::npos) << part << " in [" << shown << "]";
    }
    EXPECT_EQ(shown.find("https://a.example"), std::string::npos);
    EXPECT_EQ(shown.find("**"), std::string::npos);
}

TEST_F(Markdown, ImageLinksShowTheirTargetAsText) {
    const std::string shown = draw("![a picture](pic.png)\n");
    EXPECT_NE(shown.find("( Image pic.png not loaded )"), std::string::npos) << shown;
    // An image must not be reported as a link, although its syntax contains one.
    EXPECT_TRUE(events.empty());
}

TEST_F(Markdown, LongLinesWrapAtTheWindowWidth) {
    std::string words;
    for (int i = 0; i < 400; ++i) words += "word ";
    float right = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    gui.frame([&] {
        width = ImGui::GetContentRegionAvail().x;
        const float top = ImGui::GetCursorPosY();
        render_markdown(words.data(), words.size(), style);
        // CursorMaxPos is in screen coordinates, so the window position is taken off. The result
        // still includes the left padding, which the available width does not, hence the padding
        // in the limit below.
        right = ImGui::GetCurrentWindow()->DC.CursorMaxPos.x - ImGui::GetWindowPos().x;
        height = ImGui::GetCursorPosY() - top;
    });
    EXPECT_LE(right, width + ImGui::GetStyle().WindowPadding.x + 1.0f);
    // More than five line heights shows that the 2000 characters were really wrapped and not cut
    // off at the edge.
    EXPECT_GT(height, 5.0f * ImGui::GetTextLineHeight());
}

TEST_F(Markdown, NumberedItemsAreIndentedAndKeepTheirIndentWhenWrapped) {
    // Words wider than half the window: each one starts a line of its own, so the last word's
    // left edge is where a wrapped line of its item starts.
    const auto last_word_left = [&](const std::string& prefix) {
        float left = 0.0f;
        float start = 0.0f;
        gui.frame([&] {
            start = ImGui::GetCursorScreenPos().x;
            // Grows four letters at a time to at least 60% of the width; two words would need
            // 120%, so no line holds both.
            std::string word(8, 'w');
            while (ImGui::CalcTextSize(word.c_str()).x < 0.6f * ImGui::GetContentRegionAvail().x) word += "wwww";
            const std::string text = prefix + word + " " + word + " " + word + "\n";
            render_markdown(text.data(), text.size(), style);
            // The last item drawn is the last wrapped line, so its left edge shows the indent.
            left = ImGui::GetItemRectMin().x;
        });
        return left - start;
    };
    // Plain text is the baseline with no indent; the numbered item must be shifted by at least one
    // font size, with half a pixel allowed for rounding.
    EXPECT_NEAR(last_word_left(""), 0.0f, 0.5f);
    EXPECT_GE(last_word_left("12. "), ImGui::GetFontSize() - 0.5f);
    const std::string shown = draw("1. first\n2. second *soft*\n3.no item\n");
    for (const char* part : {"1. first", "2. second", "3.no item"}) {
        EXPECT_NE(shown.find(part), std::string::npos) << part << " in [" << shown << "]";
    }
    const std::vector<Event> soft = {{MarkdownElement::EMPHASIS, 1, true}, {MarkdownElement::EMPHASIS, 1, false}};
    // The events of all three renders are still in the list, so this also shows that numbered
    // items raise none of their own. "3.no item" lacks the blank after the dot and stays plain
    // text.
    EXPECT_EQ(events, soft);
}

TEST_F(Markdown, OnlyLiveTextsCallTheLinkCallbackOnRelease) {
    const std::string text = "Go to [the site](https://a.example/x) now\n";
    for (MarkdownLinks links : {MarkdownLinks::INERT, MarkdownLinks::LIVE}) {
        clicked.clear();
        link_rects.clear();
        // The first draw keeps the mouse off the text and only finds the link. Hover, press and
        // release then get a frame each, because ImGui detects clicks from changes between frames.
        gui.io().MousePos = ImVec2(-10, -10);
        draw(text, links);
        ASSERT_FALSE(link_rects.empty());
        // The pair is copied, so later draws may append to link_rects without invalidating it.
        const auto [min, max] = link_rects.front();
        gui.io().MousePos = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
        draw(text, links);
        gui.io().MouseDown[0] = true;
        draw(text, links);
        EXPECT_TRUE(clicked.empty()) << "a press alone opens nothing";
        gui.io().MouseDown[0] = false;
        draw(text, links);
        if (links == MarkdownLinks::LIVE) {
            ASSERT_EQ(clicked.size(), 1u);
            EXPECT_EQ(clicked.front(), "https://a.example/x");
        } else {
            EXPECT_TRUE(clicked.empty());
        }
    }
}

TEST_F(Markdown, ProgramStylingFontsAndColours) {
    // The callback is called directly here, so each start needs its matching end before the next
    // check; otherwise a pushed font or colour would leak into it.
    gui.frame([] {
        const MarkdownStyle& s = markdown_style;
        // There are only three heading fonts, so level 5 falls back to the smallest, h3.
        markdown_format_callback({MarkdownElement::HEADING, 5, false, &s}, true);
        EXPECT_EQ(ImGui::GetFont(), heading_fonts.h3);
        markdown_format_callback({MarkdownElement::HEADING, 5, false, &s}, false);
        markdown_format_callback({MarkdownElement::HEADING, 1, false, &s}, true);
        EXPECT_EQ(ImGui::GetFont(), heading_fonts.h1);
        markdown_format_callback({MarkdownElement::HEADING, 1, false, &s}, false);
        markdown_format_callback({MarkdownElement::EMPHASIS, 1, false, &s}, true);
        const ImVec4 text = ImGui::GetStyleColorVec4(ImGuiCol_Text);
        const ImVec4 disabled = ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
        EXPECT_EQ(text.x, disabled.x);
        EXPECT_EQ(text.w, disabled.w);
        markdown_format_callback({MarkdownElement::EMPHASIS, 1, false, &s}, false);
        markdown_format_callback({MarkdownElement::EMPHASIS, 2, false, &s}, true);
        EXPECT_EQ(ImGui::GetFont(), heading_fonts.h3);
        markdown_format_callback({MarkdownElement::EMPHASIS, 2, false, &s}, false);
        // The end call must have popped the bold font again.
        EXPECT_NE(ImGui::GetFont(), heading_fonts.h3);
    });
}

}  // namespace
}  // namespace zelvane

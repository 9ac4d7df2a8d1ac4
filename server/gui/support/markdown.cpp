/*
 * Draws markdown straight into the current ImGui window, keeping no parsed form between calls.
 * render_markdown cuts the text into lines and hands each to MarkdownWriter::line with a look at
 * the next one; line() tells headings, bullets, numbered items and plain text apart, inline_text()
 * splits out links, images and emphasis, and words() places the single words. Styling goes through
 * the style's format callback in start and end calls that push and pop ImGui colours and fonts, so
 * each start must be matched by its end, innermost first.
 */
#include "gui/support/markdown.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "gui/support/link_opener.hpp"
#include "gui/support/ui_trace.hpp"

namespace zelvane {

MarkdownStyle markdown_style;

namespace {

constexpr std::string_view whitespace = " \t\r";

// An empty line counts as blank too, since nothing is found in it.
bool is_blank(std::string_view line) { return line.find_first_not_of(whitespace) == std::string_view::npos; }

// Lays out the words of one markdown text line by line: each word goes on the current line when it
// fits before the right edge, else it starts the next line (at the current indent).
class MarkdownWriter {
public:
    // The right edge is taken once, in screen coordinates, before a list item indents the cursor.
    // It therefore stays the same for all lines and compares directly with the item rectangles
    // used in words(). `style` is kept by reference and must outlive the writer.
    MarkdownWriter(const MarkdownStyle& style, MarkdownLinks links)
        : style_(style), links_(links), right_(ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x) {}

    // `next_is_heading`: the line after this one is a heading.
    void line(std::string_view line, bool next_is_heading) {
        // Each source line begins a new line on screen; neighbouring lines are not joined into one
        // paragraph.
        line_open_ = false;
        // The flag covers just the line after a heading: of two blank lines there, the first adds
        // no space, and the second does unless another heading follows.
        const bool after_heading = after_heading_;
        after_heading_ = false;
        if (is_blank(line)) {
            // A heading brings its own space above and below it.
            if (!after_heading && !next_is_heading) ImGui::NewLine();
            return;
        }
        // A non-blank line has a character other than a space, so the result is never npos and
        // `body` is never empty. Tabs are not counted as indent.
        std::size_t spaces = line.find_first_not_of(' ');
        std::string_view body = line.substr(spaces);
        if (body.front() == '#') {
            // The marks must be followed by a space or tab, or make up the whole line: "## Title"
            // has level 2 and the rest "Title", "##" is an empty heading of level 2, and "#tag"
            // falls through to plain text.
            std::size_t level = body.find_first_not_of('#');
            if (level == std::string_view::npos || body[level] == ' ' || body[level] == '\t') {
                std::string_view rest = level == std::string_view::npos ? std::string_view{} : body.substr(level + 1);
                MarkdownFormatInfo info{MarkdownElement::HEADING,
                                        static_cast<std::int32_t>(level == std::string_view::npos ? body.size()
                                                                                                  : level),
                                        false, &style_};
                style_.format_callback(info, true);
                inline_text(rest);
                // Emphasis left open must end before the heading does: both may have pushed a
                // font, and PopFont takes off the latest one.
                close_emphasis();
                style_.format_callback(info, false);
                line_open_ = false;
                after_heading_ = true;
                return;
            }
        }
        if (body.size() >= 2 && (body[0] == '-' || body[0] == '*' || body[0] == '+') && body[1] == ' ') {
            // Two leading spaces make one level: 0 or 1 give depth 1, 2 or 3 give depth 2, 4 give
            // depth 3. The space required after the mark keeps "*word*" out of here, so it is read
            // as emphasis.
            const std::int32_t depth = static_cast<std::int32_t>(spaces / 2) + 1;
            MarkdownFormatInfo info{MarkdownElement::UNORDERED_LIST, depth, false, &style_};
            style_.format_callback(info, true);
            const float indent = ImGui::GetFontSize() * static_cast<float>(depth);
            // The indent holds until the item's last word is drawn, so wrapped words line up under
            // the text's indent and not at the window's edge. The same amount has to be taken back
            // afterwards.
            ImGui::Indent(indent);
            ImGui::Bullet();
            ImGui::SameLine();
            line_open_ = false;
            inline_text(body.substr(2));
            close_emphasis();
            ImGui::Unindent(indent);
            style_.format_callback(info, false);
            line_open_ = false;
            return;
        }
        // "1. text": the number stands where a bullet would, and wrapped lines keep the indent.
        const std::size_t digits = body.find_first_not_of("0123456789");
        // For "10. Save", digits is 2, "10." is drawn as the label and the text starts at index 4.
        // A line of digits alone gives npos, which the limit of 9 rejects before it is used as an
        // index or has 1 added to it.
        if (digits > 0 && digits <= 9 && digits + 1 < body.size() && body[digits] == '.' && body[digits + 1] == ' ') {
            const float indent = ImGui::GetFontSize() * static_cast<float>(spaces / 2 + 1);
            ImGui::Indent(indent);
            ImGui::TextUnformatted(body.data(), body.data() + digits + 1);
            ImGui::SameLine();
            line_open_ = false;
            inline_text(body.substr(digits + 2));
            close_emphasis();
            ImGui::Unindent(indent);
            line_open_ = false;
            return;
        }
        inline_text(body);
        close_emphasis();
    }

private:
    // Plain text is collected from run_start up to i and drawn by flush() when a link, an image or
    // an emphasis mark ends the run. "see [docs](x) now" becomes the run "see ", the link and the
    // run " now". A mark that turns out to be no markup is simply passed over and stays in the
    // run.
    void inline_text(std::string_view text) {
        std::size_t i = 0;
        std::size_t run_start = 0;
        auto flush = [&](std::size_t end) {
            if (end > run_start) words(text.substr(run_start, end - run_start), false, {});
        };
        while (i < text.size()) {
            const char c = text[i];
            const bool image = c == '!' && i + 1 < text.size() && text[i + 1] == '[';
            if (c == '[' || image) {
                const std::size_t open = image ? i + 1 : i;
                const std::size_t close = text.find("](", open + 1);
                // The target runs to the first ")" after "](". In "[ab](cd)" open is 0, close 3
                // and end 7, which gives the label "ab" and the target "cd". When either part is
                // missing, the bracket is kept as text.
                const std::size_t end = close == std::string_view::npos ? close : text.find(')', close + 2);
                if (close != std::string_view::npos && end != std::string_view::npos) {
                    flush(i);
                    std::string_view label = text.substr(open + 1, close - open - 1);
                    std::string_view target = text.substr(close + 2, end - close - 2);
                    if (image) {
                        image_link(label, target);
                    } else {
                        link(label, target);
                    }
                    i = end + 1;
                    run_start = i;
                    continue;
                }
            }
            if (c == '*') {
                const bool strong = i + 1 < text.size() && text[i + 1] == '*';
                const std::int32_t level = strong ? 2 : 1;
                const std::size_t width = strong ? 2 : 1;
                // The run before the closing mark is drawn first, while the emphasis style is
                // still pushed.
                if (emphasis_ == level) {
                    flush(i);
                    close_emphasis();
                    i += width;
                    run_start = i;
                    continue;
                }
                // Opens only before a non-blank with a closing mark later on the line: "5 * 3" stays text.
                const std::string_view mark = strong ? "**" : "*";
                if (emphasis_ == 0 && i + width < text.size() && text[i + width] != ' ' &&
                    text.find(mark, i + width) != std::string_view::npos) {
                    flush(i);
                    emphasis_ = level;
                    style_.format_callback({MarkdownElement::EMPHASIS, level, false, &style_}, true);
                    i += width;
                    run_start = i;
                    continue;
                }
            }
            ++i;
        }
        flush(text.size());
    }

    // Also called at the end of each line, so emphasis never runs on into the next one. That call
    // is needed even though a closing mark was seen when the emphasis opened: in "*a [b*](c)" the
    // second star is used up as part of the link's label. Does nothing when no emphasis is open.
    void close_emphasis() {
        if (emphasis_ != 0) {
            style_.format_callback({MarkdownElement::EMPHASIS, emphasis_, false, &style_}, false);
            emphasis_ = 0;
        }
    }

    void link(std::string_view label, std::string_view target) { words(label, true, target); }

    void image_link(std::string_view label, std::string_view target) {
        MarkdownLinkCallbackData data{label.data(),     static_cast<int>(label.size()),
                                      target.data(),    static_cast<int>(target.size()),
                                      style_.user_data, true};
        // A true result means that the callback has dealt with the image; otherwise the
        // placeholder text is drawn in its place.
        if (style_.image_callback != nullptr && style_.image_callback(data)) return;
        std::string shown = "( Image " + std::string(target) + " not loaded )";
        words(shown, false, {});
    }

    // Draws the text word by word; for a link each word is one link item.
    void words(std::string_view text, bool is_link, std::string_view target) {
        std::size_t pos = 0;
        while (pos < text.size()) {
            // A word is drawn with the spaces that follow it, because the next one is joined on
            // with zero spacing: "see the log" gives "see ", "the " and "log". Only the part
            // without spaces is measured, so a word that just fits is not wrapped for the space
            // behind it.
            std::size_t word_end = text.find(' ', pos);
            if (word_end == std::string_view::npos) word_end = text.size();
            std::size_t next = text.find_first_not_of(' ', word_end);
            if (next == std::string_view::npos) next = text.size();
            std::string_view word = text.substr(pos, next - pos);
            std::string_view visible = text.substr(pos, word_end - pos);
            const float width = ImGui::CalcTextSize(visible.data(), visible.data() + visible.size()).x;
            // Otherwise the cursor already stands where the word goes: at the indent of a new line,
            // or beside the bullet.
            if (line_open_ && ImGui::GetItemRectMax().x + width <= right_) ImGui::SameLine(0.0f, 0.0f);
            if (is_link) {
                MarkdownFormatInfo info{MarkdownElement::LINK, 0, false, &style_};
                style_.format_callback(info, true);
                ImGui::TextUnformatted(word.data(), word.data() + word.size());
                // Asks about the item drawn last, so it has to come directly after the word's
                // text. The end call below needs the answer to choose its colour.
                info.item_hovered = ImGui::IsItemHovered();
                if (ui_trace::enabled()) ui_trace::mark("link:" + std::string(target));
                style_.format_callback(info, false);
                // Acts on the release of the button over the word. Whichever word is clicked, the
                // callback gets the whole label and target, as pointers with lengths that need not
                // end in a zero.
                if (info.item_hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Left) &&
                    links_ == MarkdownLinks::LIVE && style_.link_callback != nullptr) {
                    style_.link_callback({text.data(), static_cast<int>(text.size()), target.data(),
                                          static_cast<int>(target.size()), style_.user_data, false});
                }
            } else {
                ImGui::TextUnformatted(word.data(), word.data() + word.size());
            }
            line_open_ = true;
            pos = next;
        }
    }

    const MarkdownStyle& style_;
    MarkdownLinks links_;
    float right_;
    // True once a word has been drawn on the current line, so that the next may be placed beside
    // it.
    bool line_open_ = false;
    bool after_heading_ = false;
    // 0 outside emphasis, 1 within single stars, 2 within double stars. One level at a time: a new
    // one opens only from 0.
    std::int32_t emphasis_ = 0;
};

const MarkdownHeadingFormat& heading_format(const MarkdownStyle& style, std::int32_t level) {
    // There are three formats, so level 4 and deeper share the third: level 4 is clamped to 3 and
    // gives index 2.
    const std::int32_t index = std::clamp(level, 1, 3) - 1;
    return style.heading_formats[index];
}

}  // namespace

void render_markdown(const char* text, std::size_t size, const MarkdownStyle& style, MarkdownLinks links) {
    if (text == nullptr || size == 0) return;
    MarkdownWriter writer(style, links);
    std::string_view all(text, size);
    auto line_at = [&all](std::size_t start, std::size_t& end) {
        end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };
    std::size_t start = 0;
    // A start equal to the size is let in on purpose, and the test below ends the loop there.
    // "a\nb\n" has size 4: lines start at 0 and 2, then start 4 yields an empty line at the end
    // and stops. "a\n\n" still draws its one blank line.
    while (start <= all.size()) {
        std::size_t end = 0;
        const std::string_view line = line_at(start, end);
        // A text's final line feed does not start one more (empty) line.
        if (end == all.size() && line.empty()) break;
        std::size_t next_end = 0;
        const std::string_view next = end < all.size() ? line_at(end + 1, next_end) : std::string_view{};
        const std::size_t hashes = next.find_first_not_of(' ');
        writer.line(line, hashes != std::string_view::npos && next[hashes] == '#');
        start = end + 1;
    }
}

void markdown_default_format_callback(const MarkdownFormatInfo& info, bool start) {
    if (info.type == MarkdownElement::HEADING) {
        const MarkdownHeadingFormat& format = heading_format(*info.config, info.level);
        if (start) {
            // The font is pushed before the space above and popped after the space below, so both
            // are as high as a heading line. Push and pop test the same field, which must not
            // change between the two calls.
            if (format.font != nullptr) ImGui::PushFont(format.font);
            ImGui::NewLine();
        } else {
            if (format.separator) ImGui::Separator();
            ImGui::NewLine();
            if (format.font != nullptr) ImGui::PopFont();
        }
    } else if (info.type == MarkdownElement::LINK) {
        if (start) {
            ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_ButtonHovered]);
        } else {
            ImGui::PopStyleColor();
        }
    }
}

void markdown_format_callback(const MarkdownFormatInfo& info, bool start) {
    const ImGuiStyle& style = ImGui::GetStyle();
    switch (info.type) {
        case MarkdownElement::NORMAL_TEXT:
        case MarkdownElement::UNORDERED_LIST: break;
        case MarkdownElement::HEADING: markdown_default_format_callback(info, start); break;
        case MarkdownElement::EMPHASIS: {
            if (info.level == 1) {
                if (start) {
                    ImGui::PushStyleColor(ImGuiCol_Text, style.Colors[ImGuiCol_TextDisabled]);
                } else {
                    ImGui::PopStyleColor();
                }
            } else {
                // Strong text borrows the font of the third heading format. Without one, both the
                // push and the pop are skipped and the text looks like its surroundings.
                ImFont* bold = info.config->heading_formats[2].font;
                if (bold != nullptr) {
                    if (start) {
                        ImGui::PushFont(bold);
                    } else {
                        ImGui::PopFont();
                    }
                }
            }
            break;
        }
        case MarkdownElement::LINK: {
            if (start) {
                ImGui::PushStyleColor(ImGuiCol_Text, style.Colors[ImGuiCol_ButtonHovered]);
            } else {
                ImGui::PopStyleColor();
                // The rectangle is that of the word just drawn, so no other item may come between
                // the word and this call. It includes the trailing spaces, which lets the
                // underlines of neighbouring words meet.
                const ImVec2 min = ImGui::GetItemRectMin();
                const ImVec2 max = ImGui::GetItemRectMax();
                const ImU32 colour = ImGui::GetColorU32(info.item_hovered ? ImGuiCol_ButtonHovered : ImGuiCol_Button);
                ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y), ImVec2(max.x, max.y), colour, 1.0f);
            }
            break;
        }
    }
}

void markdown_link_callback(MarkdownLinkCallbackData data) {
    // The length is tested before the cast, which would turn a negative one into a huge size. The
    // result of open() is dropped, so a refused target simply does nothing.
    if (data.is_image || data.link == nullptr || data.link_length <= 0) return;
    LinkOpener::instance().open(std::string_view(data.link, static_cast<std::size_t>(data.link_length)));
}

}  // namespace zelvane

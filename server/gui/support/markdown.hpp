#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct ImFont;

namespace zelvane {

struct MarkdownStyle;

// What the view hands to the link callback when a link is clicked.
struct MarkdownLinkCallbackData {
    const char* text = nullptr;
    int text_length = 0;
    const char* link = nullptr;
    int link_length = 0;
    void* user_data = nullptr;
    bool is_image = false;
};

enum class MarkdownElement : std::int32_t {
    NORMAL_TEXT = 0,
    HEADING = 1,
    UNORDERED_LIST = 2,
    LINK = 3,
    EMPHASIS = 4,
};

// What the view hands to the format callback at the start and end of a styled element.
struct MarkdownFormatInfo {
    MarkdownElement type = MarkdownElement::NORMAL_TEXT;
    std::int32_t level = 0;
    bool item_hovered = false;
    const MarkdownStyle* config = nullptr;
};

struct MarkdownHeadingFormat {
    ImFont* font = nullptr;
    bool separator = true;
};

using MarkdownLinkCallback = void (*)(MarkdownLinkCallbackData data);
using MarkdownTooltipCallback = void (*)(MarkdownLinkCallbackData data, const char* link_icon);
using MarkdownImageCallback = bool (*)(MarkdownLinkCallbackData data);
using MarkdownFormatCallback = void (*)(const MarkdownFormatInfo& info, bool start);

void markdown_default_format_callback(const MarkdownFormatInfo& info, bool start);

// Settings of the markdown view, filled once by imgui_utils::setup.
struct MarkdownStyle {
    MarkdownLinkCallback link_callback = nullptr;
    MarkdownTooltipCallback tooltip_callback = nullptr;
    MarkdownImageCallback image_callback = nullptr;
    std::string link_icon;
    MarkdownHeadingFormat heading_formats[3];
    void* user_data = nullptr;
    MarkdownFormatCallback format_callback = markdown_default_format_callback;
};

extern MarkdownStyle markdown_style;

// Whether clicking a link of the text calls the link callback. Only the program's own texts have
// live links; a text that holds anything from outside (the configuration file's errors) is drawn
// with inert links.
enum class MarkdownLinks { INERT, LIVE };

// Draws the markdown text into the current window, wrapped at the window's width. Headings
// ("#" .. "####"), single- and double-star emphasis, [text](target) links, ![text](target) images
// (shown as "( Image %.*s not loaded )" without an image callback), "-", "*", "+" bullets, numbered
// items ("1. "; no format callback, the element kinds have no numbered list) and line wrapping.
void render_markdown(const char* text, std::size_t size, const MarkdownStyle& style,
                     MarkdownLinks links = MarkdownLinks::INERT);

// The program's element styling: heading fonts and separators, emphasis colour and font, link colour
// and underline.
void markdown_format_callback(const MarkdownFormatInfo& info, bool start);

// Opens the target of a clicked non-image link with the desktop opener, in the background.
void markdown_link_callback(MarkdownLinkCallbackData data);

}  // namespace zelvane

#include "gui/support/imgui_utils.hpp"

#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <imgui_internal.h>
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "gui/support/markdown.hpp"
#include "gui/support/redraw.hpp"
#include "gui/support/ui_trace.hpp"
#include "strings/strings.hpp"

namespace zelvane {

HeadingFonts heading_fonts;

void glfw_error_callback(int error, const char* description) {
    std::printf("Glfw Error %d: %s\n", error, description != nullptr ? description : "");
    std::fflush(stdout);
}

namespace imgui_utils {

namespace {

// IniFilename points into this text, so it lives as long as the process.
std::string layout_path;

// The icon glyphs of Font Awesome used by the program: the private-use range.
const ImWchar icon_ranges[] = {0xE005, 0xF8FF, 0};

bool regular_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// The window icon: a ring of the plot's colours on a clear ground, drawn at start-up.
void set_window_icon(GLFWwindow* window) {
    constexpr int size = 64;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(size * size * 4), 0);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double dx = x - size / 2.0 + 0.5;
            const double dy = y - size / 2.0 + 0.5;
            const double r = std::sqrt(dx * dx + dy * dy);
            unsigned char* p = &pixels[static_cast<std::size_t>((y * size + x) * 4)];
            if (r < size * 0.46) {
                const bool ring = r > size * 0.36;
                p[0] = ring ? 68 : 20;
                p[1] = ring ? 188 : 40;
                p[2] = ring ? 216 : 70;
                p[3] = 255;
                // A bright stripe across, like a narrowband signal.
                if (!ring && std::abs(dx + dy * 0.2) < 2.0) {
                    p[0] = 255;
                    p[1] = 230;
                    p[2] = 80;
                }
            }
        }
    }
    GLFWimage image{size, size, pixels.data()};
    glfwSetWindowIcon(window, 1, &image);
}

struct HoverState {
    ImGuiID key = 0;
    int last_frame = -10;
    double since = 0.0;
};
HoverState hover_state;

}  // namespace

const std::string& layout_file_path() { return layout_path; }

void create_context(const std::string& app_type) {
    auto config = Config::get_config_struct();
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();

    std::filesystem::path share = config->share_path;
    std::error_code ec;
    if (!std::filesystem::exists(share, ec)) std::filesystem::create_directories(share, ec);
    layout_path = (share / (app_type == "client" ? "explorer_imgui_cfg.ini" : "engine_imgui_cfg.ini")).string();
    io.IniFilename = layout_path.c_str();

    // This library build has one viewport and no docking: only keyboard navigation is added.
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.ConfigWindowsMoveFromTitleBarOnly = true;
    apply_colours(config->imgui.enable_dark_mode);
}

void apply_colours(bool dark) {
    ImGuiStyle& style = ImGui::GetStyle();
    if (dark) {
        ImGui::StyleColorsDark();
        style.FrameBorderSize = 0.0f;
    } else {
        ImGui::StyleColorsLight();
        // The light preset draws frames (check boxes, sliders, inputs) white on a white popup:
        // a border keeps them visible.
        style.FrameBorderSize = 1.0f;
    }
}

namespace {

// Space kept between a dialog and the window's edge.
float dialog_margin() { return ImGui::GetStyle().DisplaySafeAreaPadding.x + ImGui::GetStyle().WindowPadding.x; }

}  // namespace

bool begin_dialog(const char* name, bool* open, ImGuiWindowFlags flags) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float margin = dialog_margin();
    const ImVec2 most(std::max(1.0f, viewport->WorkSize.x - 2.0f * margin),
                      std::max(1.0f, viewport->WorkSize.y - 2.0f * margin));
    // Larger contents scroll inside the dialog rather than push it past the window's edge.
    ImGui::SetNextWindowSizeConstraints(ImVec2(0.0f, 0.0f), most);
    if (!ImGui::BeginPopupModal(name, open, flags)) return false;
    // A dialog that grew (a larger font, a longer table) is moved back inside.
    const ImVec2 pos = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    const ImVec2 lo(viewport->WorkPos.x + margin, viewport->WorkPos.y + margin);
    const ImVec2 hi(viewport->WorkPos.x + viewport->WorkSize.x - margin,
                    viewport->WorkPos.y + viewport->WorkSize.y - margin);
    const ImVec2 inside(std::max(lo.x, std::min(pos.x, hi.x - size.x)), std::max(lo.y, std::min(pos.y, hi.y - size.y)));
    if (inside.x != pos.x || inside.y != pos.y) ImGui::SetWindowPos(inside);
    if (ui_trace::enabled())
        ui_trace::rect(std::string("dialog:") + name, pos.x, pos.y, pos.x + size.x, pos.y + size.y);
    if (open != nullptr && dialog_key_pressed(ImGuiKey_Escape)) {
        *open = false;
        ImGui::CloseCurrentPopup();
    }
    return true;
}

bool dialog_key_pressed(ImGuiKey key) {
    const ImGuiContext& g = *GImGui;
    // Only the dialog on top takes the key (not one under a nested dialog or an open combo), and
    // not while a field is being edited (Escape there undoes the edit).
    if (g.OpenPopupStack.Size == 0 || g.OpenPopupStack.back().Window != ImGui::GetCurrentWindow()) return false;
    if (key == ImGuiKey_Escape && ImGui::IsAnyItemActive()) return false;
    if (key == ImGuiKey_Enter) {
        return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
               ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
    }
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false);
}

bool default_button(const char* label) {
    const bool clicked = ImGui::Button(label);
    return clicked || dialog_key_pressed(ImGuiKey_Enter);
}

void load_fonts() {
    auto config = Config::get_config_struct();
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    const std::filesystem::path share = config->share_path;
    const float font_size = config->imgui.font_size;

    const std::string text_font = (share / config->imgui.font).string();
    if (regular_file(text_font)) {
        io.Fonts->AddFontFromFileTTF(text_font.c_str(), font_size);
    } else {
        spdlog::warn("font file not found: {}", text_font);
        // The icon glyphs merge into the font before them: the built-in font takes the text's place.
        io.Fonts->AddFontDefault();
    }

    for (const char* name : {"fa-solid-900.ttf", "fa-regular-400.ttf", "fa-brands-400.ttf"}) {
        const std::string path = (share / name).string();
        if (!regular_file(path)) {
            spdlog::warn("icon file not found: {}", path);
            continue;
        }
        ImFontConfig icons;
        icons.MergeMode = true;
        icons.PixelSnapH = true;
        icons.GlyphMinAdvanceX = 1.1f * font_size;
        icons.GlyphOffset = ImVec2(0.0f, 2.0f);
        io.Fonts->AddFontFromFileTTF(path.c_str(), 1.1f * font_size, &icons, icon_ranges);
    }

    const std::string bold_font = (share / config->imgui.font_bold).string();
    if (regular_file(bold_font)) {
        heading_fonts.h1 = io.Fonts->AddFontFromFileTTF(bold_font.c_str(), 1.3f * font_size);
        heading_fonts.h2 = io.Fonts->AddFontFromFileTTF(bold_font.c_str(), 1.2f * font_size);
        heading_fonts.h3 = io.Fonts->AddFontFromFileTTF(bold_font.c_str(), 1.1f * font_size);
    } else {
        spdlog::warn("bold font path not found: {}", bold_font);
        heading_fonts.h1 = io.Fonts->AddFontDefault();
        heading_fonts.h2 = io.Fonts->AddFontDefault();
        heading_fonts.h3 = io.Fonts->AddFontDefault();
    }

    markdown_style.link_callback = markdown_link_callback;
    markdown_style.tooltip_callback = nullptr;
    markdown_style.image_callback = nullptr;
    markdown_style.link_icon = "\xef\x83\x81";  // U+F0C1
    markdown_style.heading_formats[0] = {heading_fonts.h1, true};
    markdown_style.heading_formats[1] = {heading_fonts.h2, true};
    markdown_style.heading_formats[2] = {heading_fonts.h3, true};
    markdown_style.user_data = nullptr;
    markdown_style.format_callback = markdown_format_callback;
}

void destroy_context() {
    if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
    heading_fonts = HeadingFonts{};
}

GLFWwindow* setup(const std::string& app_type) {
    glfwSetErrorCallback(glfw_error_callback);
    if (glfwInit() == GLFW_FALSE) {
        spdlog::error("Failed to initialize glfw");
        return nullptr;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    auto config = Config::get_config_struct();
    WindowSize size;
    std::string title;
    if (app_type == "client") {
        size = config->client.imgui.display_size;
        title = config->strings->explorer_title;
    } else if (app_type == "server") {
        size = config->server.imgui.display_size;
        title = config->strings->engine_title;
    } else {
        throw std::runtime_error(fmt::format("unknown app type: {}", app_type));
    }
    GLFWwindow* window = glfwCreateWindow(size.width, size.height, title.c_str(), nullptr, nullptr);
    if (window == nullptr) {
        spdlog::error("Failed to create window");
        return nullptr;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    create_context(app_type);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");
    load_fonts();
    set_window_icon(window);
    return window;
}

void shutdown(GLFWwindow* window) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    destroy_context();
    if (window != nullptr) glfwDestroyWindow(window);
    glfwTerminate();
}

char spinner_char_at(double seconds) {
    static constexpr char frames[4] = {'|', '/', '-', '\\'};
    if (!std::isfinite(seconds) || seconds < 0.0) return frames[0];
    const auto step = static_cast<unsigned long long>(std::fmod(seconds / 0.05, 4.0e15));
    return frames[step & 3u];
}

char spinner_char() {
    // A spinner turns by itself: it keeps the frames coming while it is shown.
    redraw::request();
    return spinner_char_at(ImGui::GetTime());
}

bool item_hovered_delay_short() {
    if (!ImGui::IsItemHovered()) return false;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // Texts have no identity of their own: the window and the item's place stand for it.
    ImGuiID key = ImGui::GetItemID();
    if (key == 0) {
        const ImVec2 min = ImGui::GetItemRectMin();
        const int place[2] = {static_cast<int>(std::lround(min.x)), static_cast<int>(std::lround(min.y))};
        key = ImHashData(place, sizeof(place), g.CurrentWindow != nullptr ? g.CurrentWindow->ID : 0);
    }
    const double now = ImGui::GetTime();
    if (key != hover_state.key || g.FrameCount > hover_state.last_frame + 1) {
        hover_state.key = key;
        hover_state.since = now;
    }
    hover_state.last_frame = g.FrameCount;
    if (now - hover_state.since >= short_hover_delay) return true;
    // The tooltip is due after the delay even when the mouse rests.
    redraw::request();
    return false;
}

void help_marker(const char* text, const char* label) {
    ImGui::TextDisabled("%s", label != nullptr ? label : "(?)");
    if (item_hovered_delay_short()) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
        ImGui::TextUnformatted(text);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

void center_text(const char* text) {
    const float x = ImGui::GetCursorPosX() + 0.5f * ImGui::GetColumnWidth() - 0.5f * ImGui::CalcTextSize(text).x -
                    ImGui::GetScrollX() - ImGui::GetStyle().ItemSpacing.x;
    if (x > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(x);
}

}  // namespace imgui_utils
}  // namespace zelvane

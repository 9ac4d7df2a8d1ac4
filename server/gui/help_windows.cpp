// The two windows of the Help menu: "How to use" with the help text's sections, and "About"
// with the version, the maker's addresses, the agreement and the open-source credits. Their texts
// are the program's own, so their links are live (opened by the link callback, off the window's
// thread).
#include <imgui.h>

#include <fmt/format.h>

#include "gui/support/imgui_utils.hpp"
#include "gui/support/markdown.hpp"
#include "gui/server.hpp"
#include "strings/strings.hpp"
#include "gui/support/texts.hpp"
#include "gui/support/ui_trace.hpp"

namespace zelvane {

// Called per frame, with how_to_open as the lasting state: while it is set the popup is requested
// again on each frame, and its address goes to begin_dialog so that the dialog can clear it.
void Server::show_how_to() {
    const Strings& strings = *config_struct->strings;
    if (how_to_open) {
        ImGui::OpenPopup(strings.how_to_use.c_str());
        // Sized in font units, so a 16 pixel font gives 720 by 640. ImGuiCond_Once applies it a
        // single time per run, which keeps the user's later resizing.
        ImGui::SetNextWindowSize(ImVec2(45.0f * ImGui::GetFontSize(), 40.0f * ImGui::GetFontSize()), ImGuiCond_Once);
    }
    if (imgui_utils::begin_dialog(strings.how_to_use.c_str(), &how_to_open)) {
        ui_trace::value("dialog", "how-to");
        int index = 0;
        for (const auto& section : usage_info) {
            const std::string heading = section["heading"].as<std::string>();
            // ImGui remembers which sections are expanded by an id made from the heading, so
            // headings need to differ from each other.
            const bool open = ImGui::CollapsingHeader(heading.c_str(), ImGuiTreeNodeFlags_Bullet);
            if (ui_trace::enabled()) ui_trace::mark("how-to-" + std::to_string(index++));
            if (open) {
                // The body is converted and rendered only for expanded sections, which spares
                // collapsed ones that work on each frame.
                const std::string body = section["body"].as<std::string>();
                render_markdown(body.data(), body.size(), markdown_style, MarkdownLinks::LIVE);
            }
        }
        if (imgui_utils::default_button(strings.ok.c_str())) {
            // Both steps are needed: with the flag still set, the next frame would open the popup
            // again.
            how_to_open = false;
            ImGui::CloseCurrentPopup();
        }
        ui_trace::mark("how-to-ok");
        ImGui::EndPopup();
    }
}

// Follows the same flag and popup pattern as show_how_to, but has no button of its own, so closing
// depends on about_open being cleared.
void Server::show_about() {
    const Strings& strings = *config_struct->strings;
    if (about_open) {
        ImGui::OpenPopup(strings.about.c_str());
        ImGui::SetNextWindowSize(ImVec2(300.0f, 400.0f), ImGuiCond_Once);
    }
    if (imgui_utils::begin_dialog(strings.about.c_str(), &about_open)) {
        ui_trace::value("dialog", "about");
        // Formatted on the first frame that finds it empty, then reused by later frames.
        if (about_heading.empty()) {
            about_heading = fmt::format("# {}\nVersion: {}\nDate: {}\n\n", strings.engine_title, texts::version,
                                        texts::release_date);
        }
        render_markdown(about_heading.data(), about_heading.size(), markdown_style, MarkdownLinks::LIVE);
        render_markdown(texts::contact.data(), texts::contact.size(), markdown_style, MarkdownLinks::LIVE);
        ImGui::Separator();
        const bool eula_open = ImGui::CollapsingHeader("EULA");
        ui_trace::mark("about-eula");
        if (eula_open) {
            render_markdown(texts::agreement.data(), texts::agreement.size(), markdown_style, MarkdownLinks::LIVE);
        }
        const bool licenses_open = ImGui::CollapsingHeader("Open Source Licenses");
        ui_trace::mark("about-licenses");
        if (licenses_open) {
            render_markdown(texts::credits.data(), texts::credits.size(), markdown_style, MarkdownLinks::LIVE);
        }
        // Belongs inside the branch: ImGui allows EndPopup only after a begin that returned true.
        ImGui::EndPopup();
    }
}

}  // namespace zelvane

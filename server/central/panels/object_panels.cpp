/*
 * Draws the list of archive objects, the detail area of the selected one and the dialog that
 * confirms a switch of object, all rebuilt on every frame as Dear ImGui expects. A click in the
 * list stores the choice in both the central object and the shared PanelState, and marks the fill
 * kinds stale so that the plot colours are worked out again. The detail area holds
 * selected_object_mutex while it draws, and the summary it calls relies on that.
 */
#include <imgui.h>

#include <algorithm>

#include "central/panels/panel_state.hpp"
#include "central/zel_central.hpp"
#include "gui/support/imgui_utils.hpp"
#include "gui/support/ui_trace.hpp"

namespace zelvane {

namespace {

constexpr ImGuiTableFlags info_table_flags = 1927;  // resizable, reorderable, hideable, all borders

}  // namespace

// Copies the selected name under selected_object_mutex and releases it, then holds objects_mutex
// until return so that the list cannot be replaced under the loop. A click takes
// selected_object_mutex again inside that, so the nesting order is objects first, selection
// second.
void ZelCentral::show_object_table() {
    PanelState& ps = panel_state();
    {
        std::lock_guard lock(selected_object_mutex);
        if (selected_object) ps.selected_name = selected_object->name;
    }
    std::lock_guard objects_lock(objects_mutex);
    if (!ImGui::BeginTable("object_table", 1, ImGuiTableFlags_ScrollY)) return;
    // A null list draws one red row, while an empty list draws no rows at all.
    if (!oda_objects) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextColored(red_colour, "Open Data Archive object failed to populated");
        ui_trace::value("objects", "failed");
    } else {
        ui_trace::value("objects", std::to_string(oda_objects->size()));
        // The clipper hands out only the index range in view, so a long list costs about one
        // screenful per frame. It counts on rows of equal height, which one radio button per row
        // gives.
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(oda_objects->size()));
        while (clipper.Step()) {
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                const std::shared_ptr<ODAObject>& object = (*oda_objects)[static_cast<std::size_t>(i)];
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                // ImGui derives a widget's ID from its label, so the row index keeps two objects
                // of the same name apart.
                ImGui::PushID(i);
                const bool clicked = ImGui::RadioButton(object->name.c_str(), object->name == ps.selected_name);
                ui_trace::mark("object:" + object->name);
                ImGui::PopID();
                if (clicked) {
                    logger->debug("selected_object = {}", object->name);
                    std::lock_guard lock(selected_object_mutex);
                    select_object(object);
                    ps.selected_name = object->name;
                    plot_axis_flags = TimeFreqPlot::fit_once_flag;
                    ps.fill_kinds_stale = true;
                    logger->debug("selected_object radio button done");
                }
            }
        }
    }
    ImGui::EndTable();
}

void ZelCentral::show_object_info() {
    std::lock_guard lock(selected_object_mutex);
    if (!selected_object) return;
    ui_trace::value("selected_object", selected_object->name);
    if (!ImGui::BeginTable("object_info_table", 1, info_table_flags)) return;
    ImGui::TableSetupColumn("Info Column");
    // The outer table has one column and three rows: the nested settings table, the plot and the
    // file table.
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    const float top = ImGui::GetCursorScreenPos().y;
    // The plot's height follows the settings and summary columns only: the Status column grows and
    // shrinks while a job runs, and the plot would jump with it.
    float laid_out = 0.0f;
    if (ImGui::BeginTable("controls_progress", 3, info_table_flags)) {
        ImGui::TableSetupColumn("Controls");
        ImGui::TableSetupColumn("System Info");
        ImGui::TableSetupColumn("Status");
        ImGui::TableHeadersRow();
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        // Each later column starts again at the top of the row, so this one value serves to
        // measure both the settings and the summary.
        const float cell_top = ImGui::GetCursorScreenPos().y;
        show_job_settings();
        float tallest = ImGui::GetCursorScreenPos().y - cell_top;
        ImGui::TableNextColumn();
        show_object_summary();
        tallest = std::max(tallest, ImGui::GetCursorScreenPos().y - cell_top);
        ImGui::TableNextColumn();
        show_job_progress();
        ImGui::EndTable();
        // The part from top to cell_top covers the header row, and the cell padding is added for
        // above and below the content.
        laid_out = cell_top - top + tallest + 2.0f * ImGui::GetStyle().CellPadding.y;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    const float left = ImGui::GetMainViewport()->WorkSize.y - laid_out;
    const float table_height = 10.0f * (ImGui::GetFontSize() + style.ItemSpacing.y);
    // The menu bar, the table borders and the plot's help line come out of what is left, so that
    // the window itself does not scroll while there is room; below the plot's least height (a small
    // window, a large font) the window scrolls instead.
    const float least = 14.0f * ImGui::GetTextLineHeightWithSpacing();
    // With a 1000 px work area, 300 px laid out, a 16 px font, 4 px item spacing and 3 px frame
    // padding: left is 700, the file table takes 200 and six frame lines take 156, so the plot
    // gets 344. At 800 px only 144 would remain, and the least height of 14 * 20 = 280 wins.
    const float plot_height = std::max(least, left - table_height - 6.0f * ImGui::GetFrameHeightWithSpacing());
    ImGui::TableNextRow(ImGuiTableRowFlags_None, plot_height);
    ImGui::TableNextColumn();
    show_file_bounds_plot(plot_height);
    ImGui::TableNextRow(ImGuiTableRowFlags_None, table_height);
    ImGui::TableNextColumn();
    show_file_table(table_height);
    ImGui::EndTable();
}

// Dereferences selected_object with neither a lock nor a null test: show_object_info has done both
// before it calls. Sizes are decimal, so 12,500,000,000 bytes print as 12.500 GB.
void ZelCentral::show_object_summary() {
    const ODAObject& o = *selected_object;
    ImGui::Text("Object: %s", o.name.c_str());
    ImGui::Text("Description: %s", o.description.c_str());
    ImGui::Text("Total number of files: %ld", static_cast<long>(o.num_files));
    ImGui::Text("Download size: %1.3f GB", static_cast<double>(o.total_bytes) / 1e9);
    ImGui::TextColored(status_blue, "Total disk capacity: %1.3f GB", disk_capacity_gb);
    ImGui::Text("Total disk space: %1.3f GB", available_disk_gb);
    const ImVec4 colour = collection_size_colour(estimated_collection_gb, available_disk_gb);
    ImGui::TextColored(colour, "Total download size: %1.3f GB", total_download_gb);
    ImGui::TextColored(colour, "Estimated collection size: %1.3f GB", estimated_collection_gb);
}

// The pending file doubles as the dialog's open state. Either answer resets it, so the next frame
// returns at once instead of opening the popup again.
void ZelCentral::switch_object_modal(ODAFilePtr& pending) {
    if (!pending) return;
    logger->trace("open switch_object_modal popup");
    ImGui::OpenPopup("Switch Object?");
    if (imgui_utils::begin_dialog("Switch Object?", nullptr)) {
        logger->trace("switch_object_modal popup");
        // The name is copied so that next_collection_mutex is not held while the dialog draws or
        // while switch_object runs.
        std::string from;
        {
            std::lock_guard lock(next_collection_mutex);
            from = next_collection_object;
        }
        ImGui::TextUnformatted("A collection can only consist of a single object.");
        ImGui::Text("Do you want to switch from %s to %s?", from.c_str(), pending->object.c_str());
        ui_trace::value("dialog", "switch-object");
        const bool yes = imgui_utils::default_button("Yes");
        ui_trace::mark("switch-yes");
        if (yes) {
            logger->trace("switch_object_modal popup: Yes");
            // Must come before the reset, since the switch needs the file that pending refers to.
            switch_object(pending);
            pending.reset();
            panel_state().fill_kinds_stale = true;
            ImGui::CloseCurrentPopup();
        }
        const bool no = ImGui::Button("No");
        ui_trace::mark("switch-no");
        // Escape counts as No: the request is dropped and switch_object is not called.
        if (no || imgui_utils::dialog_key_pressed(ImGuiKey_Escape)) {
            pending.reset();
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}

}  // namespace zelvane

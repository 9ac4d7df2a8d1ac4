/*
 * Draws the selected object's files twice, as a table and as a time and frequency plot, and lets a
 * click in either add a file to the next collection or take it out. Table rows and plot hits both
 * index the vector from rows_of, so a hit number leads straight to its file. A click marks the
 * fill kinds as stale, and the plot calls refresh_fill_kinds before it draws. The result of an add
 * is kept in the panel state, separately for table and plot, and is handed to the switch-object
 * modal.
 */
#include <imgui.h>

#include "central/panels/panel_state.hpp"
#include "central/zel_central.hpp"
#include "gui/support/imgui_utils.hpp"
#include "gui/support/ui_trace.hpp"

namespace zelvane {

namespace {

constexpr const char* check_glyph = "\xef\x80\x8c";  // U+F00C

constexpr const char* plot_help =
    "Right click and drag to zoom in.\nHover over time or frequency axis and scroll to zoom in and out\n"
    "Ctrl+Click on an Unselected area to add/remove a file from the next collection.";

// Leaves a clickable swatch with its label, so that the six colours fit on one line beside the
// help marker.
constexpr ImGuiColorEditFlags colour_button_flags = ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoSidePreview |
                                                    ImGuiColorEditFlags_NoDragDrop;

}  // namespace

void ZelCentral::show_file_table(float height) {
    PanelState& ps = panel_state();
    // Toggles one bit of the stored table flags, so the choice lasts from frame to frame and
    // reaches BeginTable below in the same frame.
    ImGui::CheckboxFlags("Multisort", &ps.file_table_flags, ImGuiTableFlags_SortMulti);
    ImGui::SameLine();
    imgui_utils::help_marker(
        "Hold shift when clicking headers to sort on multiple column. TableGetSortSpecs() may return specs where "
        "(SpecsCount > 1).");
    ImGui::SameLine();
    // The count of 14 must agree with the TableSetupColumn calls below and with the column indices
    // in show_file_rows. EndTable is allowed only after a BeginTable that returned true, hence the
    // early return.
    if (!ImGui::BeginTable("table_sorting", 14, ps.file_table_flags, ImVec2(0.0f, height))) return;
    const ImGuiTableColumnFlags fixed = ImGuiTableColumnFlags_WidthFixed;
    const ImGuiTableColumnFlags hidden = ImGuiTableColumnFlags_DefaultHide;
    const ImGuiTableColumnFlags ascending = ImGuiTableColumnFlags_PreferSortAscending;
    // The last argument is the column's user ID, which sort specs report back. Here it equals the
    // column's position, 0 to 13, and has to move with it if columns are reordered.
    ImGui::TableSetupColumn("ID", fixed | ImGuiTableColumnFlags_DefaultSort, 0.0f, 0);
    ImGui::TableSetupColumn("Object", fixed, 0.0f, 1);
    ImGui::TableSetupColumn("Action", fixed | ImGuiTableColumnFlags_NoSort, 0.0f, 2);
    ImGui::TableSetupColumn("Prev Job", fixed | hidden, 0.0f, 3);
    ImGui::TableSetupColumn("Downloaded", fixed | hidden, 0.0f, 4);
    ImGui::TableSetupColumn("Center Freq (MHz)", fixed | ascending, 0.0f, 5);
    ImGui::TableSetupColumn("Date/Time (UTC)", fixed | ascending, 0.0f, 6);
    ImGui::TableSetupColumn("Start Timestamp", fixed | hidden, 0.0f, 7);
    ImGui::TableSetupColumn("Size (GB)", fixed, 0.0f, 8);
    ImGui::TableSetupColumn("Download Link", fixed | hidden, 0.0f, 9);
    ImGui::TableSetupColumn("File Type", fixed | hidden, 0.0f, 10);
    ImGui::TableSetupColumn("Telescope", fixed | hidden, 0.0f, 11);
    ImGui::TableSetupColumn("Declination", fixed | hidden, 0.0f, 12);
    ImGui::TableSetupColumn("Right Ascension", ImGuiTableColumnFlags_WidthStretch | hidden, 0.0f, 13);
    // Keeps the header row in view while the rows scroll; it has to be set before the first row is
    // submitted.
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableHeadersRow();
    show_file_rows();
    ImGui::EndTable();
    // Called once the table is closed, so that the modal is drawn outside the table's ID scope.
    switch_object_modal(ps.rows_pending_switch);
}

// The clipper submits only the rows in view, so the cost of a frame follows the table's height and
// not the number of files. It relies on all rows being equally high, so a cell must not wrap its
// text.
void ZelCentral::show_file_rows() {
    PanelState& ps = panel_state();
    const std::vector<ODAFilePtr>& rows = rows_of(selected_object);
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()));
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const ODAFilePtr& file = rows[static_cast<std::size_t>(i)];
            // Each row's button is labelled "Add", so the file's index tells them apart. Unlike
            // the row number, it stays with the file when the rows change order.
            ImGui::PushID(static_cast<int>(file->index));
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::Text("%06ld", static_cast<long>(file->index));
            ImGui::TableSetColumnIndex(1);
            ImGui::TextUnformatted(file->object.c_str());
            ImGui::TableSetColumnIndex(2);
            // The radio button only displays the flag and reports a click; the branches below make
            // the change. Membership is tested before addable, so a file already in the collection
            // can be removed even when it is not addable.
            if (ImGui::RadioButton("Add", file->in_next_collection)) {
                ps.fill_kinds_stale = true;
                if (file->in_next_collection) {
                    logger->trace("remove from next collection");
                    remove_from_next_collection(file);
                } else if (!file->addable) {
                    logger->debug("file not a neighbor");
                } else {
                    logger->trace("add to next collection");
                    ps.rows_pending_switch = add_to_next_collection(file);
                }
            }
            ui_trace::mark("add:" + std::to_string(file->index));
            // TableSetColumnIndex returns false for a column that is hidden or scrolled out of
            // view, which spares the work for a cell nobody sees.
            if (ImGui::TableSetColumnIndex(3) && file->in_previous_job) ImGui::TextUnformatted(check_glyph);
            if (ImGui::TableSetColumnIndex(4) && file->downloaded) ImGui::TextUnformatted(check_glyph);
            ImGui::TableSetColumnIndex(5);
            ImGui::Text("%1.3f", file->center_frequency);
            ImGui::TableSetColumnIndex(6);
            ImGui::TextUnformatted(file->utc_time.c_str());
            if (ImGui::TableSetColumnIndex(7)) ImGui::Text("%f", file->start_utc);
            ImGui::TableSetColumnIndex(8);
            // Decimal gigabytes: 1500000000 bytes show as 1.500.
            ImGui::Text("%1.3f", static_cast<double>(file->size_bytes) / 1e9);
            if (ImGui::TableSetColumnIndex(9)) ImGui::TextUnformatted(file->downlink_link.c_str());
            if (ImGui::TableSetColumnIndex(10)) ImGui::TextUnformatted(file->file_type.c_str());
            if (ImGui::TableSetColumnIndex(11)) ImGui::TextUnformatted(file->telescope.c_str());
            if (ImGui::TableSetColumnIndex(12)) ImGui::Text("%1.3f", file->declination);
            if (ImGui::TableSetColumnIndex(13)) ImGui::Text("%1.3f", file->right_ascension);
            ImGui::PopID();
        }
    }
}

namespace {

// The line under the plot: where the mouse is, in the plot's units, and the file there. Its height
// is kept while the mouse is elsewhere, so that the panels below do not move.
void show_plot_readout(const std::vector<ODAFilePtr>& rows) {
    PanelState& ps = panel_state();
    const TimeFreqPlot& plot = ps.plot;
    if (!plot.hovered()) {
        ImGui::TextDisabled("%s", "Time, frequency and file under the mouse");
        return;
    }
    const double x = plot.mouse_x();
    const double y = plot.mouse_y();
    // Looked up again only when the mouse moved.
    if (x != ps.readout_x || y != ps.readout_y) {
        // The position is stored beside the text it produced; while both coordinates stay equal,
        // the last text is drawn again without a hit test.
        ps.readout_x = x;
        ps.readout_y = y;
        const std::int64_t hit = plot.hit_test(x, y);
        // A negative hit or one past the rows gives a null file, so the position is still shown
        // when no file lies under the mouse.
        const OpenDataArchiveFile* file = hit >= 0 && static_cast<std::size_t>(hit) < rows.size()
                                              ? rows[static_cast<std::size_t>(hit)].get()
                                              : nullptr;
        ps.readout = plot_readout(x, y, file);
    }
    ImGui::TextUnformatted(ps.readout.c_str());
    ui_trace::value("plot-readout", ps.readout);
}

}  // namespace

void ZelCentral::show_file_bounds_plot(float height) {
    PanelState& ps = panel_state();
    imgui_utils::help_marker(plot_help, "Need Help?");
    const std::pair<const char*, ImVec4*> colours[] = {{"Border", &ps.border_colour},
                                                       {"Unselected", &ps.unselected_colour},
                                                       {"Selected", &ps.selected_colour},
                                                       {"Not Allowed", &ps.not_allowed_colour},
                                                       {"Previous Job", &ps.previous_job_colour},
                                                       {"Downloaded", &ps.downloaded_colour}};
    for (const auto& [label, colour] : colours) {
        ImGui::SameLine();
        // Edits the panel state in place: ColorEdit4 takes four floats, which are the consecutive
        // members of ImVec4 starting at x. The swatches come before the plot, so a new colour
        // applies in the same frame.
        ImGui::ColorEdit4(label, &colour->x, colour_button_flags);
    }

    const std::vector<ODAFilePtr>& rows = rows_of(selected_object);
    TimeFreqPlot& plot = ps.plot;
    // A request to fit the axes holds for one frame. Without the reset the plot would be refitted
    // each frame and the user's zoom would be lost.
    const bool fit = (plot_axis_flags & TimeFreqPlot::fit_once_flag) != 0;
    plot_axis_flags = 0;
    // Two lines of the height are kept for the help and colour row above the plot and the readout
    // below it. With a height of 400 and a line of 25 the plot gets 350; with 100 it would get 50
    // and is raised to 80.
    const float line = ImGui::GetFrameHeightWithSpacing();
    // Has to come before the draw, whose fill callback indexes fill_kinds by file.
    refresh_fill_kinds();
    ImU32 fills[5];
    // Converted once per frame rather than once per file. The array must have an entry for each
    // kind that fill_kinds can hold, since the callback indexes it without a check.
    for (int k = 0; k < 5; ++k) fills[k] = ImGui::ColorConvertFloat4ToU32(fill_colour(static_cast<FillKind>(k)));
    plot.draw(
        "GUPPI File Bounds", ImVec2(-1.0f, std::max(80.0f, height - 2.0f * line)), fit,
        [&ps, &fills](std::uint32_t i) { return fills[ps.fill_kinds[i]]; },
        ImGui::ColorConvertFloat4ToU32(ps.border_colour), "Frequency (MHz)", "Time (UTC)");
    ui_trace::mark("plot");
    show_plot_readout(rows);

    if (plot.ctrl_clicked()) {
        logger->debug("mouse_pos = ({}, {})", plot.mouse_x(), plot.mouse_y());
        const std::int64_t hit = plot.hit_test(plot.mouse_x(), plot.mouse_y());
        if (hit >= 0 && static_cast<std::size_t>(hit) < rows.size()) {
            const ODAFilePtr& file = rows[static_cast<std::size_t>(hit)];
            // This frame's plot is already drawn, so the new colour shows from the next frame on.
            ps.fill_kinds_stale = true;
            logger->debug("selected file {}", file->index);
            if (file->in_next_collection) {
                remove_from_next_collection(file);
            } else if (!file->addable) {
                logger->debug("file not in next collection");
            } else {
                ps.plot_pending_switch = add_to_next_collection(file);
            }
        }
    }
    if (ui_trace::enabled() && !rows.empty()) {
        // Where the first files lie on the screen, for the end-to-end test's clicks.
        for (std::size_t i = 0; i < std::min<std::size_t>(rows.size(), 8); ++i) {
            const OpenDataArchiveFile& f = *rows[i];
            // Points 0 and 2 of the file's outline are taken as opposite corners, which is enough
            // to give its rectangle on the screen.
            const ImVec2 a = plot.to_screen(f.plot_freq[0], f.plot_time[0]);
            const ImVec2 b = plot.to_screen(f.plot_freq[2], f.plot_time[2]);
            ui_trace::rect("plot-file:" + std::to_string(f.index), a.x, a.y, b.x, b.y);
            ui_trace::value("file:" + std::to_string(f.index),
                            f.in_next_collection ? "in" : (f.addable ? "addable" : "no"));
            ui_trace::value("fill:" + std::to_string(f.index), std::to_string(ps.fill_kinds[i]));
        }
    }
    switch_object_modal(ps.plot_pending_switch);
}

}  // namespace zelvane

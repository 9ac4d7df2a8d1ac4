#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "archive/oda_file.hpp"
#include "engine/job_model.hpp"
#include "gui/support/time_freq_plot.hpp"

namespace zelvane {

struct ODAObject;

inline const ImVec4 status_blue{0.265625f, 0.734375f, 0.84375f, 1.0f};
inline const ImVec4 red_colour{1.0f, 0.0f, 0.0f, 1.0f};
inline const ImVec4 green_colour{0.0f, 1.0f, 0.0f, 1.0f};

// The selected object's files in set order, for the rows of the file table and the rectangles of
// the plot. Rebuilt only when another object (or another file set) is selected, so that a frame
// never walks the whole set to find its visible rows.
struct FileRows {
    const ODAObject* object = nullptr;
    const ODAFileSet* files = nullptr;
    std::size_t count = 0;
    std::vector<ODAFilePtr> rows;
};

// The panels' state for the whole run (one browser per process).
struct PanelState {
    std::string selected_name;
    ImGuiTableFlags file_table_flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                       ImGuiTableFlags_Hideable | ImGuiTableFlags_Sortable | ImGuiTableFlags_RowBg |
                                       ImGuiTableFlags_BordersOuterH | ImGuiTableFlags_BordersV |
                                       ImGuiTableFlags_NoBordersInBody | ImGuiTableFlags_ScrollY |
                                       ImGuiTableFlags_SortMulti;
    ODAFilePtr rows_pending_switch;
    ODAFilePtr plot_pending_switch;
    ImVec4 border_colour{1, 0, 0, 1};
    ImVec4 unselected_colour{0, 0, 1, 0.5f};
    ImVec4 selected_colour{0, 1, 0, 0.5f};
    ImVec4 not_allowed_colour{0.3f, 0.3f, 0.3f, 1};
    ImVec4 previous_job_colour{1, 1, 0, 0.5f};
    ImVec4 downloaded_colour{0, 1, 1, 0.5f};

    // Job settings and progress.
    std::string start_label = "Start Download & Process";
    char limit_num_ffts_text[5] = "0";
    std::string prep_text = "---";
    std::string stage_one_text = "---";
    std::string stage_two_text = "---";
    std::string stage_three_text = "---";
    std::string finalize_text = "---";
    std::string start_error;       // why the last start failed
    bool job_was_running = false;  // at the last frame: a job's end refreshes its files' colours

    FileRows file_rows;
    TimeFreqPlot plot;
    // The fill of each row's rectangle (FillKind), read by the plot for the rectangles it draws.
    // The flags behind it change only through the panels (a selection, an add, a remove, a switch),
    // which mark it stale; it is then read again from the records once.
    std::vector<std::uint8_t> fill_kinds;
    bool fill_kinds_stale = true;

    // The plot's read-out, for the mouse position it was made at (NaN: to be made again).
    std::string readout;
    double readout_x = std::numeric_limits<double>::quiet_NaN();
    double readout_y = 0.0;
};

// The plot's read-out at a point: "Time (UTC): YYYY-MM-DD HH:MM:SS.mmm   Frequency: %.3f MHz   File:
// name" (the file part only over a file).
std::string plot_readout(double mhz, double utc_seconds, const OpenDataArchiveFile* file);

enum FillKind : std::uint8_t { FILL_SELECTED, FILL_PREVIOUS_JOB, FILL_DOWNLOADED, FILL_ADDABLE, FILL_NOT_ALLOWED };
FillKind fill_kind(const OpenDataArchiveFile& file);
ImVec4 fill_colour(FillKind kind);
// Reads the fill kinds of the rows again when they are stale.
void refresh_fill_kinds();

PanelState& panel_state();

// Red when the estimated collection would take more than 90 % of the free disk space, else green.
ImVec4 collection_size_colour(double estimated_collection_gb, double available_disk_gb);

// The rows of the object (rebuilt when it changed); also refreshes the plot's rectangles.
const std::vector<ODAFilePtr>& rows_of(const std::shared_ptr<ODAObject>& object);

// The fill colour of a file on the plot, by the first of its flags that applies.
ImVec4 file_fill_colour(const OpenDataArchiveFile& file);

// The state icon of the progress lines: a glyph (UTF-8) and its colour.
struct StateIcon {
    std::string glyph;
    ImVec4 colour;
};
StateIcon engine_state_icon(JobState state);

// "{:02d}:{:02d}:{:02d}" (hours may have more digits); 00:00:00 for a negative time.
std::string format_hms(std::int64_t seconds);
// "N/A" at 0 % (or a figure that is not finite), else the time left as format_hms.
std::string format_eta(std::int64_t elapsed, double percent);
// Bytes per second as bits per second: "12.5 Mbps".
std::string format_rate(double bytes_per_second);
// "1h 2m 5s", "2m 5s", "5s"; an em dash for a negative or non-finite figure.
std::string format_transfer_eta(double seconds);

}  // namespace zelvane

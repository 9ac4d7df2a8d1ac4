/*
 * Holds the panels' shared state and turns file records, job states and figures into the colours,
 * icons and text they show. When the selection changes, rows_of rebuilds the row cache, gives the
 * plot its rectangles and marks the fill kinds stale; refresh_fill_kinds then recomputes one kind
 * per row. Call them in that order within a frame, because the kinds are matched to the rows by
 * index. The formatters keep no state and map unusable figures to a fixed text.
 */
#include "central/panels/panel_state.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "central/zel_central.hpp"
#include "gui/support/imgui_utils.hpp"

namespace zelvane {

PanelState& panel_state() {
    static PanelState state;
    return state;
}

// The result refers to the shared cache, so a later call with another object changes its contents.
// A null object, or one without a file set, gives an empty list.
const std::vector<ODAFilePtr>& rows_of(const std::shared_ptr<ODAObject>& object) {
    PanelState& state = panel_state();
    FileRows& cache = state.file_rows;
    const ODAFileSet* files = object && object->files ? object->files.get() : nullptr;
    const std::size_t count = files != nullptr ? files->size() : 0;
    if (cache.object == object.get() && cache.files == files && cache.count == count) return cache.rows;
    cache.object = object.get();
    cache.files = files;
    cache.count = count;
    cache.rows.clear();
    std::vector<PlotItem> items;
    if (files != nullptr) {
        cache.rows.reserve(count);
        items.reserve(count);
        for (const ODAFilePtr& f : *files) {
            // The item carries its row index, which is also its index in fill_kinds, so the rows
            // must stay in this order.
            const auto n = static_cast<std::uint32_t>(cache.rows.size());
            cache.rows.push_back(f);
            items.push_back({f->plot_freq[0], f->plot_freq[2], f->plot_time[0], f->plot_time[2], n});
        }
    }
    state.plot.set_items(std::move(items));
    state.fill_kinds_stale = true;
    // NaN compares unequal to every position, so the read-out for the old object cannot be reused.
    state.readout_x = std::numeric_limits<double>::quiet_NaN();
    return cache.rows;
}

std::string plot_readout(double mhz, double utc_seconds, const OpenDataArchiveFile* file) {
    const std::string time = TimeFreqPlot::format_utc(utc_seconds, true, 0.0);
    std::string text = fmt::format("Time (UTC): {}   Frequency: {:.3f} MHz", time.empty() ? "-" : time, mhz);
    if (file != nullptr) text += "   File: " + file->file_name();
    return text;
}

// The order of the tests is the priority: a file that is both downloaded and in the next
// collection gets FILL_SELECTED.
FillKind fill_kind(const OpenDataArchiveFile& file) {
    if (file.in_next_collection) return FILL_SELECTED;
    if (file.in_previous_job) return FILL_PREVIOUS_JOB;
    if (file.downloaded) return FILL_DOWNLOADED;
    if (file.addable) return FILL_ADDABLE;
    return FILL_NOT_ALLOWED;
}

ImVec4 fill_colour(FillKind kind) {
    const PanelState& s = panel_state();
    switch (kind) {
        case FILL_SELECTED: return s.selected_colour;
        case FILL_PREVIOUS_JOB: return s.previous_job_colour;
        case FILL_DOWNLOADED: return s.downloaded_colour;
        case FILL_ADDABLE: return s.unselected_colour;
        case FILL_NOT_ALLOWED: break;
    }
    return s.not_allowed_colour;
}

ImVec4 file_fill_colour(const OpenDataArchiveFile& file) { return fill_colour(fill_kind(file)); }

// With 100 GB free, an estimate of 95 is red and 85 is green. With no free space, any estimate
// above zero is red.
ImVec4 collection_size_colour(double estimated_collection_gb, double available_disk_gb) {
    return estimated_collection_gb > 0.9 * available_disk_gb ? red_colour : green_colour;
}

void refresh_fill_kinds() {
    PanelState& s = panel_state();
    // The size test also catches a row list whose length changed without the flag being set.
    if (!s.fill_kinds_stale && s.fill_kinds.size() == s.file_rows.rows.size()) return;
    s.fill_kinds.resize(s.file_rows.rows.size());
    for (std::size_t i = 0; i < s.file_rows.rows.size(); ++i) s.fill_kinds[i] = fill_kind(*s.file_rows.rows[i]);
    s.fill_kinds_stale = false;
}

// The running glyph is read from the spinner on each call, so it has to be asked for on every
// frame to turn. A value outside the enumerators falls through to a red question mark.
StateIcon engine_state_icon(JobState state) {
    switch (state) {
        case JobState::NOT_STARTED: return {"\xef\x8a\x8b", status_blue};  // U+F28B circle pause
        case JobState::IDLE: return {"\xef\x81\xa8", status_blue};         // U+F068 minus
        case JobState::RUNNING: return {std::string(1, imgui_utils::spinner_char()), green_colour};
        case JobState::FAILED: return {"\xef\x9c\x94", red_colour};                  // U+F714 skull and crossbones
        case JobState::STOPPED: return {"\xef\x98\x99", status_blue};                // U+F619 poop
        case JobState::COMPLETED: return {"\xef\x82\x91", status_blue};              // U+F091 trophy
        case JobState::PREVENT_VOV_DOWNLOADS: return {"\xef\x81\xad", red_colour};   // U+F06D fire
        case JobState::THROTTLE_VOV_DOWNLOADS: return {"\xef\x84\xb4", red_colour};  // U+F134 extinguisher
        case JobState::LOW_DISK_SPACE: return {"\xef\x81\xb1", red_colour};          // U+F071 warning
    }
    return {"?", red_colour};
}

// For example, 3725 gives 01:02:05 and 360000 gives 100:00:00.
std::string format_hms(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    return fmt::format("{:02d}:{:02d}:{:02d}", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
}

// Scales the elapsed time to a full run and takes off what has passed: 60 s at 25 % is 60 / 0.25 -
// 60 = 180, shown as 00:03:00. Above 100 % the remainder is negative and format_hms shows zero.
std::string format_eta(std::int64_t elapsed, double percent) {
    if (percent == 0.0 || !std::isfinite(percent)) return "N/A";
    const double e = static_cast<double>(elapsed);
    const double left = e / (percent * 0.01) - e;
    // A figure past what a time can hold is no time to show.
    if (!std::isfinite(left) || std::abs(left) > 9.0e15) return "N/A";
    return format_hms(static_cast<std::int64_t>(left));
}

// Steps are of 1000, and the loop stops at Tb, the last unit in the table. 1,562,500 bytes per
// second is 12,500,000 bits, two divisions make it 12.5, and the result is "12.5 Mbps". A figure
// that is not finite reads "0.00 bps".
std::string format_rate(double bytes_per_second) {
    static constexpr const char* units[] = {"b", "kb", "Mb", "Gb", "Tb"};
    double value = bytes_per_second * 8.0;
    if (!std::isfinite(value)) value = 0.0;
    int unit = 0;
    while (value >= 1000.0 && unit < 4) {
        value /= 1000.0;
        ++unit;
    }
    // Fewer decimals as the number grows, to keep about three significant digits.
    const int decimals = value >= 100.0 ? 0 : value >= 10.0 ? 1 : 2;
    return fmt::format("{:.{}f} {}ps", value, decimals, units[unit]);
}

std::string format_transfer_eta(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > 9.0e15) return "\xe2\x80\x94";  // U+2014
    // Rounds before the split, so 59.6 becomes 60 and reads "1m 0s" rather than "60s". The range
    // test above keeps the cast within 64 bits.
    const auto s = static_cast<std::int64_t>(seconds + 0.5);
    const std::int64_t h = s / 3600;
    const std::int64_t m = (s % 3600) / 60;
    const std::int64_t rest = s % 60;
    if (h > 0) return fmt::format("{}h {}m {}s", h, m, rest);
    if (m > 0) return fmt::format("{}m {}s", m, rest);
    return fmt::format("{}s", rest);
}

}  // namespace zelvane

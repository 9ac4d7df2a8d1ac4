/*
 * Turns a list of frequency-by-time rectangles into an interactive ImGui plot. set_items reduces
 * the list to spans sorted by start time plus a table of distinct frequency bands, and hit_test
 * and cull rely on that order to look at only a slice of it. A draw lays out the plot area, then
 * handles input, which may change limits_, and only then draws axes and rectangles, so a zoom
 * shows in the same frame. The culled result is kept as pixel offsets and reused until the limits,
 * the area or the rectangles change. limits_ changes only through set_limits, which keeps both
 * spans finite and above zero, as the divisions by them need.
 */
#include "gui/support/time_freq_plot.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <ctime>
#include <functional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace zelvane {

namespace {

// Multiplying the first half before the XOR keeps pairs with two equal halves apart; a plain XOR
// would hash every one of them to 0.
struct BitsHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const {
        return std::hash<std::uint64_t>()(k.first * 0x9e3779b97f4a7c15ULL ^ k.second);
    }
};

// A NaN start time would break the ordering that the sort and the binary searches need, and an
// infinite figure would give bounds_ that set_limits refuses.
bool finite_item(const PlotItem& item) {
    return std::isfinite(item.f0) && std::isfinite(item.f1) && std::isfinite(item.t0) && std::isfinite(item.t1);
}

// Rounds the raw step to 1, 2, 5 or 10 times a power of ten. Range 10 with max_ticks 4 gives raw
// 2.5, magnitude 1, norm 2.5 and so step 2: five intervals, which shows that max_ticks is a target
// and not a hard limit.
double nice_step(double range, double max_ticks) {
    // The negated comparison also catches NaN. The fallback is not zero because draw_axes divides
    // by the step.
    if (!(range > 0.0) || !std::isfinite(range) || max_ticks < 1.0) return 1.0;
    const double raw = range / max_ticks;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / magnitude;
    const double unit = norm < 1.5 ? 1.0 : norm < 3.0 ? 2.0 : norm < 7.0 ? 5.0 : 10.0;
    return unit * magnitude;
}

// Picks the first listed step that is not below the raw one, so ticks fall on round clock units:
// 3600 s with max_ticks 10 gives raw 360 and step 600.
double time_step(double range, double max_ticks) {
    static constexpr std::array<double, 30> steps = {0.001, 0.002, 0.005, 0.01,   0.02,   0.05,   0.1,  0.2,
                                                     0.5,   1,     2,     5,      10,     15,     30,   60,
                                                     120,   300,   600,   900,    1800,   3600,   7200, 10800,
                                                     21600, 43200, 86400, 172800, 604800, 2592000};
    if (!(range > 0.0) || !std::isfinite(range) || max_ticks < 1.0) return 1.0;
    const double raw = range / max_ticks;
    for (double s : steps) {
        if (s >= raw) return s;
    }
    // Reached when the raw step is above the last entry, 2592000 s (30 days); from there on steps
    // are round numbers of seconds, no longer calendar units.
    return nice_step(range, max_ticks);
}

// Adds 2% at both ends. An empty span first gets a width, since set_limits would refuse equal
// ends; it scales with the value so that the margin does not vanish in rounding: at 1700000000 the
// span becomes 1700 and each margin 34.
void pad_limits(double& lo, double& hi) {
    double span = hi - lo;
    if (!(span > 0.0)) span = std::max(1.0, std::abs(lo) * 1e-6);
    lo -= span * 0.02;
    hi += span * 0.02;
}

}  // namespace

// Leaves limits_ alone, so the view stays where it was until fit or set_limits is called. An empty
// list puts bounds_ back to its default 0..1 ranges.
void TimeFreqPlot::set_items(std::vector<PlotItem> items) {
    items.erase(std::remove_if(items.begin(), items.end(), [](const PlotItem& i) { return !finite_item(i); }),
                items.end());
    // hit_test and cull step back by longest_ from the time they look for, so it must cover the
    // longest span in the list; too small a value would make them miss rectangles.
    longest_ = 0.0;
    bounds_ = Limits{};
    for (std::size_t n = 0; n < items.size(); ++n) {
        PlotItem& it = items[n];
        if (it.f0 > it.f1) std::swap(it.f0, it.f1);
        if (it.t0 > it.t1) std::swap(it.t0, it.t1);
        longest_ = std::max(longest_, it.t1 - it.t0);
        if (n == 0) {
            bounds_ = {it.f0, it.f1, it.t0, it.t1};
        } else {
            bounds_.x_min = std::min(bounds_.x_min, it.f0);
            bounds_.x_max = std::max(bounds_.x_max, it.f1);
            bounds_.y_min = std::min(bounds_.y_min, it.t0);
            bounds_.y_max = std::max(bounds_.y_max, it.t1);
        }
    }
    // Kept in time order, so that the rectangles of a view are one run of the list; drawn in the
    // caller's order within the same start time.
    std::stable_sort(items.begin(), items.end(), [](const PlotItem& a, const PlotItem& b) { return a.t0 < b.t0; });
    // Bands by their exact bits: a band's rectangles get the very values they would on their own.
    std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t, BitsHash> band_of;
    bands_.clear();
    spans_.clear();
    spans_.reserve(items.size());
    for (const PlotItem& it : items) {
        const auto key = std::make_pair(std::bit_cast<std::uint64_t>(it.f0), std::bit_cast<std::uint64_t>(it.f1));
        // The size of bands_ is the slot the next push_back fills, so a new key maps to its own
        // band, while a known key keeps the number it already has.
        const auto [at, added] = band_of.try_emplace(key, static_cast<std::uint32_t>(bands_.size()));
        if (added) bands_.push_back({it.f0, it.f1});
        spans_.push_back({it.t0, it.t1, at->second, it.index});
    }
    // draw_items compares only limits and area, so without this a new list under an unchanged view
    // would still show the old rectangles.
    drawn_valid_ = false;
}

// Bad limits are ignored and the old view stays. This also ends a zoom that has become so deep
// that rounding makes both ends equal.
void TimeFreqPlot::set_limits(const Limits& limits) {
    if (!std::isfinite(limits.x_min) || !std::isfinite(limits.x_max) || !std::isfinite(limits.y_min) ||
        !std::isfinite(limits.y_max) || !(limits.x_max > limits.x_min) || !(limits.y_max > limits.y_min)) {
        return;
    }
    limits_ = limits;
}

// Pads a copy, so repeated fits do not widen bounds_ step by step.
void TimeFreqPlot::fit() {
    Limits l = bounds_;
    pad_limits(l.x_min, l.x_max);
    pad_limits(l.y_min, l.y_max);
    set_limits(l);
}

// Walks the spans that start within [y - longest_, y]; with longest_ 60 and y 1000 that is 940 to
// 1000. The walk goes to the end because spans are in time order while the smallest index is
// wanted.
std::int64_t TimeFreqPlot::hit_test(double x, double y) const {
    std::int64_t best = -1;
    // Only rectangles that start by y can hold it.
    const auto last = std::upper_bound(spans_.begin(), spans_.end(), y,
                                       [](double v, const Span& s) { return v < s.t0; });
    // A span that starts earlier than this has ended before y, as none is longer than longest_.
    const auto first = std::lower_bound(spans_.begin(), last, y - longest_,
                                        [](const Span& s, double v) { return s.t0 < v; });
    for (auto it = first; it != last; ++it) {
        const Band& b = bands_[it->band];
        if (b.f0 <= x && x <= b.f1 && it->t0 <= y && y <= it->t1 && (best < 0 || it->index < best)) best = it->index;
    }
    return best;
}

// Does not clamp, so points outside the limits land outside the area. The arithmetic stays in
// double until the end: around 1700000000 seconds a float moves in steps of 128.
ImVec2 TimeFreqPlot::to_screen(double x, double y) const {
    const double w = area_max_.x - area_min_.x;
    const double h = area_max_.y - area_min_.y;
    return ImVec2(static_cast<float>(area_min_.x + (x - limits_.x_min) / (limits_.x_max - limits_.x_min) * w),
                  static_cast<float>(area_min_.y + (y - limits_.y_min) / (limits_.y_max - limits_.y_min) * h));
}

// step only decides whether milliseconds are added; it does not round the time.
std::string TimeFreqPlot::format_utc(double seconds, bool with_date, double step) {
    // Past year 9999 or before 1970 the label would not be ISO 8601 text: nothing is shown.
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > 253402300799.0) return {};
    const double whole = std::floor(seconds);
    const std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return {};
    std::string text = with_date ? fmt::format("{:04d}-{:02d}-{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday)
                                 : std::string{};
    text += fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (step < 1.0) {
        // Rounding can reach 1000, which would need a carry into the seconds; it is held at 999
        // instead, so 12.9996 reads 00:00:12.999.
        const int millis = std::clamp(static_cast<int>(std::lround((seconds - whole) * 1000.0)), 0, 999);
        text += fmt::format(".{:03d}", millis);
    }
    return text;
}

void TimeFreqPlot::draw(const char* id, ImVec2 size, bool fit_now, const std::function<ImU32(std::uint32_t)>& fill,
                        ImU32 border, const char* x_label, const char* y_label) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    if (size.x <= 0.0f) size.x = avail.x;
    if (size.y <= 0.0f) size.y = avail.y;
    // The space left can be tiny or negative, so a minimum size applies to both given and derived
    // sizes.
    size.x = std::max(size.x, 120.0f);
    size.y = std::max(size.y, 80.0f);
    // Comes before the input, so that a wheel turn or drag in this frame starts from the fitted
    // limits.
    if (fit_now) fit();

    const ImVec2 frame_min = ImGui::GetCursorScreenPos();
    const ImVec2 frame_max(frame_min.x + size.x, frame_min.y + size.y);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float line = ImGui::GetTextLineHeight();
    const float pad = style.ItemSpacing.x;
    // The left margin is measured on the longest label format_utc makes, date and milliseconds
    // included, so the area does not shift when the label format changes.
    const float left = ImGui::CalcTextSize("0000-00-00 00:00:00.000").x + 2.0f * pad;
    area_min_ = ImVec2(frame_min.x + left, frame_min.y + line + pad);
    // At least 10 pixels each way, because the width and height of the area are divisors later on.
    area_max_ = ImVec2(std::max(area_min_.x + 10.0f, frame_max.x - pad),
                       std::max(area_min_.y + 10.0f, frame_max.y - 2.0f * line - 2.0f * pad));

    // The button covers the axis strips too, so the wheel works over them. It must be the last
    // item before handle_input, which asks ImGui about the last item's hover and active state.
    ImGui::InvisibleButton(id, size, ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
    handle_input(frame_min, frame_max);

    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(area_min_, area_max_, ImGui::GetColorU32(ImGuiCol_FrameBg));
    // Drawn before the clip rectangle is pushed, since the labels lie outside the plot area.
    draw_axes(list, x_label, y_label);
    list->PushClipRect(area_min_, area_max_, true);
    draw_items(list, fill, border);
    if (box_active_) {
        const ImVec2 mouse = ImGui::GetIO().MousePos;
        list->AddRectFilled(box_start_, mouse, IM_COL32(255, 255, 255, 40));
        list->AddRect(box_start_, mouse, IM_COL32(255, 255, 255, 160));
    }
    list->PopClipRect();
    list->AddRect(area_min_, area_max_, ImGui::GetColorU32(ImGuiCol_Border));
}

// Gathers changes in a copy of the limits and applies them once at the end. The mouse position is
// worked out from the limits before the change, so after a zoom or pan mouse_x_ and mouse_y_ still
// refer to the old view.
void TimeFreqPlot::handle_input(const ImVec2& frame_min, const ImVec2& frame_max) {
    ImGuiIO& io = ImGui::GetIO();
    const bool item_hovered = ImGui::IsItemHovered();
    const ImVec2 mouse = io.MousePos;
    const bool in_area = mouse.x >= area_min_.x && mouse.x <= area_max_.x && mouse.y >= area_min_.y &&
                         mouse.y <= area_max_.y;
    hovered_ = item_hovered && in_area;
    ctrl_clicked_ = false;
    const double w = area_max_.x - area_min_.x;
    const double h = area_max_.y - area_min_.y;
    const double x_span = limits_.x_max - limits_.x_min;
    const double y_span = limits_.y_max - limits_.y_min;
    mouse_x_ = limits_.x_min + (mouse.x - area_min_.x) / w * x_span;
    mouse_y_ = limits_.y_min + (mouse.y - area_min_.y) / h * y_span;

    if (hovered_ && ImGui::IsMouseClicked(ImGuiMouseButton_Left) && io.KeyCtrl) ctrl_clicked_ = true;

    // An active item keeps its drag going when the mouse leaves the plot; with neither hover nor
    // activity a started box is dropped.
    if (!item_hovered && !ImGui::IsItemActive()) {
        box_active_ = false;
        return;
    }
    Limits next = limits_;
    // Wheel: over the plot both axes, over an axis only that one; the point under the mouse stays.
    if (item_hovered && io.MouseWheel != 0.0f) {
        // One notch up shrinks the span to 85%. With limits 0 to 100 and the mouse at 20, the new
        // limits are 3 and 88, and 20 stays at a fifth of the width.
        const double factor = std::pow(0.85, static_cast<double>(io.MouseWheel));
        const bool over_x_axis = mouse.y > area_max_.y && mouse.y <= frame_max.y;
        const bool over_y_axis = mouse.x < area_min_.x && mouse.x >= frame_min.x;
        // In the bottom left corner, where both strips meet, both flags are set and neither axis
        // zooms.
        if (!over_y_axis) {
            next.x_min = mouse_x_ - (mouse_x_ - limits_.x_min) * factor;
            next.x_max = mouse_x_ + (limits_.x_max - mouse_x_) * factor;
        }
        if (!over_x_axis) {
            next.y_min = mouse_y_ - (mouse_y_ - limits_.y_min) * factor;
            next.y_max = mouse_y_ + (limits_.y_max - mouse_y_) * factor;
        }
    }
    if (hovered_ && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) && !io.KeyCtrl) {
        fit();
        // Returning here drops the pending changes in next, which would otherwise overwrite the
        // fit.
        return;
    }
    // Left drag pans.
    if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left) && !io.KeyCtrl) {
        const double dx = io.MouseDelta.x / w * x_span;
        const double dy = io.MouseDelta.y / h * y_span;
        // Subtracted so that the content follows the mouse: dragging right brings lower
        // frequencies into view.
        next.x_min -= dx;
        next.x_max -= dx;
        next.y_min -= dy;
        next.y_max -= dy;
    }
    // Right drag draws a box; letting go zooms to it (a box of a few pixels is dropped).
    if (hovered_ && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
        box_active_ = true;
        box_start_ = mouse;
    }
    if (box_active_ && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) {
        box_active_ = false;
        // The release may happen outside the area, so the corners are ordered and then clamped to
        // it.
        const float x0 = std::clamp(std::min(box_start_.x, mouse.x), area_min_.x, area_max_.x);
        const float x1 = std::clamp(std::max(box_start_.x, mouse.x), area_min_.x, area_max_.x);
        const float y0 = std::clamp(std::min(box_start_.y, mouse.y), area_min_.y, area_max_.y);
        const float y1 = std::clamp(std::max(box_start_.y, mouse.y), area_min_.y, area_max_.y);
        if (x1 - x0 > 4.0f && y1 - y0 > 4.0f) {
            // Computed from limits_, so a box zoom replaces any wheel or pan change made in the
            // same frame.
            next.x_min = limits_.x_min + (x0 - area_min_.x) / w * x_span;
            next.x_max = limits_.x_min + (x1 - area_min_.x) / w * x_span;
            next.y_min = limits_.y_min + (y0 - area_min_.y) / h * y_span;
            next.y_max = limits_.y_min + (y1 - area_min_.y) / h * y_span;
        }
    }
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Right)) box_active_ = false;
    set_limits(next);
}

void TimeFreqPlot::draw_axes(ImDrawList* list, const char* x_label, const char* y_label) {
    const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
    const ImU32 grid = ImGui::GetColorU32(ImGuiCol_Border, 0.5f);
    const float line = ImGui::GetTextLineHeight();
    const float w = area_max_.x - area_min_.x;
    const float h = area_max_.y - area_min_.y;
    const float pad = ImGui::GetStyle().ItemSpacing.x;

    // Frequency ticks along the bottom.
    const double x_step = nice_step(limits_.x_max - limits_.x_min,
                                    std::max(1.0, w / (ImGui::CalcTextSize("00000.000").x * 1.6)));
    // The first multiple of the step inside the view: with x_min 101.3 and step 2 it is 102.
    const double x_first = std::ceil(limits_.x_min / x_step) * x_step;
    // The cap bounds the work per frame whatever the step is.
    for (int i = 0; i < 200; ++i) {
        // Multiplying instead of adding up keeps rounding errors from growing along the axis.
        const double x = x_first + i * x_step;
        if (x > limits_.x_max) break;
        const float px = to_screen(x, limits_.y_min).x;
        list->AddLine(ImVec2(px, area_min_.y), ImVec2(px, area_max_.y), grid);
        // A tick that should be zero can come out as a tiny remainder, which would print as
        // something like 1e-17.
        const std::string label = fmt::format("{:g}", std::abs(x) < x_step * 1e-6 ? 0.0 : x);
        const float tw = ImGui::CalcTextSize(label.c_str()).x;
        list->AddText(ImVec2(px - tw * 0.5f, area_max_.y + 2.0f), text, label.c_str());
    }
    if (x_label != nullptr) {
        const float tw = ImGui::CalcTextSize(x_label).x;
        list->AddText(ImVec2(area_min_.x + (w - tw) * 0.5f, area_max_.y + line + 4.0f), text, x_label);
    }

    // Time ticks down the left side (time grows downwards); the first label carries the date.
    const double y_step = time_step(limits_.y_max - limits_.y_min, std::max(1.0, h / (line * 3.0)));
    const double y_first = std::ceil(limits_.y_min / y_step) * y_step;
    for (int i = 0; i < 200; ++i) {
        const double y = y_first + i * y_step;
        if (y > limits_.y_max) break;
        const float py = to_screen(limits_.x_min, y).y;
        list->AddLine(ImVec2(area_min_.x, py), ImVec2(area_max_.x, py), grid);
        // With steps of a day or more the clock time alone could not tell the ticks apart, so each
        // label carries the date. A time that format_utc refuses gives an empty label, but its
        // grid line stays.
        const std::string label = format_utc(y, i == 0 || y_step >= 86400.0, y_step);
        const float tw = ImGui::CalcTextSize(label.c_str()).x;
        list->AddText(ImVec2(area_min_.x - tw - pad, py - line * 0.5f), text, label.c_str());
    }
    if (y_label != nullptr)
        list->AddText(ImVec2(area_min_.x - ImGui::CalcTextSize(y_label).x - pad, area_min_.y - line - 2.0f), text,
                      y_label);
}

// Fills drawn_list_ with offsets from the area's top left corner, w and h being the area's size in
// pixels.
void TimeFreqPlot::cull(double w, double h) {
    drawn_list_.clear();
    const double sx = w / (limits_.x_max - limits_.x_min);
    const double sy = h / (limits_.y_max - limits_.y_min);
    const int cols = std::max(1, static_cast<int>(w));
    const int rows = std::max(1, static_cast<int>(h));
    occupied_.assign(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows), 0);

    band_views_.resize(bands_.size());
    for (std::size_t b = 0; b < bands_.size(); ++b) {
        const Band& band = bands_[b];
        BandView& v = band_views_[b];
        v.visible = !(band.f1 < limits_.x_min || band.f0 > limits_.x_max);
        // Clamping to one pixel outside the area keeps coordinates small at deep zoom, yet leaves
        // cut edges beyond the clip, so no false outline appears there.
        v.x0 = std::clamp((band.f0 - limits_.x_min) * sx, -1.0, w + 1.0);
        v.x1 = std::clamp((band.f1 - limits_.x_min) * sx, -1.0, w + 1.0);
        v.thin = v.x1 - v.x0 < 1.0;
        // The middle can fall on the extra pixel outside, so it is clamped to a valid column of
        // occupied_.
        v.cx = std::clamp(static_cast<int>((v.x0 + v.x1) * 0.5), 0, cols - 1);
    }

    // Rectangles that start after the bottom edge, or end before the top edge, are never looked at.
    const auto first = std::lower_bound(spans_.begin(), spans_.end(), limits_.y_min - longest_,
                                        [](const Span& s, double v) { return s.t0 < v; });
    const auto last = std::upper_bound(first, spans_.end(), limits_.y_max,
                                       [](double v, const Span& s) { return v < s.t0; });
    for (auto it = first; it != last; ++it) {
        const Span& item = *it;
        const BandView& band = band_views_[item.band];
        // Stepping back by longest_ also lets in shorter spans that ended above the top edge; they
        // are dropped here.
        if (item.t1 < limits_.y_min || !band.visible) continue;
        const double x0 = band.x0;
        const double x1 = band.x1;
        const double y0 = std::clamp((item.t0 - limits_.y_min) * sy, -1.0, h + 1.0);
        const double y1 = std::clamp((item.t1 - limits_.y_min) * sy, -1.0, h + 1.0);
        const bool thin = band.thin || y1 - y0 < 1.0;
        if (thin) {
            // Denser than the pixels: one rectangle per pixel of its middle is enough to show.
            const int cx = band.cx;
            const int cy = std::clamp(static_cast<int>((y0 + y1) * 0.5), 0, rows - 1);
            std::uint8_t& cell =
                occupied_[static_cast<std::size_t>(cy) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(cx)];
            // The first thin rectangle in time order takes the pixel, and later ones with the same
            // middle are skipped.
            if (cell != 0) continue;
            cell = 1;
        }
        // Widened to at least one pixel so that thin rectangles stay visible: 0.2 pixels wide
        // becomes 1. The outline needs 3 pixels both ways, or the border would leave no fill to
        // see.
        drawn_list_.push_back({item.index, static_cast<float>(x0), static_cast<float>(y0),
                               static_cast<float>(std::max(x1, x0 + 1.0)), static_cast<float>(std::max(y1, y0 + 1.0)),
                               !thin && x1 - x0 >= 3.0 && y1 - y0 >= 3.0});
    }
}

void TimeFreqPlot::draw_items(ImDrawList* list, const std::function<ImU32(std::uint32_t)>& fill, ImU32 border) {
    const double w = area_max_.x - area_min_.x;
    const double h = area_max_.y - area_min_.y;
    const bool same_view = drawn_valid_ && drawn_limits_.x_min == limits_.x_min &&
                           drawn_limits_.x_max == limits_.x_max && drawn_limits_.y_min == limits_.y_min &&
                           drawn_limits_.y_max == limits_.y_max && drawn_min_.x == area_min_.x &&
                           drawn_min_.y == area_min_.y && drawn_max_.x == area_max_.x && drawn_max_.y == area_max_.y;
    // Exact comparison is enough, as the kept values are plain copies of the ones last culled for.
    if (!same_view) {
        cull(w, h);
        drawn_valid_ = true;
        drawn_limits_ = limits_;
        drawn_min_ = area_min_;
        drawn_max_ = area_max_;
    }
    // The colours follow the files' flags, which change from frame to frame: asked every frame.
    for (const Drawn& d : drawn_list_) {
        const ImVec2 a(area_min_.x + d.x0, area_min_.y + d.y0);
        const ImVec2 b(area_min_.x + d.x1, area_min_.y + d.y1);
        // The index is the caller's number from PlotItem, not a position in spans_, which has been
        // sorted.
        list->AddRectFilled(a, b, fill(d.index));
        if (d.outline) list->AddRect(a, b, border, 0.0f, 0, 1.0f);
    }
    drawn_ = drawn_list_.size();
}

}  // namespace zelvane

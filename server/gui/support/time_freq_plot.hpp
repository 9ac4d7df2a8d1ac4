#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <imgui.h>

namespace zelvane {

// One rectangle of the plot: a frequency span (x) over a time span (y, seconds since the epoch).
// `index` is the caller's number for it (its position in the caller's list).
struct PlotItem {
    double f0 = 0.0;
    double f1 = 0.0;
    double t0 = 0.0;
    double t1 = 0.0;
    std::uint32_t index = 0;
};

// The time x frequency plot of the archive browser: frequency across, UTC time downwards, drawn with
// ImGui's draw lists. Right-drag zooms to a box, the wheel zooms (over an axis only that axis),
// left-drag pans, a double click fits; Ctrl+click is reported to the caller with the plot position.
// Only visible rectangles are drawn, and rectangles smaller than a pixel are drawn once per pixel.
class TimeFreqPlot {
public:
    // The one-shot axis flag of the browser that asks for a fit on the next drawing.
    static constexpr std::int32_t fit_once_flag = 2048;

    struct Limits {
        double x_min = 0.0;
        double x_max = 1.0;
        double y_min = 0.0;
        double y_max = 1.0;
    };

    // Replaces the rectangles. Rectangles with a figure that is not finite are left out.
    void set_items(std::vector<PlotItem> items);
    std::size_t item_count() const { return spans_.size(); }

    // Draws the plot in a region of `size` (a width or height of 0 or less takes what is left).
    // `fit` fits both axes to the rectangles first. `fill` gives the fill colour of a rectangle by
    // its index; it is asked only for rectangles that are drawn.
    void draw(const char* id, ImVec2 size, bool fit, const std::function<ImU32(std::uint32_t)>& fill, ImU32 border,
              const char* x_label, const char* y_label);

    // Of the last draw: the mouse over the plot area, a Ctrl+left click on it in that frame, and the
    // mouse position in plot coordinates (frequency, time).
    bool hovered() const { return hovered_; }
    bool ctrl_clicked() const { return ctrl_clicked_; }
    double mouse_x() const { return mouse_x_; }
    double mouse_y() const { return mouse_y_; }

    // The rectangle of the smallest index that holds the point (x inside [f0, f1], y inside
    // [t0, t1]); -1 when none does.
    std::int64_t hit_test(double x, double y) const;

    Limits limits() const { return limits_; }
    void set_limits(const Limits& limits);
    void fit();

    // Rectangles drawn in the last frame (after culling and thinning).
    std::size_t drawn() const { return drawn_; }
    // Screen rectangle of the plot area in the last frame.
    ImVec2 area_min() const { return area_min_; }
    ImVec2 area_max() const { return area_max_; }
    // Screen position of a plot point in the last frame's area.
    ImVec2 to_screen(double x, double y) const;

    // "HH:MM:SS" in UTC (ISO 8601, 24-hour clock), with the date ("YYYY-MM-DD HH:MM:SS") when
    // `with_date`; "" for a time that is not finite or out of range.
    static std::string format_utc(double seconds, bool with_date, double step);

private:
    void handle_input(const ImVec2& frame_min, const ImVec2& frame_max);
    void draw_axes(ImDrawList* list, const char* x_label, const char* y_label);
    void draw_items(ImDrawList* list, const std::function<ImU32(std::uint32_t)>& fill, ImU32 border);

    // What the last frame drew, kept while the view, the area and the rectangles stay the same, so
    // that a still plot of a million files costs only its drawn rectangles each frame.
    struct Drawn {
        std::uint32_t index;
        float x0, y0, x1, y1;
        bool outline;
    };
    void cull(double w, double h);

    // The rectangles by t0 (then the caller's order), each a time span of one frequency span: the
    // files of an object lie in a few bands, so a frame works out each band's columns once and
    // walks 24 bytes a rectangle.
    struct Band {
        double f0, f1;
    };
    struct Span {
        double t0, t1;
        std::uint32_t band;
        std::uint32_t index;
    };
    std::vector<Band> bands_;
    std::vector<Span> spans_;
    // Per band, for the frame being culled: its columns, clamped as a rectangle's would be.
    struct BandView {
        double x0, x1;
        int cx;
        bool visible, thin;
    };
    std::vector<BandView> band_views_;
    double longest_ = 0.0;  // longest time span of any rectangle
    std::vector<Drawn> drawn_list_;
    bool drawn_valid_ = false;
    Limits drawn_limits_;
    ImVec2 drawn_min_{0, 0};
    ImVec2 drawn_max_{0, 0};
    Limits bounds_;  // of all rectangles
    Limits limits_;
    std::vector<std::uint8_t> occupied_;  // per pixel of the area: a sub-pixel rectangle is drawn

    ImVec2 area_min_{0, 0};
    ImVec2 area_max_{1, 1};
    bool hovered_ = false;
    bool ctrl_clicked_ = false;
    double mouse_x_ = 0.0;
    double mouse_y_ = 0.0;
    bool box_active_ = false;
    ImVec2 box_start_{0, 0};
    std::size_t drawn_ = 0;
};

}  // namespace zelvane

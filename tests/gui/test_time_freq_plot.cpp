/*
 * Drives a TimeFreqPlot through a headless ImGui context and checks its labels, hit test, zooming,
 * clicks and drawn rectangles. A test loads items, draws a frame to lay out the plot, then sets
 * mouse or key state and draws again, since the plot reacts only while it is being drawn.
 * Positions go through to_screen, so no test depends on fixed pixel places. The last test reads
 * the vertices ImGui produced and compares them with rectangles worked out separately.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "gui/support/time_freq_plot.hpp"
#include "headless_gui.hpp"

namespace zelvane {
namespace {

constexpr double t_start = 1700000000.0;  // 2023-11-14 22:13:20 UTC

// Builds touching rectangles 3 MHz wide, band by band, with the index counting along time first.
// Item (b, t) has index b * times + t, so in a grid of 4 by 10 band 1, time 1 is 11. That grid
// covers 1000 to 1012 MHz and 600 seconds.
std::vector<PlotItem> grid(int bands, int times, double duration = 60.0) {
    std::vector<PlotItem> items;
    std::uint32_t n = 0;
    for (int b = 0; b < bands; ++b) {
        for (int t = 0; t < times; ++t) {
            items.push_back(
                {1000.0 + b * 3.0, 1000.0 + b * 3.0 + 3.0, t_start + t * duration, t_start + (t + 1) * duration, n++});
        }
    }
    return items;
}

// Members are built in declaration order and destroyed in reverse, so the GUI context exists
// before the plot and outlasts it.
class Plot : public ::testing::Test {
protected:
    // Runs one whole GUI frame. With fit false the limits are left to the user's input, so
    // repeated calls carry the view on from frame to frame.
    void draw(bool fit = false) {
        gui.frame([&] {
            plot.draw(
                "plot", ImVec2(0, 500), fit, [](std::uint32_t) { return IM_COL32(0, 0, 255, 128); },
                IM_COL32(255, 0, 0, 255), "Frequency (MHz)", "Time (UTC)");
        });
    }
    test::HeadlessGui gui;
    TimeFreqPlot plot;
};

// The third argument sets how fine the label is: a step of 60 seconds shows whole seconds, one of
// 0.05 shows milliseconds. The flag decides whether the date is put in front. Times that are not
// finite, or are finite but far outside the calendar like 1e300, give an empty label.
TEST(PlotLabels, UtcIso8601TwentyFourHour) {
    EXPECT_EQ(TimeFreqPlot::format_utc(t_start, true, 60.0), "2023-11-14 22:13:20");
    EXPECT_EQ(TimeFreqPlot::format_utc(t_start + 0.25, false, 0.05), "22:13:20.250");
    EXPECT_EQ(TimeFreqPlot::format_utc(std::nan(""), true, 1.0), "");
    EXPECT_EQ(TimeFreqPlot::format_utc(std::numeric_limits<double>::infinity(), true, 1.0), "");
    EXPECT_EQ(TimeFreqPlot::format_utc(1e300, true, 1.0), "");
}

// Item 7 is stored before item 3, so the point (17, 170), which lies in both, shows that the
// item's own index decides and not its place in the vector. A point in no rectangle gives -1.
TEST_F(Plot, HitTestTakesTheSmallestIndex) {
    std::vector<PlotItem> items = {{15, 25, 150, 250, 7}, {10, 20, 100, 200, 3}, {0, 1, 0, 1, 9}};
    items.push_back({std::nan(""), 1, 0, 1, 11});
    items.push_back({0, 1, 0, std::numeric_limits<double>::infinity(), 12});
    plot.set_items(items);
    EXPECT_EQ(plot.item_count(), 3u) << "figures that are not finite are left out";
    EXPECT_EQ(plot.hit_test(17, 170), 3) << "both hold it: the smaller index";
    EXPECT_EQ(plot.hit_test(22, 220), 7);
    EXPECT_EQ(plot.hit_test(30, 170), -1);
}

TEST_F(Plot, FitOnceThenTheUsersZoomStays) {
    plot.set_items(grid(4, 10));
    draw(true);
    const auto fitted = plot.limits();
    EXPECT_LT(fitted.x_min, 1000.0);
    EXPECT_GT(fitted.x_max, 1012.0);
    EXPECT_LT(fitted.y_min, t_start);
    EXPECT_GT(fitted.y_max, t_start + 600.0);
    EXPECT_EQ(plot.drawn(), 40u);

    // The wheel over the plot zooms both axes about the mouse.
    const ImVec2 centre = plot.to_screen(1006.0, t_start + 300.0);
    // One frame is drawn with the mouse at rest before the wheel turns, so that the plot has
    // already been laid out under the mouse when the wheel input arrives.
    gui.io().MousePos = centre;
    draw();
    gui.io().MouseWheel = 1.0f;
    draw();
    gui.io().MouseWheel = 0.0f;
    const auto zoomed = plot.limits();
    EXPECT_LT(zoomed.x_max - zoomed.x_min, fitted.x_max - fitted.x_min);
    EXPECT_LT(zoomed.y_max - zoomed.y_min, fitted.y_max - fitted.y_min);
    draw();
    // Exact equality is meant: a frame without fit or input must hand back the same limits, with
    // no recomputing that could make the view drift.
    EXPECT_EQ(plot.limits().x_min, zoomed.x_min) << "no fit without asking";

    // Over the frequency axis only frequency zooms.
    const ImVec2 below(centre.x, plot.area_max().y + 5.0f);
    // Five pixels under the plot area's lower edge is the frequency axis. The time span is
    // compared with the one after the first zoom, not with the fitted one.
    gui.io().MousePos = below;
    draw();
    gui.io().MouseWheel = 1.0f;
    draw();
    gui.io().MouseWheel = 0.0f;
    EXPECT_LT(plot.limits().x_max - plot.limits().x_min, zoomed.x_max - zoomed.x_min);
    EXPECT_DOUBLE_EQ(plot.limits().y_max - plot.limits().y_min, zoomed.y_max - zoomed.y_min);
}

TEST_F(Plot, RightDragZoomsToTheBox) {
    plot.set_items(grid(4, 10));
    draw(true);
    // Both corners are taken before the drag starts, because to_screen depends on the current
    // limits and these change on release.
    const ImVec2 a = plot.to_screen(1003.0, t_start + 60.0);
    const ImVec2 b = plot.to_screen(1009.0, t_start + 240.0);
    gui.io().MousePos = a;
    // Press, move and release each need a frame of their own: the box starts where the button goes
    // down, and the zoom takes effect once a frame sees it up again.
    draw();
    gui.io().MouseDown[1] = true;
    draw();
    gui.io().MousePos = b;
    draw();
    gui.io().MouseDown[1] = false;
    draw();
    // The tolerances allow for the corners' trip through screen coordinates, which are floats and
    // far coarser than the plot's doubles.
    EXPECT_NEAR(plot.limits().x_min, 1003.0, 0.1);
    EXPECT_NEAR(plot.limits().x_max, 1009.0, 0.1);
    EXPECT_NEAR(plot.limits().y_min, t_start + 60.0, 2.0);
    EXPECT_NEAR(plot.limits().y_max, t_start + 240.0, 2.0);
    draw();
    EXPECT_LT(plot.drawn(), 40u) << "rectangles out of view are not drawn";
    plot.set_limits({0.0, 1.0, 0.0, 1.0});
    draw();
    EXPECT_EQ(plot.drawn(), 0u) << "a view away from every rectangle draws none";
}

TEST_F(Plot, CtrlClickReportsThePlotPosition) {
    plot.set_items(grid(4, 10));
    draw(true);
    const ImVec2 inside = plot.to_screen(1004.5, t_start + 90.0);  // band 1, time 1
    gui.io().MousePos = inside;
    draw();
    gui.io().MouseDown[0] = true;
    draw();
    EXPECT_FALSE(plot.ctrl_clicked()) << "a click without Ctrl";
    gui.io().MouseDown[0] = false;
    draw();
    gui.io().KeyCtrl = true;
    gui.io().MouseDown[0] = true;
    draw();
    // Asserted before the mouse position is used, since that position belongs to the reported
    // click. At 1004.5 MHz and 90 seconds the point falls in band 1 (1003 to 1006) and time 1 (60
    // to 120), index 1 * 10 + 1 = 11.
    ASSERT_TRUE(plot.ctrl_clicked());
    EXPECT_EQ(plot.hit_test(plot.mouse_x(), plot.mouse_y()), 11);
    gui.io().MouseDown[0] = false;
    draw();
    EXPECT_FALSE(plot.ctrl_clicked()) << "one click, one report";
    gui.io().KeyCtrl = false;
}

TEST_F(Plot, RectanglesDenserThanThePixelsAreThinned) {
    plot.set_items(grid(8, 50000, 1.0));  // 400000 rectangles, far more than the plot's pixel rows
    draw(true);
    const auto area = plot.area_max().y - plot.area_min().y;
    EXPECT_GT(plot.drawn(), 8u);
    // Each band may keep about one rectangle per pixel row, and the 2 leaves room for partial rows
    // at the edges. The lower bound above rules out a plot that thins a band down to a single
    // rectangle.
    EXPECT_LE(plot.drawn(), static_cast<std::size_t>(8 * (area + 2)));
}

// What a frame draws is what each rectangle's own figures give, clamped to the area and thinned
// to the first rectangle of each pixel in time order, whether its frequency band is shared by
// many rectangles or its own: the reference below works each rectangle out on its own.
TEST_F(Plot, EachRectangleIsDrawnFromItsOwnFigures) {
    // A fixed seed gives the same items in each run, so a mismatch can be repeated.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> start(0.0, 20000.0);
    const double lengths[] = {0.5, 60.0, 3000.0};
    std::vector<PlotItem> items;
    for (std::uint32_t n = 0; n < 20000; ++n) {
        // Values 0 to 5 pick a shared band, 6 and 7 a one-off band starting between 990 and 1010
        // MHz. Band 5 is only 0.0001 MHz wide and so goes through the thinning whatever its
        // duration.
        const int band = static_cast<int>(rng() % 8);
        // Six shared bands (one narrower than a pixel), and one-off bands.
        const double f0 = band < 6 ? 1000.0 + band * 3.0 : 990.0 + start(rng) * 1e-3;
        const double f1 = f0 + (band == 5 ? 1e-4 : 3.0);
        const double t0 = t_start + start(rng);
        items.push_back({f0, f1, t0, t0 + lengths[rng() % 3], n});
    }
    plot.set_items(items);
    // Thinning keeps the first comer, so order matters. The stable sort leaves items with equal
    // start times in the order they were added.
    std::stable_sort(items.begin(), items.end(), [](const PlotItem& a, const PlotItem& b) { return a.t0 < b.t0; });

    using Rect = std::tuple<std::uint32_t, float, float, float, float>;
    const ImU32 alpha = 0x7B;  // a fill alpha no other part of the frame uses
    for (int view = 0; view < 3; ++view) {
        SCOPED_TRACE(view);
        // View 0 is fitted, view 1 cuts through the data on all sides, and view 2 reaches back
        // before the first item, leaving part of the area empty.
        if (view == 1) plot.set_limits({1001.0, 1010.0, t_start + 5000.0, t_start + 9000.0});
        if (view == 2) plot.set_limits({985.0, 1020.0, t_start - 1000.0, t_start + 400.0});
        gui.frame([&] {
            plot.draw(
                "plot", ImVec2(0, 500), view == 0,
                [&](std::uint32_t i) { return (alpha << IM_COL32_A_SHIFT) | (i & 0xFFFFFFu); },
                IM_COL32(255, 0, 0, 255), "Frequency (MHz)", "Time (UTC)");
        });
        std::vector<Rect> drawn;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l) {
            const ImDrawList& list = *data->CmdLists[l];
            // ImGui writes a filled rectangle as four corners in a row, with v and v + 2 opposite
            // each other. After a match v skips the other three, and other shapes are passed one
            // vertex at a time.
            for (int v = 0; v + 3 < list.VtxBuffer.Size; ++v) {
                const ImDrawVert& a = list.VtxBuffer[v];
                if ((a.col >> IM_COL32_A_SHIFT) != alpha) continue;
                const ImDrawVert& b = list.VtxBuffer[v + 2];
                drawn.emplace_back(a.col & 0xFFFFFFu, a.pos.x, a.pos.y, b.pos.x, b.pos.y);
                v += 3;
            }
        }

        const TimeFreqPlot::Limits lim = plot.limits();
        const ImVec2 lo = plot.area_min();
        const double w = plot.area_max().x - lo.x;
        const double h = plot.area_max().y - lo.y;
        const double sx = w / (lim.x_max - lim.x_min);
        const double sy = h / (lim.y_max - lim.y_min);
        const int cols = std::max(1, static_cast<int>(w));
        const int rows = std::max(1, static_cast<int>(h));
        std::vector<std::uint8_t> taken(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows), 0);
        std::vector<Rect> expected;
        for (const PlotItem& it : items) {
            // The comparisons are strict, so an item that just touches the edge of the view is
            // kept.
            if (it.t0 > lim.y_max || it.t1 < lim.y_min || it.f1 < lim.x_min || it.f0 > lim.x_max) continue;
            // Clamping stops one pixel outside the area on either side, so huge off-screen
            // coordinates never reach the float conversion while a cut edge still lies out of
            // sight.
            const double x0 = std::clamp((it.f0 - lim.x_min) * sx, -1.0, w + 1.0);
            const double x1 = std::clamp((it.f1 - lim.x_min) * sx, -1.0, w + 1.0);
            const double y0 = std::clamp((it.t0 - lim.y_min) * sy, -1.0, h + 1.0);
            const double y1 = std::clamp((it.t1 - lim.y_min) * sy, -1.0, h + 1.0);
            // Only an item under one pixel in either direction competes for a cell, chosen by its
            // centre. Larger ones are drawn regardless and don't mark a cell as taken.
            if (x1 - x0 < 1.0 || y1 - y0 < 1.0) {
                const int cx = std::clamp(static_cast<int>((x0 + x1) * 0.5), 0, cols - 1);
                const int cy = std::clamp(static_cast<int>((y0 + y1) * 0.5), 0, rows - 1);
                std::uint8_t& cell =
                    taken[static_cast<std::size_t>(cy) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(cx)];
                if (cell != 0) continue;
                cell = 1;
            }
            // The far edges are pushed out to at least one pixel. An item from x 10.0 to 10.2 is
            // drawn from 10.0 to 11.0.
            expected.emplace_back(it.index, lo.x + static_cast<float>(x0), lo.y + static_cast<float>(y0),
                                  lo.x + static_cast<float>(std::max(x1, x0 + 1.0)),
                                  lo.y + static_cast<float>(std::max(y1, y0 + 1.0)));
        }
        // Guards against two nearly empty lists agreeing. The comparison after it covers order as
        // well as figures, and the floats must match exactly.
        EXPECT_GT(expected.size(), 100u);
        EXPECT_EQ(drawn, expected);
    }
}

}  // namespace
}  // namespace zelvane

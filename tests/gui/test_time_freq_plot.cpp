#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gui/time_freq_plot.hpp"
#include "headless_gui.hpp"

namespace zelvane {
namespace {

constexpr double t_start = 1700000000.0;  // 2023-11-14 22:13:20 UTC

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

class Plot : public ::testing::Test {
protected:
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

TEST(PlotLabels, UtcIso8601TwentyFourHour) {
    EXPECT_EQ(TimeFreqPlot::format_utc(t_start, true, 60.0), "2023-11-14 22:13:20");
    EXPECT_EQ(TimeFreqPlot::format_utc(t_start + 0.25, false, 0.05), "22:13:20.250");
    EXPECT_EQ(TimeFreqPlot::format_utc(std::nan(""), true, 1.0), "");
    EXPECT_EQ(TimeFreqPlot::format_utc(std::numeric_limits<double>::infinity(), true, 1.0), "");
    EXPECT_EQ(TimeFreqPlot::format_utc(1e300, true, 1.0), "");
}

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
    gui.io().MousePos = centre;
    draw();
    gui.io().MouseWheel = 1.0f;
    draw();
    gui.io().MouseWheel = 0.0f;
    const auto zoomed = plot.limits();
    EXPECT_LT(zoomed.x_max - zoomed.x_min, fitted.x_max - fitted.x_min);
    EXPECT_LT(zoomed.y_max - zoomed.y_min, fitted.y_max - fitted.y_min);
    draw();
    EXPECT_EQ(plot.limits().x_min, zoomed.x_min) << "no fit without asking";

    // Over the frequency axis only frequency zooms.
    const ImVec2 below(centre.x, plot.area_max().y + 5.0f);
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
    const ImVec2 a = plot.to_screen(1003.0, t_start + 60.0);
    const ImVec2 b = plot.to_screen(1009.0, t_start + 240.0);
    gui.io().MousePos = a;
    draw();
    gui.io().MouseDown[1] = true;
    draw();
    gui.io().MousePos = b;
    draw();
    gui.io().MouseDown[1] = false;
    draw();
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
    EXPECT_LE(plot.drawn(), static_cast<std::size_t>(8 * (area + 2)));
}

}  // namespace
}  // namespace zelvane

// Tile ranges, display areas, direction bits, the selection rectangle and the audio rewind.
#include <thread>

#include <gtest/gtest.h>

#include <limits>

#include "data/display_area.hpp"

using namespace zelvane;

TEST(TileRanges, EdgesAndContainment) {
    // Arguments are first and last time tile, first and last frequency tile, time zoom, frequency
    // zoom. A tile doubles in size with each zoom level: time tiles are 1.5 * 4 = 6 s, so tile 3
    // covers 18 to 24; frequency tiles are 10 * 2 = 20 Hz, so tiles -1 to 0 cover -20 to 20.
    const TileRange r(3, 3, -1, 0, 2, 1);
    const BoundsBox b = r.toBounds(1.5, 10.0);
    EXPECT_EQ(b.time.min, 18.0);
    EXPECT_EQ(b.time.max, 24.0);
    EXPECT_EQ(b.freq.min, -20.0);
    EXPECT_EQ(b.freq.max, 20.0);
    EXPECT_EQ(b.power.max, 0.0);
    // Bounds that touch the edges exactly count as contained.
    EXPECT_TRUE(r.contains(BoundsBox(18, 24, -20, 20, 0, 0), 1.5, 10.0));
    EXPECT_FALSE(r.contains(BoundsBox(17.9, 24, -20, 20, 0, 0), 1.5, 10.0));
    EXPECT_EQ(r.toString(), "Freq: -1-0 @ 1. Time: 3-3 @ 2");
    // An inverted range is kept; its edges follow the same rule.
    const TileRange inverted(5, 2, 0, 0, 0, 0);
    // The start is 5 * 1 = 5 and the end (2 + 1) * 1 = 3, so the end may lie before the start.
    EXPECT_EQ(inverted.timeStartSec(1.0), 5.0);
    EXPECT_EQ(inverted.timeEndSec(1.0), 3.0);
    EXPECT_TRUE(r != TileRange(3, 3, -1, 0, 2, 2));
    EXPECT_FALSE(r != TileRange(3, 3, -1, 0, 2, 1));

    const IQTileRange q(2, 3, 0, 1, 1, 4);
    // Tile positions here are relative to the start time 100 and start frequency 1000: tiles 2 to
    // 3 of 0.5 s cover 101 to 102.
    EXPECT_TRUE(q.contains(BoundsBox(100 + 2 * 0.5, 100 + 4 * 0.5, 1000, 1000 + 2 * 8.0, 0, 0), 0.5, 8.0, 100, 1000));
    EXPECT_FALSE(q.contains(BoundsBox(100, 102, 1000, 1016, 0, 0), 0.5, 8.0, 100, 1000));
    EXPECT_EQ(q.toString(), "Freq: 0-1 @ fes 1 channel 4. Time: 2-3");
}

TEST(DisplayAreas, DirectionBitsRampsResizeAndClone) {
    // A clear bit 0 means vertical, a set bit 1 means descending time, and a set bit 2 means
    // descending frequency. The value 5 has bits 0 and 2 set, so its time still ascends.
    EXPECT_TRUE(isVertical(0));
    EXPECT_FALSE(isVertical(1));
    EXPECT_FALSE(isTimeAscending(2));
    EXPECT_TRUE(isTimeAscending(5));
    EXPECT_FALSE(isFrequencyAscending(4));

    DisplayArea area(cv::Size(8, 4), cv::Size(4, 4));
    EXPECT_EQ(area.handle, -1);
    EXPECT_TRUE(area.overlay.empty());
    // cv::Size is width then height, while at() takes row then column: this ramp has 4 rows and 3
    // columns.
    area.makeRamp(cv::Size(3, 4));  // vertical: 255 at the top, trunc(255 / rows) at the bottom
    EXPECT_EQ(area.ramp.at<std::uint8_t>(0, 2), 255);
    EXPECT_EQ(area.ramp.at<std::uint8_t>(3, 0), 63);
    area.direction = 1;  // horizontal: 0 at the left, just under 255 at the right
    area.makeRamp(cv::Size(4, 2));
    EXPECT_EQ(area.ramp.at<std::uint8_t>(1, 0), 0);
    // Column 3 of 4 gives 255 * 3 / 4 = 191.25, cut to 191.
    EXPECT_EQ(area.ramp.at<std::uint8_t>(0, 3), 191);

    area.populated = true;
    area.resize(cv::Size(5, 6));
    EXPECT_EQ(area.values.size(), cv::Size(5, 6));
    EXPECT_EQ(area.values.type(), CV_32F);
    EXPECT_EQ(cv::countNonZero(area.overlay), 0);
    EXPECT_FALSE(area.populated);
    // Resizing leaves the ramp at its old size; makeRamp() is a separate step.
    EXPECT_EQ(area.ramp.size(), cv::Size(4, 2));

    area.values.setTo(1.5f);
    area.handle = 9;
    area.bounds = BoundsBox(1, 2, 3, 4, 5, 6);
    area.modeFlags = {true, false, false};
    const auto copy = area.clone();
    // The handle is not copied, and the pixel data is a separate allocation, so the copy can
    // change on its own.
    EXPECT_EQ(copy->handle, -1);
    EXPECT_NE(copy->values.data, area.values.data);
    EXPECT_EQ(copy->values.at<float>(2, 2), 1.5f);
    EXPECT_EQ(copy->bounds.power.min, 5.0);
    EXPECT_EQ(copy->direction, 1u);
    EXPECT_TRUE(copy->modeFlags[0]);
    EXPECT_FALSE(copy->modeFlags[2]);
}

TEST(Selections, RectangleFlagsAndContainment) {
    SelectionState s;
    s.setOrigin({2, 2});
    s.setSize({100, 50});
    s.setStart({10.5f, 20});
    EXPECT_TRUE(s.getActive());
    s.setCurrent({4.2f, 30});
    // Dragging left still gives a positive size: x is 4.2 - 2 = 2.2, cut to 2, and the width is
    // 10.5 - 4.2 = 6.3, cut to 6.
    const auto r = s.selectionRect();
    EXPECT_EQ(r.x, 2);
    EXPECT_EQ(r.y, 18);
    EXPECT_EQ(r.width, 6);
    EXPECT_EQ(r.height, 10);
    // Mouse positions that are not finite or beyond an int give 0, never an undefined conversion.
    s.setCurrent({std::numeric_limits<float>::quiet_NaN(), 3e9f});
    EXPECT_EQ(s.selectionRect().width, 0);
    EXPECT_EQ(s.selectionRect().height, 0);
    EXPECT_EQ(s.selectionRect().y, 18);
    s.setCurrent({4.2f, 30});
    // Unlike the rectangle, the extent keeps its sign and fraction.
    EXPECT_FLOAT_EQ(s.dragExtent().x, 4.2f - 10.5f);
    EXPECT_FLOAT_EQ(s.currentFromOrigin().y, 28.0f);
    s.setEnd({4, 30});
    EXPECT_FALSE(s.getActive());
    s.setActive(true);
    EXPECT_TRUE(s.getActive());
    EXPECT_FLOAT_EQ(s.getStart().x, 10.5f);
    // The far corner, origin plus size, is still inside.
    EXPECT_TRUE(s.contains({102, 52}));
    EXPECT_FALSE(s.contains({102.5f, 10}));
    EXPECT_FALSE(s.contains({1, 10}));
}

TEST(Selections, WritesAndReadsFromTwoThreads) {
    // Run under ThreadSanitizer: positions written by one thread while another reads them.
    SelectionState s;
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) s.setCurrent({static_cast<float>(i), 1.0f});
    });
    float last = 0;
    // The two calls may see different writes, so only the sign of the sum is checked below.
    for (int i = 0; i < 2000; ++i) last = s.getCurrent().x + static_cast<float>(s.selectionRect().width);
    writer.join();
    EXPECT_GE(last, 0.0f);
}

TEST(AudioSources, SeekAndRewind) {
    AudioBufferSource source(std::vector<float>(10, 0.5f));  // 5 stereo frames
    EXPECT_EQ(source.seek(5), 0);
    // The position just after the last frame is allowed; one further returns -2 and leaves the
    // cursor at 5.
    EXPECT_EQ(source.seek(6), -2);
    EXPECT_EQ(source.cursor(), 5u);
    rewindAudioSource(source);
    EXPECT_EQ(source.cursor(), 0u);
    EXPECT_GT(nowMs(), 1700000000000);
}

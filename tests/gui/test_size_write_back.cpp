#include <gtest/gtest.h>

#include "gui/support/size_write_back.hpp"

namespace zelvane {
namespace {

TEST(SizeWriteBack, ADragWritesOnceWithItsFinalSize) {
    SizeWriteBack debounce(0.5);
    int stored_w = 1200;
    int stored_h = 800;
    int writes = 0;
    double t = 0.0;
    auto frame = [&](int w, int h) {
        if (debounce.observe(w, h, stored_w, stored_h, t)) {
            stored_w = w;
            stored_h = h;
            ++writes;
        }
        t += 1.0 / 60.0;
    };
    for (int i = 0; i < 60; ++i) frame(1200, 800);
    EXPECT_EQ(writes, 0) << "an unchanged size writes nothing";
    // Four seconds of dragging; the size holds for a few frames at a time, as it does under a hand.
    for (int i = 0; i < 240; ++i) frame(1200 + i / 4, 800 + i / 8);
    EXPECT_EQ(writes, 0);
    for (int i = 0; i < 60; ++i) frame(1259, 829);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(stored_w, 1259);
    EXPECT_EQ(stored_h, 829);
    for (int i = 0; i < 60; ++i) frame(0, 0);  // minimised
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(stored_w, 1259);
}

}  // namespace
}  // namespace zelvane

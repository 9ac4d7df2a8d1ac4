#include <gtest/gtest.h>

#include "gui/size_write_back.hpp"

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
    for (int i = 0; i < 120; ++i) frame(1200 + i, 800 + i / 2);  // two seconds of dragging
    EXPECT_EQ(writes, 0);
    for (int i = 0; i < 60; ++i) frame(1319, 859);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(stored_w, 1319);
    EXPECT_EQ(stored_h, 859);
    for (int i = 0; i < 60; ++i) frame(0, 0);  // minimised
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(stored_w, 1319);
}

}  // namespace
}  // namespace zelvane

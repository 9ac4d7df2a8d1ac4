#include <gtest/gtest.h>

#include "gui/strings.hpp"

namespace zelvane {
namespace {

TEST(Strings, TheTableOfTexts) {
    const Strings s;
    const auto texts = strings_texts(s);
    ASSERT_EQ(texts.size(), 57u);
    EXPECT_EQ(*texts[5], "+");
    EXPECT_EQ(*texts[1], "Zelvane Engine");
    EXPECT_EQ(texts[0], &s.explorer_title);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 8) {
            EXPECT_FALSE(texts[i]->empty()) << i;
        }
    }
    // A new table (a language change to the same language) holds the same texts.
    const Strings again;
    const auto other = strings_texts(again);
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(*texts[i], *other[i]) << i;
}

}  // namespace
}  // namespace zelvane

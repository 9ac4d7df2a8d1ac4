/*
 * Pins the table that strings_texts builds over a Strings object, in which a text is found by its
 * place alone. The texts are compared by value, the first and last entries also by address, so a
 * reordered, added or dropped text shows up as a mismatch at its index. A second Strings object
 * must then yield the same contents.
 */
#include <gtest/gtest.h>

#include "strings/strings.hpp"

namespace zelvane {
namespace {

TEST(Strings, TheTableOfTexts) {
    // Every text by its place in the table; text 8, the legal notice, only has to be there.
    const std::vector<std::pair<std::size_t, std::string>> expected = {
        {0, "Zelvane Explorer"},
        {1, "Zelvane Engine"},
        {2, "Collections"},
        {3, "Tags"},
        {4, "Portal"},
        {5, "+"},
        {6, "How to use"},
        {7, "About"},
        {9, "Configuration"},
        {10, "Language"},
        {11, "Log Level"},
        {12, "Enable Viewports (experimental)"},
        {13, "Enable Dark Mode"},
        {14, "Font Size"},
        {15, "Colormap"},
        {16, "Spectrogram Direction"},
        {17, "Minimum Audible Frequency (Hz)"},
        {18, "Maximum Audible Frequency (Hz)"},
        {19, "Test"},
        {20, "Stop"},
        {21, "Let's get started!"},
        {22, "Local Backends"},
        {23, "HTTP Backends"},
        {24, "Available"},
        {25, "Missing"},
        {26, "Enabled"},
        {27, "Disabled"},
        {28, "Memory Limit Method"},
        {29, "Memory Limit"},
        {30, "Minimum Disk Space (GB)"},
        {31, "Enable Raw Data Processing By Default"},
        {32, "Add"},
        {33, "Cancel"},
        {34, "Delete"},
        {35, "Edit"},
        {36, "OK"},
        {37, "Next"},
        {38, "Save"},
        {39, "Save As"},
        {40, "Accept"},
        {41, "Decline"},
        {42, "End User License Agreement"},
        {43, "To continue, please accept the EULA detailed below."},
        {44, "Add Backend"},
        {45, "Add New Backend"},
        {46, "Backend Login"},
        {47, "Create Tag"},
        {48, "Primary Label"},
        {49, "Secondary Label"},
        {50, "Lisen to Audio"},
        {51, "Bandwidth: %0.6f MHz"},
        {52, "Center Freq: %0.2f MHz"},
        {53, "Duration: %0.2f s"},
        {54, "Center Time: %Y-%m-%d %H:%M:%S"},
        {55, "Min Power: %0.2f dB"},
        {56, "Max Power: %0.2f dB"},
    };
    const Strings s;
    const auto texts = strings_texts(s);
    // The size is asserted, not just expected, because the loops and the fixed places 0, 8 and 56
    // below index the vector without a bounds check.
    ASSERT_EQ(texts.size(), 57u);
    // Addresses show that the table points into the object it was given and holds no copies. The
    // Strings object must therefore outlive the table.
    EXPECT_EQ(texts[0], &s.explorer_title);
    EXPECT_EQ(texts[56], &s.max_power_format);
    for (const auto& [i, text] : expected) EXPECT_EQ(*texts[i], text) << i;
    EXPECT_FALSE(texts[8]->empty());
    // 57 places less the unlisted text 8 leaves 56 rows, so a row lost from the list above can't
    // go unnoticed.
    EXPECT_EQ(expected.size(), 56u);
    // A new table (a language change to the same language) holds the same texts.
    const Strings again;
    const auto other = strings_texts(again);
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(*texts[i], *other[i]) << i;
}

}  // namespace
}  // namespace zelvane

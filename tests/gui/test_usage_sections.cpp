/*
 * Checks how parse_usage_sections turns help text with # headings into a YAML list of heading and
 * body pairs. The built-in help is checked at a few places, then short texts cover nesting,
 * refusals and trimming, with log capture showing whether a bad depth was reported.
 */
#include <gtest/gtest.h>

#include "config/logger_registry.hpp"
#include "gui/server.hpp"
#include "gui/support/texts.hpp"
#include "support/log_capture.hpp"

namespace zelvane {
namespace {

// Keeps the sections' order, so comparing the result checks nesting and sequence together.
std::vector<std::string> headings(const YAML::Node& sections) {
    std::vector<std::string> out;
    for (const auto& s : sections) out.push_back(s["heading"].as<std::string>());
    return out;
}

TEST(UsageSections, TheBuiltInHelpText) {
    auto logger = get_logger("Server", "");
    const YAML::Node sections = parse_usage_sections(std::string(texts::help), *logger);
    ASSERT_EQ(sections.size(), 19u);
    EXPECT_EQ(sections[0]["heading"].as<std::string>(), "Quick Start##howto");
    EXPECT_EQ(sections[2]["heading"].as<std::string>(), "  ODA Targets##howto");
    EXPECT_EQ(sections[18]["heading"].as<std::string>(), "      for Ubuntu##howto");
    EXPECT_EQ(sections[0]["body"].as<std::string>().substr(0, 3), "1. ");
}

TEST(UsageSections, DepthsAndBodies) {
    auto logger = get_logger("Server", "");
    struct Case {
        const char* text;
        std::vector<std::string> expected;
        bool error;
    };
    // Each level below the first indents by two spaces, so ### gives four. Going back up is free,
    // but going down may not skip a level: # followed by ### logs an error and keeps only the
    // sections before it. Text ahead of the first heading yields nothing, without an error.
    const Case cases[] = {
        {"# A\n\na\n## B\nb\n### C\n\nc\n## D\n### E\n#### F\n",
         {"A##howto", "  B##howto", "    C##howto", "  D##howto", "    E##howto", "      F##howto"},
         false},
        {"# A\n\na\n### C\n\nc\n", {"A##howto"}, true},
        {"## A\n\na\n", {}, true},
        {"no heading\n# A\n", {}, false},
        {"  \n# A\nbody # B\n", {"A##howto", "B##howto"}, false},
    };
    for (const auto& c : cases) {
        // A fresh capture per case keeps one case's error from counting for the next.
        test::LogCapture log("Server", spdlog::level::err);
        const YAML::Node sections = parse_usage_sections(c.text, *logger);
        EXPECT_EQ(headings(sections), c.expected) << c.text;
        EXPECT_EQ(log.contains("Invalid usage info section depth:"), c.error) << c.text;
    }
    test::LogCapture log("Server", spdlog::level::err);
    parse_usage_sections("## A\n", *logger);
    EXPECT_TRUE(log.contains("Invalid usage info section depth: 2"));
    // The outer line breaks are trimmed from the body while the blank line inside stays.
    const YAML::Node s = parse_usage_sections("# A\nfirst line\n\nmore\n", *logger);
    EXPECT_EQ(s[0]["body"].as<std::string>(), "first line\n\nmore");
}

}  // namespace
}  // namespace zelvane

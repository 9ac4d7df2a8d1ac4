/*
 * Checks which link targets are accepted and how the opener program is started for them. The tests
 * write small shell scripts into a temporary directory, pass one to LinkOpener as the program to
 * run, and learn from the files it creates that it ran and with which arguments. As the program
 * runs in the background, wait_for() polls for those files before they are read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gui/support/link_opener.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool wait_for(const fs::path& p) {
    // At most 1000 waits of 10 ms, about 10 seconds; the check after the loop decides the result.
    for (int i = 0; i < 1000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(p);
}

TEST(LinkOpener, OnlyWebAndMailLinksThatCannotPassForOptions) {
    const std::pair<const char*, bool> cases[] = {
        {"https://zelvane.example/a?b=c&d=e", true},
        {"http://zelvane.example", true},
        {"HTTPS://ZELVANE.EXAMPLE", true},
        {"mailto:support@zelvane.example", true},
        {"https://a.example/x y'z\"&;|$(rm)", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"/usr/bin/xterm", false},
        {"-e", false},
        {"--help", false},
        {"-https://a.example", false},
        {"https://", false},
        {"", false},
        {"https://a.example/\nsecond", false},
        {"https://a.example/\x7f", false},
    };
    for (const auto& [target, ok] : cases) EXPECT_EQ(LinkOpener::acceptable(target), ok) << target;
}

TEST(LinkOpener, RunsTheOpenerWithoutAShellInTheBackground) {
    test::TempDir dir;
    const fs::path script = dir / "opener.sh";
    const fs::path release = dir / "release";
    const fs::path out = dir / "args";
    // The script writes its argument count and first argument to a .tmp file and then renames it,
    // so wait_for() cannot see a half-written result.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "while [ ! -e '" << release.string() << "' ]; do sleep 0.01; done\n"
                          << "printf '%s\\n' \"$#\" \"$1\" > '" << out.string() << ".tmp'\n"
                          << "mv '" << out.string() << ".tmp' '" << out.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    const LinkOpener opener(script.string());
    // A shell would split this at the blank and semicolon and run the touch; the script must
    // instead get it as one unchanged argument.
    const std::string target = "https://a.example/x y;touch '" + (dir / "pwned").string() + "'&$(id)";
    // The opener waits for `release`: open() returning first shows that the window does not wait.
    ASSERT_TRUE(opener.open(target));
    EXPECT_FALSE(fs::exists(out));
    std::ofstream(release) << "go";
    ASSERT_TRUE(wait_for(out));
    EXPECT_EQ(slurp(out), "1\n" + target + "\n");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(LinkOpener, RefusedTargetsStartNothing) {
    test::TempDir dir;
    const fs::path script = dir / "opener.sh";
    const fs::path out = dir / "ran";
    std::ofstream(script) << "#!/bin/sh\ntouch '" << out.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    const LinkOpener opener(script.string());
    EXPECT_FALSE(opener.open("--version"));
    EXPECT_FALSE(opener.open("file:///etc/passwd"));
    ASSERT_TRUE(opener.open("mailto:a@b.example"));
    ASSERT_TRUE(wait_for(out));
}

}  // namespace
}  // namespace zelvane

/*
 * Runs LocalBackendConfig against real directories and checks the environment lookups its paths
 * depend on. The scan test lays out files under a temporary root, calls populate, then compares
 * the file lists, byte totals and enable flag with a table of expected outcomes. Setup order
 * matters throughout: files must exist before populate, and variables must be set before the call
 * that reads them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config_struct.hpp"
#include "config/env_vars.hpp"
#include "config/local_backend_config.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Creates the parent directories first, because opening an ofstream does not create them; the
// temporary stream closes at the end of its statement, so the full size is on disk before populate
// measures it.
void touch(const fs::path& p, std::size_t bytes = 10) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(bytes, 'x');
}

bool listed(const std::vector<std::string>& files, const std::string& name) {
    for (const auto& f : files) {
        if (fs::path(f).filename() == name) return true;
    }
    return false;
}

TEST(LocalBackend, ScansTheFileKindsAndMeasuresFreeSpace) {
    test::TempDir dir;
    LocalBackendConfig b("t", dir.str(), true);
    b.create_directories();
    const std::string id = "0123456789abcdef0123456789abcdef";
    struct Case {
        fs::path path;
        const std::vector<std::string>* list;
        bool expected;
    };
    const Case cases[] = {
        {b.download_path() / "blc00_guppi_58000_00000_X_0001.0000.raw.partial", &b.download_files, true},
        {b.download_path() / "blc00_guppi_58000_00000_X_0001.0000.raw", &b.download_files, true},
        {b.download_path() / "guppi_x.raw", &b.download_files, false},
        {b.download_path() / "blc1_guppi_x.raw.tmp", &b.download_files, false},
        {b.prep_path() / "fragmented" / (id + "-12.zds"), &b.prep_files, true},
        {b.prep_path() / "fragmented" / (id + ".chk"), &b.prep_files, true},
        {b.prep_path() / (id + ".zdc"), &b.prep_files, true},
        {b.prep_path() / "0123456789ABCDEF0123456789ABCDEF.zdc", &b.prep_files, false},
        {b.public_path() / (id + ".zdm"), &b.public_files, true},
        {b.public_path() / (id + "-0.zds"), &b.public_files, true},
        {b.public_path() / (id + ".chk"), &b.public_files, false},
        {b.data_path() / id / "01234567-89ab-cdef-0123-456789abcdef.zdt", &b.tag_files, true},
        {b.data_path() / id / "notes.txt", &b.tag_files, false},
    };
    for (const auto& c : cases) touch(c.path);
    b.populate();
    for (const auto& c : cases) {
        EXPECT_EQ(listed(*c.list, c.path.filename().string()), c.expected) << c.path;
    }
    EXPECT_TRUE(b.enable);
    EXPECT_GT(b.free_bytes, 0u);
    EXPECT_EQ(b.used_bytes, b.download_bytes + b.public_bytes + b.prep_bytes + b.tag_bytes);
    // Two of the four download files have accepted names and touch writes 10 bytes to each, giving
    // 20; the rejected ones must not be counted.
    EXPECT_EQ(b.download_bytes, 20u);

    // A backend whose directory does not exist ends disabled with nothing found.
    LocalBackendConfig missing("m", (dir / "nope").string(), true);
    missing.populate();
    EXPECT_FALSE(missing.enable);
    EXPECT_EQ(missing.free_bytes, 0u);
    EXPECT_TRUE(missing.download_files.empty());
}

TEST(LocalBackend, EnvironmentReferences) {
    setenv("ZEL_A", "/base", 1);
    setenv("ZEL_B", "${ZEL_A}/b", 1);
    // A variable that refers to itself can never be fully expanded, so the resolver must report it
    // instead of looping.
    setenv("ZEL_SELF", "${ZEL_SELF}x", 1);
    std::string out;
    // The return value is the error text, empty on success, and the expansion goes to out. ZEL_B
    // holds the literal ${ZEL_A}/b, so expansion repeats: ${ZEL_B}/c, then ${ZEL_A}/b/c, then
    // /base/b/c.
    EXPECT_EQ(resolve_env_vars("${ZEL_B}/c", out), "");
    EXPECT_EQ(out, "/base/b/c");
    EXPECT_EQ(resolve_env_vars("plain", out), "");
    EXPECT_EQ(out, "plain");
    EXPECT_EQ(resolve_env_vars("${ZEL_SELF}", out),
              "\n* Unable to resolve ${ZEL_SELF}. ZEL_SELF not found in environment variables.");
    LocalBackendConfig b("x", "${ZEL_UNSET_REF}/d", true);
    EXPECT_TRUE(b.data_path().empty()) << "never a directory named after the reference";
    b.populate();
    EXPECT_FALSE(b.enable);
    for (const char* v : {"ZEL_A", "ZEL_B", "ZEL_SELF"}) unsetenv(v);
}

TEST(LocalBackend, ShareDirectoryFromTheEnvironment) {
    const char* share = std::getenv("ZELVANE_SHARE");
    // Copied because later setenv calls may invalidate the pointer from getenv.
    const std::string saved = share != nullptr ? share : "";
    setenv("ZELVANE_SHARE", "/some/share", 1);
    EXPECT_EQ(default_share_path(), "/some/share");
    // Unset so that the lookup falls back to the path under HOME; ZELVANE_SHARE wins while it is
    // set.
    unsetenv("ZELVANE_SHARE");
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(default_share_path(), "/home/someone/.local/share/zelvane");
    if (!saved.empty()) setenv("ZELVANE_SHARE", saved.c_str(), 1);
}

}  // namespace
}  // namespace zelvane

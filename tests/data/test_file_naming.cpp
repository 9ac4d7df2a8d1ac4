/*
 * Checks how paths of collection files are put together and which names are refused before they
 * reach the file system. The path functions only build text, while their _create_dirs twins also
 * make the parent directories but not the file itself. Both kinds throw std::invalid_argument for
 * a malformed basename.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "data/file_naming.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

// A well-formed basename: exactly 32 lowercase hex digits.
const std::string B = "0123456789abcdef0123456789abcdef";

TEST(FileNaming, PathsOfCollectionFiles) {
    EXPECT_EQ(zds_path("/data/prep", B, 12, true), "/data/prep/fragmented/" + B + "-12.zds");
    EXPECT_EQ(zds_path("/data/prep", B, 12, false), "/data/prep/" + B + "-12.zds");
    EXPECT_EQ(zds_path("/d", B, 0, false), "/d/" + B + "-0.zds");
    // A trailing slash on the directory does not lead to a double slash.
    EXPECT_EQ(zdm_path("/data/prep/", B, false), "/data/prep/" + B + ".zdm");
    EXPECT_EQ(zdm_path("/d", B, true), "/d/fragmented/" + B + ".zdm");
    EXPECT_EQ(iqm_path("/d", B, false), "/d/" + B + ".iqm");
    EXPECT_EQ(iqs_path("/d", B, 10, true), "/d/fragmented/" + B + "-10.iqs");
    EXPECT_EQ(zdc_path("/d", B), "/d/" + B + ".zdc");
    EXPECT_EQ(chk_path("/d", B), "/d/" + B + ".chk");
    EXPECT_EQ(uuid_path("/d", B), "/d/" + B + ".uuid");
    EXPECT_EQ(zdt_path("/d", "tags", "t-1"), "/d/tags/t-1.zdt");
}

TEST(FileNaming, HostileNamesAreRefused) {
    // The explicit length 3 keeps the embedded NUL; without it the string would end after "a" and
    // be a valid name.
    const std::string hostile[] = {"", ".", "..", "/etc", "a/b", "a\\b", std::string("a\0b", 3), "../x"};
    for (const auto& name : hostile) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_plain_name(name));
        EXPECT_THROW(join_plain_name("/d", name, "raw file name"), std::invalid_argument);
        EXPECT_THROW(zdt_path("/d", name, "t"), std::invalid_argument);
        EXPECT_THROW(zdt_path("/d", "tags", name), std::invalid_argument);
        EXPECT_THROW(zdc_path("/d", name), std::invalid_argument);
    }
    // One digit short, one too long, capitals, a letter outside hex, and the right length made of
    // dots.
    for (const std::string& bad :
         {B.substr(1), B + "0", std::string(32, 'A'), std::string(31, 'a') + "g", std::string(32, '.')}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(is_collection_basename(bad));
        EXPECT_THROW(zds_path("/d", bad, 0, true), std::invalid_argument);
        EXPECT_THROW(zdm_path_create_dirs("/d", bad, false), std::invalid_argument);
    }
    try {
        join_plain_name("/d", std::string("a\nb/c", 5), "raw file name");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        // The newline is written as \x0a, so a strange name cannot break the message into two
        // lines.
        EXPECT_STREQ(e.what(), "Invalid raw file name \"a\\x0ab/c\": contains '/'");
    }
    // Names are otherwise kept exactly as they are.
    EXPECT_EQ(join_plain_name("/d", " odd name..raw ", "raw file name"), "/d/ odd name..raw ");
    EXPECT_TRUE(is_collection_basename(B));
}

TEST(FileNaming, CreatingTwinsMakeOnlyParents) {
    test::TempDir dir;
    const auto root = dir.str();
    const std::string p = zds_path_create_dirs(root, B, 3, true);
    EXPECT_EQ(p, root + "/fragmented/" + B + "-3.zds");
    EXPECT_TRUE(std::filesystem::is_directory(root + "/fragmented"));
    EXPECT_FALSE(std::filesystem::exists(p));
    const std::string deep = zdt_path_create_dirs(root + "/a/b", "c", "x");
    EXPECT_TRUE(std::filesystem::is_directory(root + "/a/b/c"));
    EXPECT_FALSE(std::filesystem::exists(deep));
    // A parent that is a regular file: nothing is created, the later open fails.
    std::ofstream(root + "/plain") << "x";
    // The call itself does not throw here; the problem appears only when the returned path is
    // opened.
    const std::string under_file = zdc_path_create_dirs(root + "/plain", B);
    EXPECT_FALSE(std::ofstream(under_file).good());

    const std::string empty = root + "/empty";
    // The braces matter: with parentheses this would declare a stream variable called empty
    // instead of creating the file.
    std::ofstream{empty};
    EXPECT_TRUE(read_file_bytes(empty).empty());
    std::ofstream(empty) << "abc";
    EXPECT_EQ(read_file_bytes(empty), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    // A missing file throws, which keeps it apart from an empty one, whose result is an empty
    // vector.
    EXPECT_THROW(read_file_bytes(root + "/missing"), std::runtime_error);
}

}  // namespace
}  // namespace zelvane

/*
 * Compares the BLAKE3 and MD5 helpers with the b3sum and md5sum commands, with known digests and
 * with each other. The same bytes go through the file, memory and stream forms, which must agree.
 * Further tests fix how byte limits, progress values, read failures and hex texts of the wrong
 * length behave.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "data/hashing.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

// First word of the output of `tool path`.
std::string run_tool(const std::string& tool, const std::string& path) {
    // The path is put in single quotes for the shell, so it must not contain one itself.
    const std::string cmd = fmt::format("{} '{}'", tool, path);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    if (!pipe) return "";
    std::array<char, 256> buf{};
    std::string out;
    while (std::fgets(buf.data(), buf.size(), pipe.get()) != nullptr) out += buf.data();
    // If there is no space, find() returns npos and min() keeps the whole text.
    out.resize(std::min(out.size(), out.find(' ')));
    return out;
}

void write_pattern(const std::string& path, std::size_t size, std::size_t seed) {
    std::string bytes(size, '\0');
    // The bytes depend on their position, so a block read twice or left out changes the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) >> 3);
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Hashing, FilesMatchTheCommandLineTools) {
    test::TempDir dir;
    constexpr std::size_t mib = 1 << 20;
    // Empty, a single byte, and sizes at or close to whole MiB, where reading in blocks would go
    // wrong first.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, mib - 1, mib, mib + 1, mib + 5, 2 * mib, 3 * mib + 7}) {
        SCOPED_TRACE(size);
        const std::string path = (dir / fmt::format("f{}", size)).string();
        write_pattern(path, size, size);
        EXPECT_EQ(blake3_file_hex(path), run_tool("b3sum", path));
        EXPECT_EQ(md5_file_hex(path), run_tool("md5sum", path));
        // The memory forms agree with the file forms.
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(blake3_hex(bytes.data(), bytes.size()), blake3_file_hex(path));
        EXPECT_EQ(md5_hex(bytes.data(), bytes.size()), md5_file_hex(path));
        Blake3Stream stream;
        // Splits the input unevenly; with one byte the first update gets 0 bytes and the second
        // gets 1.
        stream.update(bytes.data(), bytes.size() / 3);
        stream.update(bytes.data() + bytes.size() / 3, bytes.size() - bytes.size() / 3);
        EXPECT_EQ(stream.hex(), blake3_file_hex(path));
    }
}

TEST(Hashing, LimitsProgressAndFailures) {
    test::TempDir dir;
    const std::string four = (dir / "four").string();
    std::ofstream(four, std::ios::binary) << "abcd";
    EXPECT_EQ(md5_file_hex(four, nullptr, 10), md5_string_hex("abcd"));
    EXPECT_EQ(blake3_file_hex(four, nullptr, 10), blake3_string_hex("abcd"));
    EXPECT_EQ(md5_file_hex(four, nullptr, 3), md5_string_hex("abc"));
    EXPECT_EQ(blake3_file_hex(four, nullptr, 3), blake3_string_hex("abc"));
    // A limit of 0 means no limit, not an empty input.
    EXPECT_EQ(blake3_file_hex(four, nullptr, 0), blake3_string_hex("abcd"));

    // -1 is a marker that the functions do not produce here, so an untouched value can be
    // recognised.
    double progress = -1;
    EXPECT_EQ(blake3_file_hex(four, &progress), blake3_string_hex("abcd"));
    EXPECT_EQ(progress, 100.0);
    progress = -1;
    md5_file_hex(four, &progress);
    EXPECT_EQ(progress, 100.0);

    const std::string empty = (dir / "empty").string();
    std::ofstream{empty};
    progress = -1;
    EXPECT_EQ(blake3_file_hex(empty, &progress), blake3_hex(nullptr, 0));
    // Nothing is reported for an empty file: progress stays at the marker and does not jump to
    // 100.
    EXPECT_EQ(progress, -1);

    progress = -1;
    EXPECT_EQ(md5_file_hex((dir / "missing").string(), &progress), "");
    EXPECT_EQ(blake3_file_hex((dir / "missing").string(), &progress), "");
    EXPECT_EQ(progress, -1);

    // A read that fails is a failure, not the digest of the bytes read so far.
    EXPECT_EQ(blake3_file_hex("/proc/self/mem"), "");
    EXPECT_EQ(md5_file_hex("/proc/self/mem"), "");
}

TEST(Hashing, KnownDigestsAndHexTexts) {
    EXPECT_EQ(blake3_hex(nullptr, 0), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_EQ(md5_hex(nullptr, 0), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_string_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");

    Digest32 d{};
    d[1] = 0x0f;
    d[2] = 0xa0;
    // Leading zeros are kept: bytes 00, 0f, a0 give "000fa0".
    EXPECT_EQ(digest32_to_hex(d).substr(0, 6), "000fa0");
    Digest32 back{};
    hex_to_digest32(digest32_to_hex(d), back);
    EXPECT_FALSE(hashes_differ(d, back));
    Digest32 kept{};
    kept[0] = 7;
    // A text of the wrong length leaves the output untouched, whereas hex_to_digest16() below
    // returns a default digest.
    hex_to_digest32(std::string(63, 'a'), kept);
    EXPECT_EQ(kept[0], 7);
    for (const std::size_t n : {31u, 33u}) EXPECT_EQ(hex_to_digest16(std::string(n, 'f')), Digest16{});
    EXPECT_EQ(digest16_to_hex(hex_to_digest16("900150983cd24fb0d6963f7d28e17f72")), "900150983cd24fb0d6963f7d28e17f72");

    Md5Stream md5;
    ASSERT_TRUE(md5.open());
    md5.update("ab", 2);
    Digest16 so_far{};
    // Reading the digest does not end the stream: adding "c" afterwards gives the digest of "abc".
    md5.digestSoFar(so_far);
    EXPECT_EQ(digest16_to_hex(so_far), md5_string_hex("ab"));
    md5.update("c", 1);
    md5.digestSoFar(so_far);
    EXPECT_EQ(digest16_to_hex(so_far), md5_string_hex("abc"));
}

}  // namespace
}  // namespace zelvane

/*
 * Saves and loads sets of 88-byte index records and checks file sizes, hashes, error texts and
 * which entries survive. The entry() helper makes a record whose hash bytes follow from its key,
 * and write_records() puts such records on disk without a set in between, so duplicates and odd
 * tails can reach the loaders. The file loaders throw on a wrong hash or a duplicate key, whereas
 * the in-memory form returns null. A save to a full disk must return false and leave the caller's
 * hash text alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/logger_registry.hpp"
#include "data/index_files.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_tmpfs.hpp"

namespace zelvane {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("Engine", ""); }

ZelMetadatumPtr entry(std::int64_t ti, std::int64_t fi, std::uint64_t start) {
    std::uint8_t hash[32];
    // The sum is cut to its low eight bits, so negative or large indices still give a fixed
    // pattern. With ti 1 and fi 1 the bytes run 8, 9, 10 and so on.
    for (int i = 0; i < 32; ++i) hash[i] = static_cast<std::uint8_t>(ti * 7 + fi + i);
    return std::make_shared<ZelMetadatum>(ti, fi, 0, 0, start, 100, 0, hash);
}

// Records go out in list order with no sorting or key check, and the tail follows the last one.
// The stream closes on return, so a caller can load the file at once.
void write_records(const std::string& path, const std::vector<ZelMetadatumPtr>& entries, const std::string& tail = "") {
    std::ofstream out(path, std::ios::binary);
    for (const auto& e : entries) {
        std::uint8_t b[88];
        e->toRecord().to_bytes(b);
        out.write(reinterpret_cast<const char*>(b), 88);
    }
    out << tail;
}

TEST(IndexFiles, SaveLoadAndHash) {
    test::TempDir dir;
    const auto path = (dir / "a.zdm").string();
    auto set = std::make_shared<ZelMetadatumSet>();
    // ti runs from -100 to 99 and fi from 0 to 99, which gives 200 x 100 distinct keys. A repeated
    // key would be dropped by the set and the size check below would no longer hold.
    for (int i = 0; i < 20000; ++i) set->insert(entry(i % 200 - 100, i / 200, static_cast<std::uint64_t>(i) * 100));
    std::string hash;
    ASSERT_TRUE(saveZDM(path, set, logger(), &hash));
    EXPECT_EQ(std::filesystem::file_size(path), 88u * 20000);
    EXPECT_EQ(hash, blake3_file_hex(path));
    const auto back = loadZDM(path, false, logger(), 0, hash);
    ASSERT_EQ(back->size(), set->size());
    auto it = back->begin();
    for (const auto& e : *set) {
        EXPECT_EQ((*it)->toString(), e->toString());
        EXPECT_EQ((*it)->hash, e->hash);
        ++it;
    }
    // Without a hash pointer no hash is made; the file is the same.
    ASSERT_TRUE(saveZDM(path, set, logger()));
    EXPECT_EQ(blake3_file_hex(path), hash);

    // A hash in upper case never matches; the wrong hash is named.
    std::string upper = hash;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(test::error_text([&] { loadZDM(path, false, logger(), 0, upper); }),
              "Hash mismatch for " + path + " during loadZDM. " + hash + " vs " + upper);

    // IQ form.
    auto iq = std::make_shared<IQMetadatumSet>();
    for (int i = 0; i < 50; ++i) iq->insert(std::make_shared<IQMetadatum>(i, -i, i % 3, 7, i * 10u, 10u, 1u, nullptr));
    const auto iq_path = (dir / "a.iqm").string();
    std::string iq_hash;
    ASSERT_TRUE(saveIQM(iq_path, iq, logger(), &iq_hash));
    EXPECT_EQ(loadIQM(iq_path, false, logger(), 0, iq_hash)->size(), 50u);
    EXPECT_EQ(loadFragmentedIQM(iq_path, logger(), iq_hash)->size(), 50u);
}

TEST(IndexFiles, LimitsTailsAndDuplicates) {
    test::TempDir dir;
    const auto path = (dir / "a.zdm").string();
    write_records(path, {});
    EXPECT_TRUE(loadZDM(path, false, logger(), 0, blake3_hex(nullptr, 0))->empty());

    // The file is 88 + 12 = 100 bytes. The one whole record is loaded and the 12 bytes after it
    // are ignored.
    write_records(path, {entry(1, 1, 0)}, std::string(12, 'x'));
    EXPECT_EQ(loadZDM(path, false, logger(), 0, "")->size(), 1u);

    write_records(path, {entry(1, 1, 0), entry(2, 1, 1), entry(3, 1, 2), entry(4, 1, 3), entry(5, 1, 4)});
    struct Case {
        std::int64_t limit;
        std::size_t n;
    };
    // A byte limit is rounded up to whole records: 100 / 88 is a little over 1, so 2 are read, and
    // a limit of 1 still reads 1. Zero and negative limits mean no limit.
    for (const Case c : {Case{176, 2}, Case{100, 2}, Case{0, 5}, Case{-1, 5}, Case{88, 1}, Case{1, 1}}) {
        EXPECT_EQ(loadZDM(path, false, logger(), c.limit, "")->size(), c.n) << c.limit;
    }
    // The hash still covers the whole file under a limit.
    EXPECT_EQ(loadZDM(path, false, logger(), 100, blake3_file_hex(path))->size(), 2u);

    const auto first = entry(1, 1, 0);
    const auto second = entry(1, 1, 500);
    // Both records have the same key and differ in startBytes, so the value 0 or 500 tells which
    // one was kept. With the flag true the first in the file wins; with false the load throws and
    // names the later record before the earlier one.
    write_records(path, {first, second});
    const auto kept = loadZDM(path, true, logger(), 0, "");
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept->begin())->startBytes, 0u);
    EXPECT_EQ(test::error_text([&] { loadZDM(path, false, logger(), 0, ""); }),
              "Duplicate metadatum in " + path + ": " + second->toString() + " vs " + first->toString());
    // The fragmented loader accepts equal keys and keeps them in file order.
    const auto all = loadFragmentedZDM(path, logger(), "");
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all->begin())->startBytes, 0u);
    EXPECT_EQ((*std::next(all->begin()))->startBytes, 500u);
    EXPECT_EQ(test::error_text([&] { loadFragmentedZDM(path, logger(), "00"); }),
              "hash mismatch for " + path + " during loadFragmentedZDM. " + blake3_file_hex(path) + " vs 00");

    const auto missing = (dir / "missing.zdm").string();
    EXPECT_EQ(test::error_text([&] { loadZDM(missing, false, logger(), 0, ""); }), "Unable to open " + missing);
    // The hash is compared before a failed open is reported. Nothing was computed for the missing
    // file, which is why two spaces stand before "vs".
    EXPECT_EQ(test::error_text([&] { loadZDM(missing, false, logger(), 0, "ab"); }),
              "Hash mismatch for " + missing + " during loadZDM.  vs ab");
}

TEST(IndexFiles, MemoryForms) {
    std::vector<std::uint8_t> bytes(88 * 2);
    entry(1, 2, 0)->toRecord().to_bytes(bytes.data());
    entry(1, 3, 0)->toRecord().to_bytes(bytes.data() + 88);
    EXPECT_EQ(loadZDM(bytes, false, logger(), 0, blake3_hex(bytes.data(), bytes.size()))->size(), 2u);
    EXPECT_EQ(loadZDM(bytes, false, logger(), 0, "00"), nullptr);
    // Overwrites the second record with the key of the first, turning valid bytes into a
    // duplicate.
    entry(1, 2, 9)->toRecord().to_bytes(bytes.data() + 88);
    EXPECT_EQ(loadZDM(bytes, false, logger(), 0, ""), nullptr);
    EXPECT_EQ(loadZDM(bytes, true, logger(), 0, "")->size(), 1u);
}

TEST(IndexFiles, AFullDiskIsAFailedSave) {
    // The callback's return value names the step that failed: 1 for a save that claimed success, 2
    // for a changed hash, 3 for a small save that did not fit afterwards.
    const int rc = test::run_in_tiny_tmpfs(64 * 1024, [](const std::filesystem::path& dir) {
        auto set = std::make_shared<ZelMetadatumSet>();
        for (int i = 0; i < 5000; ++i) set->insert(entry(i, 0, 0));  // 440 000 bytes
        std::string hash = "untouched";
        const bool ok = saveZDM((dir / "a.zdm").string(), set, logger(), &hash);
        if (ok) return 1;
        if (hash != "untouched") return 2;
        // The partial file is removed to free the 64 KiB before the 88-byte save is tried.
        std::filesystem::remove(dir / "a.zdm");
        auto small = std::make_shared<ZelMetadatumSet>();
        small->insert(entry(1, 1, 0));
        if (!saveZDM((dir / "small.zdm").string(), small, logger(), &hash)) return 3;
        return 0;
    });
    if (rc == -1) GTEST_SKIP() << "no private tmpfs on this machine";
    EXPECT_EQ(rc, 0);
    // The same on /dev/full, where every write fails at once.
    auto set = std::make_shared<ZelMetadatumSet>();
    set->insert(entry(1, 1, 0));
    EXPECT_FALSE(saveZDM("/dev/full", set, logger()));
}

}  // namespace
}  // namespace zelvane

// Stage ONE plans its passes from the memory budget, so another budget (or thread count) may write
// the level-0 fragments in another order; the merged collection that stage TWO makes of them must
// be the same, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/stage_progress.hpp"
#include "data/zdc_metadata.hpp"
#include "level_0/tiler0.hpp"
#include "level_n/tile0_merger.hpp"
#include "support/guppi_writer.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// 8 channels of 1 MHz from 1496 MHz (a tile edge), nfft 64, tiles 32 bins wide (two a channel)
// and 16 rows high.
constexpr double kRate = 1e6;
constexpr std::int64_t kNfft = 64;
constexpr int kW = 32;
constexpr int kH = 16;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct Merged {
    std::uint64_t tilesPerPass = 0;
    std::uint64_t decodes = 0;                 // channels decoded, over all passes
    std::map<std::string, std::string> files;  // the merged index and data files, by name
};

// Stages ONE and TWO over the raw files in `raw`, in a prep directory of their own.
Merged one_and_two(const std::string& raw, const fs::path& prep, float budgetGB, const char* threads) {
    if (threads != nullptr) {
        setenv("ZELVANE_THREADS", threads, 1);
    } else {
        unsetenv("ZELVANE_THREADS");
    }
    auto record = std::make_shared<ZDCMetadata>(IQFileList{{"blc_guppi_budgets.raw", md5_string_hex("b")}}, false,
                                                false, false, 0, kW * kRate / kNfft, kH * 32 / kRate, kNfft, kNfft / 2,
                                                TileSize{kW, kH});
    record->description = "budgets";
    record->status = "RUNNING";
    for (int i = 0; i < 32; ++i) record->encryption_key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 16; ++i) record->encryption_iv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 3);
    Merged m;
    bool dry = false, spare = true;
    {
        Tiler0 one(raw, prep.string(), record, dry, spare, budgetGB);
        m.tilesPerPass = one.getTilesPerPass();
        StageProgress p;
        one.process(&p);
        EXPECT_TRUE(p.complete.load());
        for (const auto& [first, count] : one.decodedChannels()) m.decodes += count;
    }
    {
        Tile0Merger two(prep.string(), prep.string(), record);
        StageProgress p;
        two.process(p);
    }
    unsetenv("ZELVANE_THREADS");
    for (const auto& e : fs::directory_iterator(prep)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && (e.path().extension() == ".zdm" || e.path().extension() == ".zds")) {
            m.files[name] = slurp(e.path());
        }
    }
    return m;
}

TEST(StageOneTwoBudgets, TheMergedCollectionIsTheSameForEveryPassPlanAndThreadCount) {
    test::TempDir dir;
    const std::string raw = (dir.path() / "raw").string();
    fs::create_directories(raw);
    test::GuppiFileSpec spec;
    spec.channels = 8;
    spec.samples_per_block = 1024;
    spec.blocks = 12;
    const auto tone = test::tone_source(spec, 5, 5 * kRate / kNfft, 40.0);
    const auto noise = test::noise_source(4.0, 7);
    test::write_guppi_file((fs::path(raw) / "blc_guppi_budgets.raw").string(), spec,
                           [&](std::int64_t ch, int pol, std::int64_t n) {
                               return tone(ch, pol, n) + noise(ch, pol, n);
                           });

    // The budget of the whole band in one pass, of about one whole channel a pass, and of one
    // tile a pass (every channel cut by the pass edges), on all threads and on one.
    struct Case {
        const char* name;
        float gb;
        const char* threads;
    };
    const Merged whole = one_and_two(raw, dir.path() / "whole", 8.0f, nullptr);
    ASSERT_FALSE(whole.files.empty());
    EXPECT_EQ(whole.decodes, 8u);
    std::map<std::uint64_t, bool> widths{{whole.tilesPerPass, true}};
    for (const Case c : {Case{"tiny, all threads", 0.001f, nullptr}, Case{"tiny, one thread", 0.001f, "1"},
                         Case{"whole, one thread", 8.0f, "1"}}) {
        SCOPED_TRACE(c.name);
        const Merged m = one_and_two(raw, dir.path() / c.name, c.gb, c.threads);
        widths[m.tilesPerPass] = true;
        EXPECT_EQ(m.files.size(), whole.files.size());
        for (const auto& [name, bytes] : whole.files) {
            const auto found = m.files.find(name);
            ASSERT_NE(found, m.files.end()) << name;
            EXPECT_TRUE(found->second == bytes) << name << " differs";
        }
    }
    EXPECT_GE(widths.size(), 2u) << "the budgets planned different passes";
}

}  // namespace
}  // namespace zelvane

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "config/config.hpp"
#include "data/utilities.hpp"
#include "level_0/guppi_reader.hpp"
#include "level_0/tiler0_budget.hpp"
#include "support/guppi_writer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace zelvane;

namespace {

struct BudgetCase {
    int method;
    float limit;
    float avail;
    float expected;
};

}  // namespace

TEST(Tiler0Budget, MethodsTable) {
    const BudgetCase cases[] = {
        {0, 50.0f, 10.0f, 0.5f * 10.0f}, {0, 90.0f, 10.0f, 0.8f * 10.0f},  // capped at 80 %
        {1, 50.0f, 10.0f, 0.5f * 10.0f}, {1, 10.0f, 10.0f, 0.8f * 10.0f},  // 90 % free asked, capped
        {2, 4.0f, 10.0f, 4.0f},          {2, 9.5f, 10.0f, 0.8f * 10.0f},  {2, 40.0f, 10.0f, 0.8f * 10.0f},
        {3, 4.0f, 10.0f, 6.0f},          {3, 3.0f, 10.0f, 7.0f},          {3, 1.0f, 10.0f, 0.8f * 10.0f},
    };
    for (const auto& c : cases) {
        const auto b = budget_from_config(c.method, c.limit, c.avail);
        EXPECT_FLOAT_EQ(b.budget_gb, c.expected) << "method " << c.method << " limit " << c.limit;
    }
    EXPECT_FLOAT_EQ(budget_from_config(1, 30.0f, 10.0f).shown_value, 70.0f);
    EXPECT_TRUE(budget_from_config(0, 30.0f, 10.0f).percent);
    EXPECT_FALSE(budget_from_config(3, 3.0f, 10.0f).percent);
}

TEST(Tiler0Budget, Refusals) {
    auto message = [](int method, float limit, float avail) {
        try {
            (void)budget_from_config(method, limit, avail);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(message(4, 50.0f, 10.0f), "Invalid memory limit method");
    EXPECT_EQ(message(-1, 50.0f, 10.0f), "Invalid memory limit method");
    EXPECT_EQ(message(3, 20.0f, 10.0f), "Not enough memory available");
    for (int m = 0; m <= 3; ++m) EXPECT_EQ(message(m, 50.0f, 0.0f), "Not enough memory available");
}

TEST(Tiler0Budget, TilesPerPass) {
    struct Case {
        float gb;
        bool iq;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {8.0f, false, 1525}, {8.0f, true, 346}, {0.001f, false, 1},
        {0.001f, true, 1},   {1e-9f, true, 1},  {0.0f, true, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tiles_per_pass_for(c.gb, 1024, 1024, c.iq), c.expected) << c.gb << " " << c.iq;
    }
    // Small tiles of a test job: 0.00004 GB / (16 * 16 * 22) = 7.1 -> 7.
    EXPECT_EQ(tiles_per_pass_for(0.00004f, 16, 16, true), 7u);
    EXPECT_EQ(tiles_per_pass_for(8.0f, 0, 1024, false), 1u);
}

namespace {

// A recording of 64 channels of 2.9296875 MHz in blocks of 128 MiB (8-bit samples), nfft 2^19,
// tiles of 1024 x 1024 pixels of one bin and one FFT row each, 15 threads.
StageOneSizes large_job(bool iq) {
    StageOneSizes s;
    s.tileHeight = 1024;
    s.tileWidth = 1024;
    s.enableIQ = iq;
    s.nfft = 524288;
    s.batchRows = 10;
    s.tilesPerChannel = 512;
    s.batchPixelRows = 10;
    s.channelCount = 64;
    s.blockBytesPerChannel = 2 << 20;
    s.samplesPerChannel = 524288;
    s.threads = 15;
    return s;
}

}  // namespace

// Every buffer of the stage, by what it grows with (bytes). A buffer left out of the count changes
// its share.
TEST(Tiler0Budget, StageMemoryCountsEveryBuffer) {
    const double px = 1024.0 * 1024.0;
    const double band = 15.0 * 1024.0;  // the 10 rows of a batch and the warp's margin
    const double n = 524288.0;
    const double rows = 10.0;
    for (const bool iq : {false, true}) {
        SCOPED_TRACE(iq);
        const StageOneMemory m = stage_one_memory(large_job(iq));
        const double iqTile = iq ? px * 17 + band * 17 + 5 * px * 17 : 0.0;
        // Spectrogram tile and its warp scratch (and the IQ tile, its scratch, the checkpoint's copies).
        EXPECT_DOUBLE_EQ(m.perTile, px * 5 + band * 5 + iqTile);
        // Raw share, decoded and split samples; frames, window, transform buffers; batch rows;
        // checkpoint copies of the redraw batch and the frames; the channel's partial IQ tile.
        const double raw = 2.0 * 1024 * 1024;
        const double samples = 524288.0 * 2 * 8 * 2;
        EXPECT_DOUBLE_EQ(m.perChannel, raw + samples + 80 * n + 33 * rows * n + 5 * (4 * rows * n + 16 * n) + iqTile);
        // Warp maps, encoding, and the share of rows transformed beside others or waiting for one
        // another (half a channel row's frames, outputs, power rows and plans a thread).
        EXPECT_DOUBLE_EQ(m.perThread, band * 6 + px * 9 + (iq ? px * 56 : 0.0) + 36 * n);
        EXPECT_DOUBLE_EQ(m.readAheadPerChannel, 0.0);
        EXPECT_DOUBLE_EQ(m.fixed, kStageOneFixedBytes);
        EXPECT_EQ(m.threads, 15u);
    }
    // On 7 threads the rows of one channel wait in runs of 7: a whole channel row a thread.
    StageOneSizes seven = large_job(false);
    seven.threads = 7;
    EXPECT_DOUBLE_EQ(stage_one_memory(seven).perThread, band * 6 + px * 9 + 72 * n);
    // A block read ahead holds its raw and decoded share of every decoded channel.
    StageOneSizes ahead = large_job(false);
    ahead.readAheadBlocks = 1;
    EXPECT_DOUBLE_EQ(stage_one_memory(ahead).readAheadPerChannel, 2.0 * 1024 * 1024 + 524288.0 * 2 * 8);
    // A batch that reaches over more than half a tile is warped over the whole tile.
    StageOneSizes tall = large_job(false);
    tall.batchPixelRows = 600;
    EXPECT_DOUBLE_EQ(stage_one_memory(tall).perTile, px * 10);
}

TEST(Tiler0Budget, PassWidthWithinTheBudget) {
    struct Case {
        double gb;
        bool iq;
        unsigned threads;
    };
    for (const Case c :
         {Case{8, false, 15}, Case{8, true, 15}, Case{1.5, false, 15}, Case{32, false, 64}, Case{64, true, 4}}) {
        SCOPED_TRACE(testing::Message() << c.gb << " GB, iq " << c.iq << ", " << c.threads << " threads");
        StageOneSizes s = large_job(c.iq);
        s.threads = c.threads;
        const StageOneMemory m = stage_one_memory(s);
        const std::uint64_t tiles = tiles_per_pass_within(c.gb * 1e9, m);
        EXPECT_LE(m.bytesFor(tiles), c.gb * 1e9);
        EXPECT_GT(m.bytesFor(tiles + 1), c.gb * 1e9);
        // Fewer tiles than a count of the tiles alone gives.
        EXPECT_LT(tiles, tiles_per_pass_for(static_cast<float>(c.gb), 1024, 1024, c.iq));
    }
    // 8 GB without IQ output: 1525 tiles by the tiles alone; everything counted, 1106.
    EXPECT_EQ(tiles_per_pass_within(8e9, stage_one_memory(large_job(false))), 1106u);
    // A pass decodes the channels it spans and the one touching each edge, never more than all.
    const StageOneMemory m = stage_one_memory(large_job(false));
    EXPECT_DOUBLE_EQ(m.channelsFor(1), 2.0);
    EXPECT_DOUBLE_EQ(m.channelsFor(1023), 3.0);
    EXPECT_DOUBLE_EQ(m.channelsFor(1024), 4.0);
    EXPECT_DOUBLE_EQ(m.channelsFor(1u << 30), 64.0);
    // Too small a budget still gives one tile.
    EXPECT_EQ(tiles_per_pass_within(1e6, m), 1u);
    EXPECT_EQ(tiles_per_pass_within(0, m), 1u);
}

TEST(Tiler0Budget, PassesOfWholeChannels) {
    struct Case {
        std::uint64_t tiles;
        double perChannel;
        bool onTile;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {1198, 512, true, 1024},  // two channels of 512 tiles
        {1024, 512, true, 1024},  // already whole
        {511, 512, true, 511},    // less than a channel: kept
        {5, 2, true, 4},
        {1303, 512, false, 1303},   // the band starts inside a tile: no edge meets a channel edge
        {1303, 512.5, true, 1303},  // channels of no whole number of tiles
        {1303, 0.5, true, 1303},
        {7, 1, true, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(align_to_channels(c.tiles, c.perChannel, c.onTile), c.expected)
            << c.tiles << " " << c.perChannel << " " << c.onTile;
    }
}

TEST(Tiler0Budget, ConfiguredBudgetFollowsTheConfigurationAndSaysSo) {
    test::TempDir dir;
    setenv("ZELVANE_SHARE", dir.str().c_str(), 1);
    Config::create_instance();
    auto cfg = Config::get_config_struct();
    const auto logger = test::logger_for_tests();
    const float avail = static_cast<float>(get_available_memory_gb());
    struct Case {
        MemoryLimitMethod method;
        float limit;
        float expected;
        float tolerance;  // the memory available moves while other tests run
        std::string line;
    };
    const Case cases[] = {
        {MemoryLimitMethod::gb_used, 0.25f, 0.25f, 0.0f, "Using 0.25 GB of available memory: 0.25 GB"},
        {MemoryLimitMethod::percent_used, 1.0f, 0.01f * avail, 0.003f * avail, "Using 1% of available memory: "},
    };
    for (const auto& c : cases) {
        cfg->server.engine.memory_limit_method = c.method;
        cfg->server.engine.memory_limit = c.limit;
        test::LogCapture log(logger->name(), spdlog::level::info);
        EXPECT_NEAR(configured_budget_gb(*logger), c.expected, c.tolerance);
        EXPECT_TRUE(log.contains("Available memory: ")) << log.text();
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    Config::reset_instance();
    unsetenv("ZELVANE_SHARE");
}

TEST(Tiler0Budget, TheBlockReadAheadIsWithinItsCount) {
    test::TempDir dir;
    const std::string path = (dir / "a.raw").string();
    test::GuppiFileSpec spec;
    spec.channels = 6;
    spec.samples_per_block = 300;
    spec.blocks = 3;
    test::write_guppi_file(path, spec, test::noise_source(4.0));
    GuppiReader reader(path, false, false);
    reader.set_read_ahead(true);
    ASSERT_TRUE(reader.advance_block(true, 1, 4));
    ASSERT_TRUE(reader.advance_block(true, 1, 4));  // the block read ahead, and the next one started
    reader.set_read_ahead(false);
    // Four channels of 300 samples, two polarisations of complex float.
    EXPECT_EQ(reader.read_ahead_bytes(), 4u * 300u * 2u * 8u);
    StageOneSizes sizes;
    sizes.blockBytesPerChannel = 300 * 2 * 2;  // 8-bit I and Q of two polarisations
    sizes.samplesPerChannel = 300;
    sizes.readAheadBlocks = 1;
    EXPECT_LE(static_cast<double>(reader.read_ahead_bytes()), 4 * stage_one_memory(sizes).readAheadPerChannel);
}

// At the job's defaults (4 GB, nfft 2^19, 64 channels of 512 tiles) a pass of one whole channel
// fits, but counted with a cut channel at each edge it would not: the stage must plan passes of
// whole channels from what they hold, or every channel is transformed in two passes.
TEST(Tiler0Budget, PassesOfWholeChannelsCountTheirOwnChannels) {
    struct Case {
        double gb;
        unsigned threads;
        std::uint64_t tiles;  // planned, on channel edges
    };
    for (const Case c : {Case{4, 15, 512}, Case{4, 7, 512}, Case{8, 15, 1024}, Case{2, 15, 0}}) {
        SCOPED_TRACE(testing::Message() << c.gb << " GB, " << c.threads << " threads");
        StageOneSizes s = large_job(false);
        s.threads = c.threads;
        s.bandStartsOnTile = true;
        const StageOneMemory m = stage_one_memory(s);
        const std::uint64_t tiles = tiles_per_pass_within(c.gb * 1e9, m);
        EXPECT_LE(m.bytesFor(tiles), c.gb * 1e9);
        StageOneMemory cut = m;
        cut.wholeChannels = false;
        const std::uint64_t cutTiles = tiles_per_pass_within(c.gb * 1e9, cut);
        if (c.tiles == 0) {
            // Not even one channel fits: passes inside a channel, counted with the cut channels.
            EXPECT_LT(tiles, 512u);
            EXPECT_EQ(tiles, cutTiles);
            continue;
        }
        EXPECT_EQ(tiles, c.tiles);
        EXPECT_DOUBLE_EQ(m.channelsFor(tiles), static_cast<double>(tiles / 512));
        // One more whole channel does not fit.
        EXPECT_GT(m.bytesFor(tiles + 512), c.gb * 1e9);
        // Counted with a cut channel at each edge, the pass would cut a channel: narrower than
        // one channel, or wider than its whole channels.
        EXPECT_NE(cutTiles % 512, 0u);
        if (c.tiles == 512) {
            EXPECT_LT(cutTiles, tiles);
        }
        EXPECT_EQ(align_to_channels(tiles, 512, true), tiles);
    }
    // A width that is no multiple of the channel is still counted with its cut channels.
    StageOneSizes s = large_job(false);
    s.bandStartsOnTile = true;
    const StageOneMemory m = stage_one_memory(s);
    EXPECT_DOUBLE_EQ(m.channelsFor(511), 2.0);
    EXPECT_DOUBLE_EQ(m.channelsFor(513), 3.0);
    EXPECT_DOUBLE_EQ(m.channelsFor(1u << 30), 64.0);
    // Channels of no whole number of tiles, or a band off the tile edges: no such passes.
    s.tilesPerChannel = 512.5;
    EXPECT_FALSE(stage_one_memory(s).wholeChannels);
    s.tilesPerChannel = 512;
    s.bandStartsOnTile = false;
    EXPECT_FALSE(stage_one_memory(s).wholeChannels);
}

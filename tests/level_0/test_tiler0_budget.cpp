#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "level_0/guppi_reader.hpp"
#include "level_0/tiler0_budget.hpp"
#include "support/guppi_writer.hpp"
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
        {0, 50.0f, 10.0f, 0.5f * 10.0f},
        {0, 90.0f, 10.0f, 0.8f * 10.0f},  // capped at 80 %
        {1, 50.0f, 10.0f, 0.5f * 10.0f},
        {1, 10.0f, 10.0f, 0.8f * 10.0f},  // 90 % free asked, capped
        {2, 4.0f, 10.0f, 4.0f},
        {2, 9.5f, 10.0f, 0.8f * 10.0f},
        {3, 4.0f, 10.0f, 6.0f},
        {3, 1.0f, 10.0f, 0.8f * 10.0f},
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
        {8.0f, false, 1525}, {8.0f, true, 346}, {0.001f, false, 1}, {0.001f, true, 1}, {0.0f, true, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tiles_per_pass_for(c.gb, 1024, 1024, c.iq), c.expected) << c.gb << " " << c.iq;
    }
    // Small tiles of a test job: 0.00004 GB / (16 * 16 * 22) = 7.1 -> 7.
    EXPECT_EQ(tiles_per_pass_for(0.00004f, 16, 16, true), 7u);
    EXPECT_EQ(tiles_per_pass_for(8.0f, 0, 1024, false), 1u);
}

TEST(Tiler0Budget, ReadAheadQueueBytesAreTheBlockTheReaderHoldsAhead) {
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
    EXPECT_EQ(reader.read_ahead_bytes(), read_ahead_queue_bytes(4, 300));
    EXPECT_EQ(read_ahead_queue_bytes(64, 8192), 64u * 8192u * 16u);
}

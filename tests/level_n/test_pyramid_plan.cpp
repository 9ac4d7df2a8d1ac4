#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "data/zdc_metadata.hpp"
#include "level_n/tiler_n.hpp"
#include "support/merged_collection.hpp"
#include "support/temp_dir.hpp"
#include "tiler_n_budget_fixture.hpp"

namespace zelvane {
namespace {

constexpr int kW = 8;
constexpr int kH = 8;
// Budget in GB for a given tile count per pile of the collection in the directory.
float budget_for(double tiles, const std::string& directory) {
    return test::tiler_n_budget_gb(tiles, directory, kW, kH);
}

struct Planned {
    test::TempDir dir;
    std::shared_ptr<ZDCMetadata> record = test::collection_record(kW, kH);
    std::unique_ptr<TilerN> tiler;
    Planned(std::vector<test::Level0Tile> tiles, double pile = 1e6) {
        test::write_merged_collection(dir.str(), record, std::move(tiles));
        tiler = std::make_unique<TilerN>(record, dir.str(), budget_for(pile, dir.str()));
    }
};

ZelMetadatumPtr key(std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz) {
    return std::make_shared<ZelMetadatum>(ti, fi, tz, fz);
}

TEST(PyramidPlan, ZoomLimitsFollowTheLevel0Range) {
    Planned p(test::noise_tiles(1, 1, kW, kH));
    struct Case {
        std::int64_t a, b, zoom;
    };
    for (const Case c : {Case{0, 0, 0}, Case{0, 2, 0}, Case{0, 4, 1}, Case{0, 8, 2}, Case{0, 2048, 10}, Case{5, 6, 0},
                         Case{3, 12, 2}}) {
        EXPECT_EQ(p.tiler->maxZoom(c.a, c.b), c.zoom) << c.a << ".." << c.b;
    }
}

TEST(PyramidPlan, ParentsExistWhereAChildHasContent) {
    // Level-0 tiles ti 0 to 4 at fi 0: one time level; the last parent has one child only.
    Planned five(test::noise_tiles(5, 1, kW, kH));
    EXPECT_EQ(five.tiler->getTimeZoomLimit(), 1);
    EXPECT_EQ(five.tiler->getFreqZoomLimit(), 0);
    const auto toGenerate = five.tiler->computeToGenerate(five.tiler->getTileSet());
    ZelMetadatumSet expected{key(0, 0, 1, 0), key(1, 0, 1, 0), key(2, 0, 1, 0)};
    ASSERT_EQ(toGenerate->size(), expected.size());
    for (const auto& k : expected) EXPECT_EQ(toGenerate->count(k), 1u) << k->keyString();

    // A gap: ti 2 and 3 missing under a 9 x 5 grid leave no parent (1, fi, 1, 0), and no (1, *, 2, 0)
    // parent loses its other child.
    Planned gap(test::noise_tiles(9, 5, kW, kH, [](std::int64_t ti, std::int64_t) { return ti != 2 && ti != 3; }));
    const auto g = gap.tiler->computeToGenerate(gap.tiler->getTileSet());
    EXPECT_EQ(g->count(key(1, 0, 1, 0)), 0u);
    EXPECT_EQ(g->count(key(0, 0, 1, 0)), 1u);
    EXPECT_EQ(g->count(key(0, 0, 2, 0)), 1u);
    EXPECT_EQ(g->count(key(0, 0, 0, 1)), 1u);
    EXPECT_EQ(g->count(key(2, 0, 0, 1)), 0u);
    for (const auto& t : *g) EXPECT_FALSE(t->tz == 0 && t->fz == 0);
}

TEST(PyramidPlan, WindowsShrinkToTheBudgetWithTiesLoweringFrequency) {
    Planned p(test::noise_tiles(3, 1, kW, kH), 100);
    EXPECT_EQ(p.tiler->getMaxTilesPerChunk(), 100u);
    // Remaining from (0, 1) up to (10, 3): the shrinking passes through 225 (a tie), then 105.
    auto remaining = std::make_shared<ZelMetadatumSet>(
        ZelMetadatumSet{key(0, 0, 0, 1), key(0, 0, 10, 3), key(0, 0, 4, 2)});
    ZoomBounds b;
    EXPECT_EQ(p.tiler->chooseZoomBounds(b, remaining), 49u);
    EXPECT_EQ(b, (ZoomBounds{0, 2, 0, 2}));
    // A budget between the two stops at the tie's step, which lowered frequency, not time.
    Planned tie(test::noise_tiles(3, 1, kW, kH), 150);
    EXPECT_EQ(tie.tiler->chooseZoomBounds(b, remaining), 105u);
    EXPECT_EQ(b, (ZoomBounds{0, 3, 0, 2}));
    // A lowest remaining level (3, 0) starts the window one time level lower.
    remaining = std::make_shared<ZelMetadatumSet>(ZelMetadatumSet{key(0, 0, 3, 0), key(0, 0, 5, 0)});
    p.tiler->chooseZoomBounds(b, remaining);
    EXPECT_EQ(b.tzMin, 2);
    EXPECT_EQ(b.fzMin, 0);
    EXPECT_EQ(b.tzMax, 5);
    EXPECT_EQ(b.toString(), "tz=[2, 5] fz=[0, 0]");
    // The top tiles are the remaining tiles of the top level, in order.
    const auto tops = p.tiler->findTopTiles(b, remaining);
    ASSERT_EQ(tops->size(), 1u);
    EXPECT_EQ((*tops->begin())->tz, 5);
}

TEST(PyramidPlan, PilesNeverGoBelowNineTiles) {
    // A budget of two tiles would leave a window one level high in time only, under which a
    // pyramid with frequency levels can never finish.
    Planned p(test::noise_tiles(3, 1, kW, kH), 2);
    EXPECT_EQ(p.tiler->getMaxTilesPerChunk(), 9u);
    auto remaining = std::make_shared<ZelMetadatumSet>(ZelMetadatumSet{key(0, 0, 0, 1), key(0, 0, 6, 3)});
    ZoomBounds b;
    EXPECT_EQ(p.tiler->chooseZoomBounds(b, remaining), 9u);
    EXPECT_EQ(b, (ZoomBounds{0, 1, 0, 1}));
}

TEST(PyramidPlan, ConstructionRefusesAMissingDirectoryAndAFile) {
    test::TempDir dir;
    const auto record = test::collection_record(kW, kH);
    EXPECT_THROW(TilerN(record, (dir / "absent").string(), 1.0f), std::runtime_error);
    std::ofstream((dir / "file").string()) << "x";
    EXPECT_THROW(TilerN(record, (dir / "file").string(), 1.0f), std::runtime_error);
}

}  // namespace
}  // namespace zelvane

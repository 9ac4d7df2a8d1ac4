#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <cmath>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>

#include <opencv2/imgproc.hpp>

#include "data/collection_files.hpp"
#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/index_files.hpp"
#include "data/stage_progress.hpp"
#include "data/zdc_metadata.hpp"
#include "tile_store/tile_chunk.hpp"
#include "level_n/tiler_n.hpp"
#include "support/log_capture.hpp"
#include "support/merged_collection.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_tmpfs.hpp"
#include "tiler_n_budget_fixture.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

constexpr int kW = 8;
constexpr int kH = 8;
// Budget in GB for a given tile count per pile of the collection in the directory.
float budget_for(double tiles, const std::string& directory) {
    return test::tiler_n_budget_gb(tiles, directory, kW, kH);
}

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Collection {
    test::TempDir dir;
    std::shared_ptr<ZDCMetadata> record;
    std::string path() const { return dir.str(); }
    fs::path index() const { return zdm_path(dir.str(), record->basename, false); }

    explicit Collection(const std::vector<test::Level0Tile>& tiles, int width = kW, int height = kH)
        : record(test::collection_record(width, height)) {
        test::write_merged_collection(dir.str(), record, tiles);
    }
    // The record as a resumed job has it: read back from the collection details.
    std::shared_ptr<ZDCMetadata> stored() const {
        const auto c = load_collection_details(zdc_path(dir.str(), record->basename), test::logger_for_tests(),
                                               record->encryption_key.data(), record->encryption_iv.data());
        return c ? c->metadata : record;
    }
    // Index and data fragments, by file name.
    std::map<std::string, std::vector<std::uint8_t>> files() const {
        std::map<std::string, std::vector<std::uint8_t>> out;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const auto ext = e.path().extension();
            if (ext == ".zdm" || ext == ".zds") out[e.path().filename().string()] = file_bytes(e.path());
        }
        return out;
    }
    // Every record of the index in file order.
    std::vector<ZelMetadatumRecord> records() const {
        const auto bytes = file_bytes(index());
        std::vector<ZelMetadatumRecord> out;
        for (std::size_t at = 0; at + metadatum_record_size <= bytes.size(); at += metadatum_record_size) {
            out.push_back(ZelMetadatumRecord::from_bytes(bytes.data() + at));
        }
        return out;
    }
    DecodedTileChunk decode(const ZelMetadatumRecord& r) const {
        const auto bytes = read_chunk(zds_path(dir.str(), record->basename, r.file, false), r.startBytes, r.sizeBytes,
                                      r.hash);
        return decode_tile_chunk(bytes.data(), bytes.size());
    }
};

struct RunResult {
    std::uint64_t written = 0;
    std::uint64_t checkpoints = 0;
    double value = 0;
};

RunResult run(const Collection& c, const std::shared_ptr<ZDCMetadata>& record, double pile,
              std::uint64_t stopAfterPiles = 0, std::uint64_t stopAfterTiles = 0) {
    TilerN tiler(record, c.path(), budget_for(pile, c.path()));
    tiler.stopAfterCheckpoints(stopAfterPiles);
    tiler.stopAfterTiles(stopAfterTiles);
    StageProgress progress;
    tiler.process(progress);
    return {tiler.getTilesWritten(), progress.checkpoints.load(), progress.value.load()};
}

std::size_t to_generate_count(const Collection& c, double pile) {
    TilerN tiler(c.record, c.path(), budget_for(pile, c.path()));
    return tiler.computeToGenerate(tiler.getTileSet())->size();
}

double db_of(const DecodedTileChunk& d, const cv::Mat& img, int r, int col) {
    return (img.at<std::uint8_t>(r, col) - d.offset) / d.scale;
}

TEST(TilerN, ParentsAverageAndPeakTheirChildrenAndMissingHalvesTakeTheFloor) {
    // ti 0 and 1 hold dB ranges [10, 40] and [20, 60]; ti 4 has no sibling and lies below 0 dB.
    auto tiles = test::noise_tiles(5, 1, kW, kH, {}, [](test::Level0Tile& t) {
        if (t.ti == 0) {
            t.db.setTo(25.0f);
            t.db.at<float>(0, 0) = 10.0f;
            t.db.at<float>(0, 1) = 40.0f;
        } else if (t.ti == 1) {
            t.db.at<float>(0, 0) = 20.0f;
            t.db.at<float>(0, 1) = 60.0f;
        } else if (t.ti == 4) {
            t.db -= 45.0f;  // below 0 dB: "no power" must not read as 0 dB
        }
    });
    Collection c(tiles);
    run(c, c.record, 1e6);
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, ZelMetadatumRecord> at;
    for (const auto& r : c.records()) at[{r.ti, r.tz, r.fz}] = r;
    ASSERT_TRUE(at.count({0, 1, 0}) && at.count({2, 1, 0}));

    const auto parent = c.decode(at[{0, 1, 0}]);
    EXPECT_NEAR(parent.scale, 5.1, 1e-3);
    EXPECT_NEAR(parent.offset, -51.0, 1e-2);
    const DecodedTileChunk kids[2] = {c.decode(at[{0, 0, 0}]), c.decode(at[{1, 0, 0}])};
    const double step = 1.0 / parent.scale;
    for (int r = 0; r < kH; ++r) {
        const auto& kid = kids[r / (kH / 2)];
        const int kr = 2 * (r % (kH / 2));
        for (int col = 0; col < kW; ++col) {
            const double a = db_of(kid, kid.mean, kr, col), b = db_of(kid, kid.mean, kr + 1, col);
            const double mean = 10 * std::log10((std::pow(10, a / 10) + std::pow(10, b / 10)) / 2);
            EXPECT_NEAR(db_of(parent, parent.mean, r, col), mean, step) << r << "," << col;
            EXPECT_NEAR(db_of(parent, parent.peak, r, col), std::max(a, b), step) << r << "," << col;
            EXPECT_EQ(parent.mask.at<std::uint8_t>(r, col), 255);
        }
    }
    // Only the first child: the second half has no power (quantised to 0) and no coverage.
    const auto lone = c.decode(at[{2, 1, 0}]);
    for (int r = 0; r < kH; ++r) {
        for (int col = 0; col < kW; ++col) {
            const bool covered = r < kH / 2;
            EXPECT_EQ(lone.mask.at<std::uint8_t>(r, col), covered ? 255 : 0);
            if (!covered) {
                EXPECT_EQ(lone.mean.at<std::uint8_t>(r, col), 0);
                EXPECT_EQ(lone.peak.at<std::uint8_t>(r, col), 0);
            }
        }
    }
}

TEST(TilerN, EveryTileToGenerateIsWrittenExactlyOnce) {
    struct Case {
        const char* name;
        std::int64_t tis, fis;
        double pile;
        int holes;  // every n-th level-0 tile missing (0: none)
    };
    const Case cases[] = {
        {"several passes with frequency levels", 2000, 8, 100, 0},
        {"smallest piles", 37, 5, 9, 0},
        {"sparse", 50, 6, 20, 3},
        {"one pass", 16, 16, 1e6, 0},
        {"no zoom level", 1, 1, 100, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Collection c(test::noise_tiles(k.tis, k.fis, kW, kH, [&](std::int64_t ti, std::int64_t fi) {
            return k.holes == 0 || (ti * 7 + fi * 3) % k.holes != 0;
        }));
        TilerN tiler(c.record, c.path(), budget_for(k.pile, c.path()));
        const auto level0 = tiler.getTileSet()->size();
        const auto toGenerate = tiler.computeToGenerate(tiler.getTileSet());
        StageProgress progress;
        tiler.process(progress);
        EXPECT_EQ(tiler.getTilesWritten(), toGenerate->size());
        EXPECT_DOUBLE_EQ(progress.value.load(), 100.0);
        const auto records = c.records();
        ASSERT_EQ(records.size(), level0 + toGenerate->size());
        ZelMetadatumSet seen;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto& r = records[i];
            const auto m = make_zel_metadatum(r);
            EXPECT_TRUE(seen.insert(m).second) << "twice: " << m->keyString();
            if (i >= level0) {
                EXPECT_EQ(toGenerate->count(m), 1u) << m->keyString();
            }
        }
        EXPECT_EQ(c.record->maxTimeZoom, tiler.getTimeZoomLimit());
        EXPECT_EQ(c.record->maxFreqZoom, tiler.getFreqZoomLimit());
        EXPECT_EQ(c.record->zdmHash, blake3_file_hex(c.index().string()));
        if (records.size() < 2000) {
            for (const auto& r : records) EXPECT_NO_THROW(c.decode(r));
        }
    }
}

TEST(TilerN, TheWorkedPileSequenceResumesAfterTheThirdOfSixTopTiles) {
    // 24 level-0 tiles in time and piles of at most 14: a first pass tz 0 to 2 with six top tiles,
    // then a pass tz 2 to 3 with three.
    const auto tiles = test::noise_tiles(24, 1, kW, kH);
    Collection c(tiles);
    test::LogCapture firstLog("Stage3", spdlog::level::debug);
    const RunResult first = run(c, c.record, 14, 3);
    EXPECT_EQ(first.checkpoints, 3u);
    EXPECT_NE(firstLog.text().find("Using time zoom 0-2 and freq zoom 0-0 to generate up to 7 tiles"),
              std::string::npos);
    EXPECT_NE(firstLog.text().find("Gen pile from top tile 2 of 6"), std::string::npos);
    EXPECT_EQ(firstLog.text().find("Gen pile from top tile 3 of 6"), std::string::npos);

    // The resumed pass keeps the checkpoint's window; the three finished top tiles are no longer
    // remaining, so the pass goes on with the fourth.
    test::LogCapture log("Stage3", spdlog::level::debug);
    const RunResult second = run(c, c.stored(), 14);
    const std::string text = log.text();
    EXPECT_NE(text.find("Loaded checkpoint"), std::string::npos);
    EXPECT_NE(text.find("Next bounds: tz=[0, 2] fz=[0, 0]"), std::string::npos);
    EXPECT_NE(text.find("Lower bound: ti(3) fi(0) tz(2) fz(0)"), std::string::npos);
    EXPECT_NE(text.find("skipped to head of checkpoint"), std::string::npos);
    EXPECT_EQ(text.find("Generating pile from tile: ti(2) fi(0) tz(2) fz(0)"), std::string::npos);
    EXPECT_NE(text.find("Generating pile from tile: ti(3) fi(0) tz(2) fz(0)"), std::string::npos);
    EXPECT_NE(text.find("Using time zoom 2-3 and freq zoom 0-0 to generate up to 3 tiles"), std::string::npos);
    EXPECT_EQ(second.checkpoints, 3u + 3u);
    EXPECT_EQ(first.written + second.written, to_generate_count(c, 14));

    Collection whole(tiles);
    run(whole, whole.record, 14);
    EXPECT_EQ(c.files(), whole.files());
}

TEST(TilerN, StopsAtEveryPileOrInsideOneResumeToTheUninterruptedFiles) {
    const auto tiles = test::noise_tiles(37, 5, kW, kH,
                                         [](std::int64_t ti, std::int64_t fi) { return (ti + 2 * fi) % 5 != 1; });
    Collection whole(tiles);
    run(whole, whole.record, 20);
    const auto expected = whole.files();
    const std::size_t total = to_generate_count(whole, 20);

    struct Case {
        const char* name;
        std::uint64_t piles, tiles;
    };
    for (const Case k :
         {Case{"at every pile", 1, 0}, Case{"inside piles", 0, 7}, Case{"before the first checkpoint", 0, 2}}) {
        SCOPED_TRACE(k.name);
        Collection c(tiles);
        std::uint64_t written = 0;
        int runs = 0;
        for (;; ++runs) {
            ASSERT_LT(runs, 400) << "the stage never finished";
            const RunResult r = run(c, runs == 0 ? c.record : c.stored(), 20, k.piles, k.tiles);
            written += r.written;
            if (r.value == 100.0 && (k.piles == 0 || r.checkpoints == 0)) break;
            if (k.tiles == 2) break;  // one stop before any checkpoint, then a whole run
        }
        if (k.tiles == 2) run(c, c.stored(), 20);
        // Resumed, not restarted: at pile boundaries no tile is made twice.
        if (k.piles == 1) {
            EXPECT_EQ(written, total);
        }
        EXPECT_EQ(c.files(), expected);
        const auto back = loadZDM(c.index().string(), false, nullptr, -1, "");
        for (const auto& r : c.records()) EXPECT_NO_THROW(c.decode(r));
        EXPECT_EQ(back->size(), c.records().size());
    }
}

TEST(TilerN, AToneIsAtItsPlaceOnEveryLevel) {
    // 60 dB over noise of 10 to 30 dB at row 2, column 6 of tile (5, 3): row 42, column 30 overall.
    const std::int64_t R = 5 * kH + 2, C = 3 * kW + 6;
    Collection c(test::noise_tiles(16, 8, kW, kH, {}, [&](test::Level0Tile& t) {
        if (t.ti == 5 && t.fi == 3) t.db.at<float>(2, 6) = 60.0f;
    }));
    run(c, c.record, 30);
    int levels = 0;
    for (const auto& r : c.records()) {
        const std::int64_t row = R >> r.tz, col = C >> r.fz;
        if (row / kH != r.ti || col / kW != r.fi) continue;
        const auto d = c.decode(r);
        for (const cv::Mat* img : {&d.mean, &d.peak}) {
            cv::Point where;
            cv::minMaxLoc(*img, nullptr, nullptr, nullptr, &where);
            EXPECT_EQ(where, cv::Point(static_cast<int>(col % kW), static_cast<int>(row % kH)))
                << "tz " << r.tz << " fz " << r.fz;
        }
        ++levels;
    }
    EXPECT_EQ(levels, (c.record->maxTimeZoom + 1) * (c.record->maxFreqZoom + 1));
    EXPECT_GT(c.record->maxTimeZoom, 1);
    EXPECT_GT(c.record->maxFreqZoom, 0);
}

TEST(TilerN, TilesBuiltSideBySideGiveTheFilesOfOneThread) {
    // Holes give parents with one child (masks of half coverage) and the grid has frequency levels;
    // the stop falls inside a pile, and the run resumed from its checkpoint must agree as well.
    const auto tiles = test::noise_tiles(40, 6, kW, kH,
                                         [](std::int64_t ti, std::int64_t fi) { return (ti * 7 + fi * 3) % 4 != 0; });
    struct Case {
        const char* name;
        std::uint64_t stopAfterTiles;  // 0: no stop
    };
    const Case cases[] = {{"uninterrupted", 0}, {"stopped inside a pile, then resumed", 23}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Collection many(tiles), one(tiles);
        const int threads = cv::getNumThreads();
        if (threads < 2) GTEST_SKIP() << "one core: nothing runs side by side";
        run(many, many.record, 50, 0, k.stopAfterTiles);
        cv::setNumThreads(1);
        run(one, one.record, 50, 0, k.stopAfterTiles);
        cv::setNumThreads(threads);
        EXPECT_EQ(many.files(), one.files()) << "after the first run";
        if (k.stopAfterTiles == 0) continue;
        run(many, many.stored(), 50);
        cv::setNumThreads(1);
        run(one, one.stored(), 50);
        cv::setNumThreads(threads);
        EXPECT_EQ(many.files(), one.files()) << "after the resume";
        Collection whole(tiles);
        run(whole, whole.record, 50);
        EXPECT_EQ(many.files(), whole.files());
    }
}

TEST(TilerN, ImagesWithEqualBytesAreDecodedOnceAndEqualMasksEncodedOnce) {
    // Level-0 chunks carry their mean's bytes as their peak and one mask; parents with one child
    // have masks of their own. Every thread of the stage: two threads meeting a new mask together
    // still encode it once.
    const auto tiles = test::noise_tiles(16, 4, kW, kH,
                                         [](std::int64_t ti, std::int64_t fi) { return ti != 5 || fi != 2; });
    Collection c(tiles);
    TilerN tiler(c.record, c.path(), budget_for(1e6, c.path()));
    StageProgress progress;
    tiler.process(progress);
    EXPECT_EQ(tiler.getImageDecodes(), tiles.size() + 1);
    std::set<std::vector<std::uint8_t>> masks;
    for (const auto& r : c.records()) {
        if (r.tz == 0 && r.fz == 0) continue;
        const auto d = c.decode(r);
        masks.insert(encode_png(d.mask));
    }
    EXPECT_GT(masks.size(), 1u);
    EXPECT_EQ(tiler.getMaskEncodes(), masks.size());
}

// The stage's thread count: the library's pool, and ZELVANE_THREADS for the plain threads that
// stand in for it under the race detector. Given back when it goes.
struct StageThreads {
    int pool = cv::getNumThreads();
    std::string env = std::getenv("ZELVANE_THREADS") != nullptr ? std::getenv("ZELVANE_THREADS") : "";
    void set(int n) const {
        cv::setNumThreads(n);
        setenv("ZELVANE_THREADS", std::to_string(n).c_str(), 1);
    }
    ~StageThreads() {
        cv::setNumThreads(pool);
        if (env.empty()) {
            unsetenv("ZELVANE_THREADS");
        } else {
            setenv("ZELVANE_THREADS", env.c_str(), 1);
        }
    }
};

TEST(TilerN, OneThreadAndAllThreadsWriteTheSameFilesAlsoAfterAStop) {
    const auto tiles = test::noise_tiles(40, 6, kW, kH);
    Collection whole(tiles);
    run(whole, whole.record, 20);
    StageThreads threads;
    const int all = std::max(2, threads.pool);
    struct Case {
        const char* name;
        int first, second;  // threads before and after the stop
    };
    for (const Case k : {Case{"one thread", 1, 1}, Case{"all threads", all, all}, Case{"one, then all", 1, all},
                         Case{"all, then one", all, 1}}) {
        SCOPED_TRACE(k.name);
        Collection c(tiles);
        threads.set(k.first);
        const RunResult stopped = run(c, c.record, 20, 0, 11);  // inside a pile and a batch
        threads.set(k.second);
        const RunResult rest = run(c, c.stored(), 20);
        EXPECT_LT(stopped.value, 100.0) << "the stop came after the end";
        EXPECT_EQ(rest.value, 100.0);
        EXPECT_EQ(c.files(), whole.files());
    }
}

TEST(TilerN, HalvingEachChildEqualsHalvingTheirCanvas) {
    // Parents are made from each child halved on its own; the bytes rest on that being the area
    // average of the two children side by side, at every size the library may treat differently.
    cv::RNG rng(5);
    for (const int side : {8, 256, 1024}) {
        for (const bool time : {true, false}) {
            SCOPED_TRACE(::testing::Message() << side << (time ? " time" : " freq"));
            cv::Mat a(side, side, CV_32F), b(side, side, CV_32F), ma(side, side, CV_8U), mb(side, side, CV_8U);
            rng.fill(a, cv::RNG::UNIFORM, 0.0, 1e6);
            rng.fill(b, cv::RNG::UNIFORM, 0.0, 1e6);
            rng.fill(ma, cv::RNG::UNIFORM, 0, 256);
            rng.fill(mb, cv::RNG::UNIFORM, 0, 256);
            cv::Mat canvas, maskCanvas, whole, wholeMask;
            if (time) {
                cv::vconcat(a, b, canvas);
                cv::vconcat(ma, mb, maskCanvas);
            } else {
                cv::hconcat(a, b, canvas);
                cv::hconcat(ma, mb, maskCanvas);
            }
            cv::resize(canvas, whole, cv::Size(side, side), 0, 0, cv::INTER_AREA);
            cv::resize(maskCanvas, wholeMask, cv::Size(side, side), 0, 0, cv::INTER_AREA);
            const cv::Size half = time ? cv::Size(side, side / 2) : cv::Size(side / 2, side);
            cv::Mat ha, hb, hma, hmb, halves, halvesMask;
            cv::resize(a, ha, half, 0, 0, cv::INTER_AREA);
            cv::resize(b, hb, half, 0, 0, cv::INTER_AREA);
            cv::resize(ma, hma, half, 0, 0, cv::INTER_AREA);
            cv::resize(mb, hmb, half, 0, 0, cv::INTER_AREA);
            if (time) {
                cv::vconcat(ha, hb, halves);
                cv::vconcat(hma, hmb, halvesMask);
            } else {
                cv::hconcat(ha, hb, halves);
                cv::hconcat(hma, hmb, halvesMask);
            }
            EXPECT_EQ(cv::norm(whole, halves, cv::NORM_INF), 0.0);
            EXPECT_EQ(cv::norm(wholeMask, halvesMask, cv::NORM_INF), 0.0);
        }
    }
}

TEST(TilerN, RunsOfEqualRowsWorkedOnceGiveTheFilesOfEveryRowWorked) {
    // Tiles as a short recording leaves them, 64 pixels wide (where runs of equal rows are worked
    // once): the rows past the recording's end empty; in every other tile a gap of empty rows, in
    // the others rows of power that repeat, half of them without coverage. Neighbours then hold
    // different runs, so a parent's runs are not its children's. Three rows of tiles in time, so
    // time levels are made from tiles held as runs too; holes give parents with one child. Small
    // piles make later passes read tiles that earlier passes wrote.
    constexpr int kSide = 64;
    const auto tiles = test::noise_tiles(
        3, 8, kSide, kSide, [](std::int64_t ti, std::int64_t fi) { return (ti * 5 + fi) % 7 != 3; },
        [](test::Level0Tile& t) {
            const auto empty = [&](int from, int to) {
                t.db.rowRange(from, to).setTo(0.0f);
                t.mask.rowRange(from, to).setTo(0);
            };
            if (t.fi % 2 == 0) {
                empty(20, 30);
            } else {
                for (int r = 40; r < 48; ++r) t.db.row(39).copyTo(t.db.row(r));
                t.mask.rowRange(44, 48).setTo(0);
            }
            if (t.ti == 2) empty(9, kSide);
        });
    for (const double pile : {1e6, 12.0}) {
        SCOPED_TRACE(::testing::Message() << "pile of " << pile << " tiles");
        Collection runs(tiles, kSide, kSide), every(tiles, kSide, kSide);
        for (Collection* c : {&runs, &every}) {
            TilerN tiler(c->record, c->path(), test::tiler_n_budget_gb(pile, c->path(), kSide, kSide));
            if (c == &every) tiler.workEveryRow();
            StageProgress progress;
            tiler.process(progress);
            EXPECT_EQ(progress.value.load(), 100.0);
        }
        EXPECT_EQ(runs.files(), every.files());
        EXPECT_GT(runs.records().size(), tiles.size() + 8);
    }
}

TEST(TilerN, ChunksWhoseImagesAreNotTheTileSizeEndTheStage) {
    auto tiles = test::noise_tiles(5, 1, kW, kH);
    tiles[2].db = cv::Mat(kH, kW / 2, CV_32F, cv::Scalar(20));
    tiles[2].mask = cv::Mat(kH, kW / 2, CV_8U, cv::Scalar(255));
    Collection c(tiles);
    TilerN tiler(c.record, c.path(), budget_for(100, c.path()));
    StageProgress progress;
    try {
        tiler.process(progress);
        ADD_FAILURE() << "a chunk of the wrong size was zoomed";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("has 8x4 images but tiles are 8x8"), std::string::npos) << e.what();
    }
}

TEST(TilerN, AFullDiskFailsTheStageAndTheResumeElsewhereCompletesIt) {
    const auto tiles = test::noise_tiles(60, 8, kW, kH);
    Collection whole(tiles);
    const auto bytes_of = [](const std::map<std::string, std::vector<std::uint8_t>>& files) {
        std::size_t n = 0;
        for (const auto& [name, b] : files) n += b.size();
        return n;
    };
    const std::size_t level0 = bytes_of(whole.files());
    run(whole, whole.record, 20);
    // Room for the level-0 tiles and about half of the pyramid.
    const std::size_t room = level0 + (bytes_of(whole.files()) - level0) / 2 + 64 * 1024;
    test::TempDir moved;
    const int rc = test::run_in_tiny_tmpfs(room, [&](const fs::path& dir) {
        auto record = test::collection_record(kW, kH);
        test::write_merged_collection(dir.string(), record, tiles);
        std::string error;
        try {
            TilerN tiler(record, dir.string(), budget_for(20, dir.string()));
            StageProgress progress;
            tiler.process(progress);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        std::cerr << "stage three: " << error << "\n";
        if (error.find("failed to write") == std::string::npos &&
            error.find("Failed to save zdc") == std::string::npos &&
            error.find("Failed to write checkpoint") == std::string::npos) {
            return 1;
        }
        fs::copy(dir, moved.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        return 0;
    });
    if (rc == -1) GTEST_SKIP() << "no private tmpfs on this machine";
    ASSERT_EQ(rc, 0);
    // What the failed run left is a valid start: resumed with room, the stage gives the same files.
    const auto c = load_collection_details(zdc_path(moved.str(), whole.record->basename), test::logger_for_tests(),
                                           whole.record->encryption_key.data(), whole.record->encryption_iv.data());
    ASSERT_TRUE(c) << "no checkpoint was saved before the disk was full";
    TilerN tiler(c->metadata, moved.str(), budget_for(20, moved.str()));
    StageProgress progress;
    tiler.process(progress);
    EXPECT_GT(tiler.getTilesWritten(), 0u);
    EXPECT_LT(tiler.getTilesWritten(), to_generate_count(whole, 20));
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& e : fs::directory_iterator(moved.path())) {
        const auto ext = e.path().extension();
        if (ext == ".zdm" || ext == ".zds") files[e.path().filename().string()] = file_bytes(e.path());
    }
    EXPECT_EQ(files, whole.files());
}

TEST(TilerN, AFailedAppendIsTheLastEvenWhenALaterTileWouldFit) {
    // Tiles are appended while later ones are still being made. When one append fails, the stage
    // fails and nothing after it is appended, though a smaller later chunk would still fit: the
    // files stay the head of the uninterrupted ones, up to the tile that failed.
    // One pile holds the whole pyramid, so that the tile after the failing one is of the same pile.
    const auto tiles = test::noise_tiles(60, 8, kW, kH);
    constexpr double kPile = 2000;
    Collection whole(tiles);
    run(whole, whole.record, kPile);
    const auto wholeFiles = whole.files();
    const auto records = whole.records();
    // A zoom tile in the back half of the data followed by a smaller one in the same fragment: the
    // data file may grow to one byte short of the first one's end.
    std::size_t failing = 0;
    for (std::size_t k = records.size() / 2; k + 1 < records.size() && failing == 0; ++k) {
        const auto &a = records[k], &b = records[k + 1];
        if ((a.tz > 0 || a.fz > 0) && b.file == a.file && b.sizeBytes < a.sizeBytes) failing = k;
    }
    ASSERT_GT(failing, 0u) << "no tile followed by a smaller one";
    const std::uint64_t limit = records[failing].startBytes + records[failing].sizeBytes - 1;
    ASSERT_LT(records.size() * metadatum_record_size, limit) << "the index would reach the limit first";
    const int rc = test::run_in_tiny_tmpfs(64 << 20, [&](const fs::path& dir) {
        auto record = test::collection_record(kW, kH);
        test::write_merged_collection(dir.string(), record, tiles);
        // Writes past the limit fail (with EFBIG rather than the signal).
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit size { limit, limit };
        if (setrlimit(RLIMIT_FSIZE, &size) != 0) return 10;
        std::string error;
        try {
            TilerN tiler(record, dir.string(), budget_for(kPile, dir.string()));
            StageProgress progress;
            tiler.process(progress);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        if (error.find("Failed to write") == std::string::npos) {
            std::cerr << "stage three: " << error << "\n";
            return 1;
        }
        for (const auto& e : fs::directory_iterator(dir)) {
            const auto ext = e.path().extension();
            if (ext != ".zdm" && ext != ".zds") continue;
            const auto left = file_bytes(e.path());
            const auto it = wholeFiles.find(e.path().filename().string());
            if (it == wholeFiles.end() || left.size() > it->second.size() ||
                !std::equal(left.begin(), left.end(), it->second.begin())) {
                std::cerr << e.path() << " is not the head of the uninterrupted file\n";
                return 2;
            }
            if (ext == ".zdm" && left.size() != failing * metadatum_record_size) {
                std::cerr << "the index holds " << left.size() / metadatum_record_size << " records, not " << failing
                          << "\n";
                return 3;
            }
        }
        return 0;
    });
    if (rc == -1) GTEST_SKIP() << "no private tmpfs on this machine";
    EXPECT_EQ(rc, 0);
}

// The collection of the kill test: long enough to be killed in the middle.
std::vector<test::Level0Tile> kill_tiles() { return test::noise_tiles(120, 8, kW, kH); }
constexpr double kKillPile = 40;

TEST(TilerNChild, RunStage) {
    const char* root = std::getenv("ZEL_PYRAMID_CHILD_ROOT");
    if (root == nullptr) GTEST_SKIP() << "only as a child of KilledAtAnyMomentThenResumed";
    TilerN tiler(test::collection_record(kW, kH), root, budget_for(kKillPile, root));
    StageProgress progress;
    tiler.process(progress);
}

TEST(TilerN, KilledAtAnyMomentThenResumed) {
    const auto tiles = kill_tiles();
    Collection whole(tiles);
    run(whole, whole.record, kKillPile);
    const auto expected = whole.files();
    for (const int delayMs : {0, 2, 7, 20}) {
        SCOPED_TRACE(delayMs);
        Collection c(tiles);
        const pid_t pid = test::spawn_self("TilerNChild.RunStage", {"ZEL_PYRAMID_CHILD_ROOT=" + c.path()});
        ASSERT_GT(pid, 0);
        // On a loaded machine the child must not outrun the watcher: it yields to it.
        setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 19);
        // Killed some time after its first checkpoint, wherever it is; watched without sleeping so
        // that the kill of delay 0 comes right after it.
        const auto chk = fs::path(c.path()) / (c.record->basename + ".chk");
        const test::ChildWatch watch = test::watch_for_file(pid, chk);
        ASSERT_TRUE(watch.file_seen) << "the child ended (status " << watch.status << ") before its first checkpoint";
        if (!watch.ended) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const int status = test::kill_and_reap(pid, watch);
        if (delayMs == 0) {
            EXPECT_TRUE(WIFSIGNALED(status)) << "finished before it was killed";
        }
        test::LogCapture log("Stage3", spdlog::level::debug);
        const RunResult resumed = run(c, c.stored(), kKillPile);
        if (delayMs == 0) {
            EXPECT_NE(log.text().find("Loaded checkpoint"), std::string::npos);
            EXPECT_LT(resumed.written, to_generate_count(c, kKillPile));
        }
        EXPECT_EQ(c.files(), expected);
    }
}

}  // namespace
}  // namespace zelvane

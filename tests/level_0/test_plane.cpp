#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "config/logger_registry.hpp"
#include "data/file_naming.hpp"
#include "data/index_files.hpp"
#include "level_0/guppi_to_spectrum.hpp"
#include "level_0/plane.hpp"
#include "level_0/tile0_writer.hpp"
#include "tile_store/tile_chunk.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

const std::string kBase = "00112233445566778899aabbccddeeff";

TEST(Tile0Warp, RowWarpEqualsTheWholeTileWarp) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int trial = 0; trial < 200; ++trial) {
        const int rows = 1 + static_cast<int>(u(gen) * 12);
        const int cols = 1 + static_cast<int>(u(gen) * 300);
        cv::Mat power(rows, cols, CV_32F);
        cv::randu(power, -20.0f, 80.0f);
        cv::Mat coverage(rows, cols, CV_8U, cv::Scalar(255));
        cv::Mat t(2, 3, CV_64F);
        double* m = t.ptr<double>();
        m[0] = 0.05 + u(gen) * 4.0;
        m[1] = 0;
        m[2] = (u(gen) - 0.3) * 300.0;
        m[3] = 0;
        m[4] = trial % 10 == 0 ? 40.0 + u(gen) * 100 : 0.05 + u(gen) * 6.0;
        m[5] = (u(gen) - 0.2) * 256.0;
        for (const bool is_power : {true, false}) {
            const cv::Mat& src = is_power ? power : coverage;
            const int type = is_power ? CV_32F : CV_8U;
            cv::Mat accA(256, 200, type), accB(256, 200, type);
            cv::randu(accA, 0, 200);
            accA.copyTo(accB);
            cv::Mat scratchA, scratchB;
            warp_add_full(src, t, scratchA, accA);
            warp_add_rows(src, t, scratchB, accB);
            ASSERT_EQ(cv::norm(accA, accB, cv::NORM_INF), 0.0) << "trial " << trial;
        }
    }
}

// Two images pixel for pixel: the same bits (the sign of zero too), or NaN in both (which NaN the
// sums give depends on the order the compiled code takes their operands in; none reaches a tile's
// bytes, where a NaN is no value).
bool same_values(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    for (int r = 0; r < a.rows; ++r) {
        for (int c = 0; c < a.cols; ++c) {
            if (a.type() == CV_32F) {
                const float x = a.at<float>(r, c);
                const float y = b.at<float>(r, c);
                if (std::isnan(x) && std::isnan(y)) continue;
                if (std::memcmp(&x, &y, sizeof x) != 0) return false;
            } else if (a.at<std::uint8_t>(r, c) != b.at<std::uint8_t>(r, c)) {
                return false;
            }
        }
    }
    return true;
}

// Column positions on whole source columns (one bin a pixel or every other bin, shifted by whole
// pixels) and rows at any fraction: the sums made in place give the library's warp value for
// value, also for values that are zero of either sign, infinite or NaN, and for taps outside the
// source, in both image types.
TEST(Tile0Warp, WholeColumnWarpEqualsTheLibrarysValueForValue) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const float odd[] = {0.0f,
                         -0.0f,
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN(),
                         1e38f};
    for (int trial = 0; trial < 300; ++trial) {
        const int rows = 1 + static_cast<int>(u(gen) * 12);
        const int cols = 1 + static_cast<int>(u(gen) * 300);
        cv::Mat power(rows, cols, CV_32F);
        cv::randu(power, -20.0f, 80.0f);
        if (trial % 3 == 0) {
            for (int k = 0; k < 1 + rows * cols / 20; ++k) {
                power.at<float>(static_cast<int>(u(gen) * rows),
                                static_cast<int>(u(gen) * cols)) = odd[static_cast<std::size_t>(u(gen) * 6)];
            }
        }
        cv::Mat coverage(rows, cols, CV_8U);
        cv::randu(coverage, 0, 256);
        if (trial % 2 == 0) coverage.setTo(255);
        cv::Mat t(2, 3, CV_64F);
        double* m = t.ptr<double>();
        m[0] = trial % 6 == 1 ? 0.5 : 1.0;  // one column a pixel, or every other column
        m[1] = 0;
        m[2] = std::round((u(gen) - 0.3) * 300.0);  // whole pixels, also past either edge
        m[3] = 0;
        m[4] = trial % 4 == 0 ? 1.0 : 0.05 + u(gen) * 6.0;
        m[5] = trial % 5 == 0 ? std::round((u(gen) - 0.2) * 256.0) : (u(gen) - 0.2) * 256.0;
        for (const bool is_power : {true, false}) {
            const cv::Mat& src = is_power ? power : coverage;
            const int type = is_power ? CV_32F : CV_8U;
            cv::Mat accA(256, 200, type), accB;
            cv::randu(accA, 0, 200);
            accA.copyTo(accB);
            cv::Mat scratchA, scratchB;
            warp_add_full(src, t, scratchA, accA);
            warp_add_rows(src, t, scratchB, accB);
            ASSERT_TRUE(same_values(accA, accB)) << "trial " << trial << (is_power ? " power" : " coverage");
        }
    }
}

// Rows of a batch with one bin of the grid per column and one tile row per batch row: tile pixels
// then hold exactly the batch values.
struct Grid {
    PrecTime gridT{1.0};
    double gridF = 64.0;
    std::uint64_t tileH = 16;
    std::uint64_t tileW = 64;
};

cv::Mat hot_rows(int rows, int cols, int hot_row, int hot_col) {
    cv::Mat power(rows, cols, CV_32F, cv::Scalar(10.0f));
    if (hot_row >= 0) power.at<float>(hot_row, hot_col) = 70.0f;
    return power;
}

TEST(Plane, BatchesLandInTheirTilesAndMoveOnInTime) {
    test::TempDir dir;
    const Grid g;
    auto writer = std::make_shared<Tile0Writer>(dir.str(), 0, kBase, -1.0, 2.0);
    Plane plane(writer, g.gridT, g.tileH, g.tileW, g.gridF);
    EXPECT_EQ(plane.getPowerRange().first, std::numeric_limits<double>::max());
    EXPECT_EQ(plane.getPowerRange().second, std::numeric_limits<double>::lowest());
    plane.setTimeIndex(0);
    const cv::Mat mask(10, 128, CV_8U, cv::Scalar(255));
    const double rowPeriod = 1.0 / 16;

    // Rows 0-9 of time index 0; the hot pixel at row 3, batch column 70 (tile 1, column 6).
    EXPECT_EQ(plane.addRows(hot_rows(10, 128, 3, 70), mask, 10, PrecTime(0.0), rowPeriod, 0.0, 128.0, 0),
              placement::drawn);
    ASSERT_EQ(plane.tiles().size(), 2u);
    const auto& t1 = plane.tiles().at(1);
    EXPECT_EQ(t1->data.at<float>(3, 6), 70.0f);
    EXPECT_EQ(t1->data.at<float>(3, 5), 10.0f);
    EXPECT_EQ(t1->mask.at<std::uint8_t>(9, 0), 255);
    EXPECT_EQ(t1->mask.at<std::uint8_t>(10, 0), 0);
    EXPECT_TRUE(plane.hasUnsavedData());

    // Rows 10-19 reach into the next time index.
    const cv::Mat second = hot_rows(10, 128, 8, 1);  // time row 18: index 1, row 2
    EXPECT_EQ(plane.addRows(second, mask, 10, PrecTime(10.0 / 16), rowPeriod, 0.0, 128.0, 0), placement::next_time);
    plane.saveTiles();
    EXPECT_FALSE(plane.hasUnsavedData());
    const auto [lo, hi] = plane.getPowerRange();
    EXPECT_EQ(lo, 10.0);
    EXPECT_EQ(hi, 70.0);
    plane.recycleTiles();
    EXPECT_EQ(plane.pooledTiles(), 2u);
    plane.setTimeIndex(1);
    EXPECT_EQ(plane.addRows(second, mask, 10, PrecTime(10.0 / 16), rowPeriod, 0.0, 128.0, 0), placement::drawn);
    EXPECT_EQ(plane.pooledTiles(), 0u) << "pooled tiles are reused";
    const auto& n0 = plane.tiles().at(0);
    EXPECT_EQ(n0->ti, 1);
    EXPECT_EQ(n0->data.at<float>(2, 1), 70.0f);
    EXPECT_EQ(n0->data.at<float>(3, 6), 10.0f) << "nothing of the earlier time index leaks";
    EXPECT_EQ(n0->mask.at<std::uint8_t>(4, 0), 0);
    plane.saveTiles();
    plane.recycleTiles();

    // Two tiles at time 0, two at time 1; the first decodes to the quantised batch.
    const auto index = loadZDM(zdm_path(dir.str(), kBase, true), false, test::logger_for_tests(), 0,
                               writer->getZdmHash());
    ASSERT_EQ(index->size(), 4u);
    const auto& rec = *std::next(index->begin());  // (ti 0, fi 1)
    ASSERT_EQ(rec->ti, 0);
    ASSERT_EQ(rec->fi, 1);
    const auto bytes = read_chunk(zds_path(dir.str(), kBase, rec->file, true), rec->startBytes, rec->sizeBytes,
                                  rec->hash.data());
    const auto d = decode_tile_chunk(bytes.data(), bytes.size());
    EXPECT_EQ(d.mean.at<std::uint8_t>(3, 6), 255);
    EXPECT_EQ(d.mean.at<std::uint8_t>(3, 5), 0);
    EXPECT_EQ(d.mask.at<std::uint8_t>(15, 0), 255);
}

TEST(Tile0Placement, RefusalsInTheirOrderAndTheirLogLines) {
    // A tile at time index 4 over 100..200 Hz; a batch over columns [t0, t1] and [lo, lo + span].
    struct Case {
        const char* what;
        double t0, t1, lo, span;
        int code;
        const char* text;  // logged, "" for none
    };
    const Case cases[] = {
        {"inside", 4, 4, 120, 50, placement::drawn, ""},
        {"touching both edges", 3, 4, 50, 50, placement::drawn, ""},
        {"at the upper edge", 4, 5, 200, 10, placement::drawn, ""},
        {"later column", 5, 5, 120, 50, placement::too_late, "spectrum too late"},
        {"below", 4, 4, 10, 50, placement::too_far_left, "spectrum too far left"},
        {"above", 4, 4, 201, 50, placement::too_far_right, "spectrum too far right"},
        {"earlier column", 2, 3, 120, 50, placement::too_early, "spectrum too early"},
        {"late and below: late first", 5, 5, 10, 50, placement::too_late, "spectrum too late"},
        {"early and above: above first", 2, 3, 201, 50, placement::too_far_right, "spectrum too far right"},
    };
    const auto logger = test::logger_for_tests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log(logger->name(), spdlog::level::trace);
        EXPECT_EQ(tile_refusal(c.t0, c.t1, 4, 100, 200, c.lo, c.span, *logger), c.code);
        EXPECT_EQ(log.text().empty(), *c.text == 0) << log.text();
        if (*c.text != 0) {
            EXPECT_TRUE(log.contains(c.text)) << log.text();
        }
    }
}

TEST(Plane, PlacementCodesAndRanges) {
    test::TempDir dir;
    const Grid g;
    auto writer = std::make_shared<Tile0Writer>(dir.str(), 0, kBase, -1.0, 2.0);
    Plane plane(writer, g.gridT, g.tileH, g.tileW, g.gridF);
    plane.setTimeIndex(4);
    const cv::Mat power = hot_rows(10, 128, -1, 0);
    const cv::Mat mask(10, 128, CV_8U, cv::Scalar(255));
    const double rp = 1.0 / 16;
    {
        test::LogCapture log("Stage1Plane", spdlog::level::debug);
        EXPECT_EQ(plane.addRows(power, mask, 10, PrecTime(5, 1e-7), rp, 0.0, 128.0, 0), placement::next_time);
        EXPECT_EQ(plane.addRows(power, mask, 10, PrecTime(5, 0.25), rp, 0.0, 128.0, 0), placement::too_late);
        EXPECT_EQ(plane.addRows(power, mask, 10, PrecTime(2, 0.0), rp, 0.0, 128.0, 0), placement::too_early);
        EXPECT_TRUE(log.contains("Spectrum belongs in next time grid position. Return early"));
        EXPECT_TRUE(log.contains("Spectrum too late"));
        EXPECT_TRUE(log.contains("Spectrum too early"));
        EXPECT_TRUE(plane.tiles().empty());
    }
    // A batch ending exactly at the tile's end reaches into the next index.
    EXPECT_EQ(plane.addRows(power, mask, 10, PrecTime(4, 6.0 / 16), rp, 0.0, 128.0, 0), placement::next_time);
    plane.recycleTiles();

    // An active range skips the other indices; an override widens the visit, each tile still
    // mapping the batch's own span (wholly below tile 3: too far left).
    plane.setActiveFreqRange(1, 3);
    EXPECT_EQ(plane.addRows(power, mask, 10, PrecTime(4, 0.0), rp, 0.0, 128.0, 256.0), placement::too_far_left);
    EXPECT_EQ(plane.tiles().size(), 3u);
    EXPECT_EQ(plane.tiles().begin()->first, 1);

    // A tile that starts inside the batch's last bin, or at its upper edge, is no error.
    plane.recycleTiles();
    plane.setActiveFreqRange(0, 0);
    EXPECT_EQ(plane.addRows(power, mask, 10, PrecTime(4, 0.0), rp, 0.5, 128.0, 0), placement::drawn);
    EXPECT_EQ(plane.addRows(power, mask, 10, PrecTime(4, 0.0), rp, 0.0, 64.0, 64.5), placement::drawn);
    // The batch's last column is drawn into the tile that holds it.
    const auto& t1 = plane.tiles().at(1);
    EXPECT_EQ(t1->mask.at<std::uint8_t>(0, 63), 255);

    plane.recycleTiles();
    plane.saveTiles();  // an empty map writes nothing
    EXPECT_FALSE(plane.hasUnsavedData());
    EXPECT_THROW(Plane(writer, PrecTime(0.0), 16, 64, 64.0), std::runtime_error);
    EXPECT_THROW(Plane(writer, PrecTime(1.0), 16, 64, 0.0), std::runtime_error);
}

TEST(Plane, UncoveredTilesTakeNoPartInThePowerRange) {
    test::TempDir dir;
    const Grid g;
    auto writer = std::make_shared<Tile0Writer>(dir.str(), 0, kBase, -1.0, 2.0);
    Plane plane(writer, g.gridT, g.tileH, g.tileW, g.gridF);
    plane.setTimeIndex(0);
    cv::Mat power = hot_rows(10, 128, 0, 0) + 30.0f;  // 40 .. 100 dB
    cv::Mat mask(10, 128, CV_8U, cv::Scalar(255));
    mask.colRange(64, 128).setTo(100);  // tile 1 never fully covered
    plane.addRows(power, mask, 10, PrecTime(0.0), 1.0 / 16, 0.0, 128.0, 0);
    plane.saveTiles();
    EXPECT_EQ(plane.getPowerRange().first, 40.0);
    EXPECT_EQ(plane.getPowerRange().second, 100.0);
}

TEST(Plane, ToneThroughTheSpectrumStageLandsAtItsRowAndColumn) {
    // Four channels of 1 MHz, nfft 64: bins of 15625 Hz. Tiles 64 bins wide and 16 rows high.
    const std::int64_t nfft = 64;
    const double rate = 1e6;
    const double bin = rate / nfft;
    const double rowPeriod = 0.5 * nfft / rate;
    const double lowHz = 1500e6 - 2e6;
    GuppiToSpectrum g2s(nfft, nfft / 2, 4, 10, true, rowPeriod, lowHz, 4 * rate, test::logger_for_tests());
    auto block = std::make_shared<GuppiBlock>(false);
    block->header.scan_start_unix = 1000;
    block->header.sample_rate = rate;
    block->header.block_start_sample = 0;
    const std::uint64_t samples = 32 * 9 + 64;  // ten rows
    block->shape = {4, samples, 2};
    block->samples.assign(4 * samples * 2, {0, 0});
    const int toneBin = 5;
    for (std::uint64_t s = 0; s < samples; ++s) {
        const double ph = 2 * M_PI * toneBin * static_cast<double>(s) / nfft;
        for (int p = 0; p < 2; ++p) {
            block->samples[(2 * samples + s) * 2 + static_cast<std::uint64_t>(p)] =
                std::complex<float>(static_cast<float>(40 * std::cos(ph)), static_cast<float>(40 * std::sin(ph)));
        }
    }
    g2s.splitPolarizations(block);
    std::int64_t index = 0;
    bool complete = false;
    while (!complete) g2s.computeSpectra(index, complete);

    test::TempDir dir;
    auto writer = std::make_shared<Tile0Writer>(dir.str(), 0, kBase, -1.0, 2.0);
    const double gridF = 64 * bin;
    Plane plane(writer, PrecTime(16 * rowPeriod), 16, 64, gridF);
    const std::int64_t ti = static_cast<std::int64_t>(
        std::trunc((g2s.getStartTime() / PrecTime(16 * rowPeriod)).toDouble()));
    plane.setTimeIndex(ti);
    const int code = plane.addSpectrum(g2s, 10, 0);
    ASSERT_TRUE(code == placement::drawn || code == placement::next_time) << code;
    plane.saveTiles();
    // Channel 2 holds the tone: row column 2 * 64 + 32 + 5 from lowHz.
    const double toneHz = lowHz + (2 * 64 + 32 + toneBin) * bin;
    const auto fi = static_cast<std::int64_t>(std::floor(toneHz / gridF));
    const int col = static_cast<int>(std::llround((toneHz - static_cast<double>(fi) * gridF) / bin));
    const auto t0 = PrecTime(16 * rowPeriod) * ti;
    const int row0 = static_cast<int>(std::llround((g2s.getStartTime() - t0).toDouble() / rowPeriod));
    const auto index_set = loadZDM(zdm_path(dir.str(), kBase, true), false, test::logger_for_tests(), 0, "");
    bool found = false;
    for (const auto& rec : *index_set) {
        if (rec->fi != fi || rec->ti != ti) continue;
        found = true;
        const auto bytes = read_chunk(zds_path(dir.str(), kBase, rec->file, true), rec->startBytes, rec->sizeBytes,
                                      rec->hash.data());
        const auto d = decode_tile_chunk(bytes.data(), bytes.size());
        double max = 0;
        cv::Point at;
        cv::minMaxLoc(d.mean.rowRange(row0, std::min(row0 + 10, 16)), nullptr, &max, nullptr, &at);
        EXPECT_EQ(at.x, col);
        EXPECT_EQ(max, 255);
        EXPECT_EQ(d.mean.at<std::uint8_t>(row0 + 1, col), 255);
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace zelvane

// Raw files to a complete collection without a window: stage ONE (level-0 tiles), stage TWO (the
// merge) and stage THREE (the zoom pyramid), then every tile checked against its record and its
// children.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include <opencv2/imgproc.hpp>

#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/index_files.hpp"
#include "data/stage_progress.hpp"
#include "data/zdc_metadata.hpp"
#include "tile_store/tile_chunk.hpp"
#include "level_0/tiler0.hpp"
#include "level_n/tile0_merger.hpp"
#include "level_n/tiler_n.hpp"
#include "support/guppi_writer.hpp"
#include "support/temp_dir.hpp"
#include "tiler_n_budget_fixture.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// 8 channels of 1 MHz, nfft 64: bins of 15625 Hz, rows every 32 us; tiles 32 bins wide and 16 rows
// high. 16 blocks of 1024 samples: about 32 tiles in time and 16 in frequency.
constexpr double kRate = 1e6;
// One row starts kNfft / 2 = 32 samples after the previous one, which gives the 32 us.
constexpr std::int64_t kNfft = 64;
constexpr int kW = 32;
constexpr int kH = 16;
// The width of a tile is 32 * 15625 = 500000 Hz, so 8 MHz make 16 tiles.
constexpr double kGridHz = kW * kRate / kNfft;
// The 32 here is the step between rows in samples, not the tile width. A tile lasts 16 * 32 = 512
// us, and 16384 samples at 1 MHz fill 32 of them.
constexpr double kGridSec = kH * 32 / kRate;

using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;  // ti, fi, tz, fz

// The finished collection as the tests read it: where it lies, its record and its index by tile
// key.
struct Collection {
    std::string prep;
    std::shared_ptr<ZDCMetadata> record;
    // A second record with the same key would replace the first, which is how the first test
    // notices duplicates.
    std::map<Key, ZelMetadatumPtr> byKey;

    // Reads from the merged fragments, not the fragmented ones of stage ONE, and passes the
    // record's hash along so that the bytes are checked against it.
    DecodedTileChunk decode(const ZelMetadatumPtr& r) const {
        const auto bytes = read_chunk(zds_path(prep, record->basename, r->file, false), r->startBytes, r->sizeBytes,
                                      r->hash.data());
        return decode_tile_chunk(bytes.data(), bytes.size());
    }
};

// dB of a stored pixel, and linear power.
double db(const DecodedTileChunk& d, const cv::Mat& img, int r, int c) {
    // Undoes the 8-bit storage, where pixel = dB * scale + offset. With offset 55 and scale 2, a
    // pixel of 155 is 50 dB.
    return (img.at<std::uint8_t>(r, c) - static_cast<double>(d.offset)) / static_cast<double>(d.scale);
}

// The three stages run once for the whole suite and the tests only read the result, so they can
// run in any order. The members are static because GoogleTest makes a new fixture object for each
// test.
class PyramidEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new test::TempDir;
        const std::string raw = (dir->path() / "raw").string();
        c.prep = (dir->path() / "prep").string();
        fs::create_directories(raw);
        test::GuppiFileSpec spec;
        spec.channels = 8;
        spec.samples_per_block = 1024;
        spec.blocks = 16;
        // Channel 5 holds a tone 5 bins above its centre, over noise.
        const auto tone = test::tone_source(spec, 5, 5 * kRate / kNfft, 40.0);
        const auto noise = test::noise_source(4.0, 3);
        test::write_guppi_file((fs::path(raw) / "blc_guppi_e2e.raw").string(), spec,
                               [&](std::int64_t ch, int pol, std::int64_t n) {
                                   return tone(ch, pol, n) + noise(ch, pol, n);
                               });
        c.record = std::make_shared<ZDCMetadata>(IQFileList{{"blc_guppi_e2e.raw", md5_string_hex("e2e")}}, false, false,
                                                 false, 0, kGridHz, kGridSec, kNfft, kNfft / 2, TileSize{kW, kH});
        c.record->description = "end to end";
        c.record->status = "RUNNING";
        // A fixed key and vector make the run repeatable. They have to be set before stage ONE,
        // since all three stages share this record.
        for (int i = 0; i < 32; ++i)
            c.record->encryption_key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 9);
        for (int i = 0; i < 16; ++i)
            c.record->encryption_iv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 40);
        // 3.5 is the middle of channels 0 to 7, so channel 5 lies 1.5 MHz above the centre. The
        // tone adds 5 bins of 15625 Hz: 1501578125 Hz in all.
        toneHz = 1500e6 + (5 - 3.5) * kRate + 5 * kRate / kNfft;

        bool dry = false, spare = true;
        {
            Tiler0 one(raw, c.prep, c.record, dry, spare, 0.01f);
            StageProgress p;
            one.process(&p);
        }
        {
            // Each stage has its own block, so its object is destroyed before the next stage opens
            // the files it left.
            Tile0Merger two(c.prep, c.prep, c.record);
            StageProgress p;
            two.process(p);
        }
        {
            // A budget of 30 tiles: several passes.
            TilerN three(c.record, c.prep, test::tiler_n_budget_gb(30, c.prep, kW, kH));
            StageProgress p;
            three.process(p);
            completed = p.value.load();
        }
        const auto index = loadZDM(zdm_path(c.prep, c.record->basename, false), false, nullptr, -1, "");
        for (const auto& r : *index) {
            c.byKey[{r->ti, r->fi, r->tz, r->fz}] = r;
        }
    }
    static void TearDownTestSuite() { delete dir; }

    static test::TempDir* dir;
    static Collection c;
    static double toneHz;
    static double completed;
};
test::TempDir* PyramidEndToEnd::dir = nullptr;
Collection PyramidEndToEnd::c;
double PyramidEndToEnd::toneHz = 0;
double PyramidEndToEnd::completed = 0;

TEST_F(PyramidEndToEnd, EveryRecordDecodesAndTheIndexMatchesItsHash) {
    EXPECT_DOUBLE_EQ(completed, 100.0);
    // More than one zoom step on each axis, so the tests below also see parents made from parents.
    EXPECT_GT(c.record->maxTimeZoom, 1);
    EXPECT_GT(c.record->maxFreqZoom, 1);
    EXPECT_EQ(c.record->zdmHash, blake3_file_hex(zdm_path(c.prep, c.record->basename, false)));
    // The number of records in the file against the number of distinct keys.
    const auto records = fs::file_size(zdm_path(c.prep, c.record->basename, false)) / metadatum_record_size;
    EXPECT_EQ(records, c.byKey.size()) << "a tile was written twice";
    std::map<std::pair<std::int64_t, std::int64_t>, int> levels;
    for (const auto& [key, r] : c.byKey) {
        DecodedTileChunk d;
        ASSERT_NO_THROW(d = c.decode(r)) << r->keyString();
        EXPECT_EQ(d.ti, r->ti);
        EXPECT_EQ(d.fz, r->fz);
        EXPECT_EQ(d.mean.rows, kH);
        EXPECT_EQ(d.mean.cols, kW);
        ++levels[{r->tz, r->fz}];
    }
    // The zoom levels form a full grid: with maxima of 3 in time and 2 in frequency there would be
    // 4 * 3 = 12 combinations, each with at least one tile.
    EXPECT_EQ(static_cast<std::int64_t>(levels.size()), (c.record->maxTimeZoom + 1) * (c.record->maxFreqZoom + 1));
}

// Rebuilds each tile above level 0 from its stored children and compares mean, peak and mask. The
// result can only agree within the rounding of the 8-bit storage, so the tolerance is taken from
// the scales of the tiles involved.
TEST_F(PyramidEndToEnd, EveryParentIsItsChildrenReduced) {
    int checked = 0;
    for (const auto& [key, r] : c.byKey) {
        if (r->tz == 0 && r->fz == 0) continue;
        const bool time = r->tz > 0;
        // A tile with tz > 0 is made from two tiles in time at the same fz; only at tz 0 does it
        // come from two tiles in frequency. So (ti 5, fi 3, tz 2, fz 1) has the children ti 10 and
        // 11 at tz 1, and (5, 3, 0, 1) has fi 6 and 7 at fz 0.
        const Key kid[2] = {time ? Key{2 * r->ti, r->fi, r->tz - 1, r->fz} : Key{r->ti, 2 * r->fi, 0, r->fz - 1},
                            time ? Key{2 * r->ti + 1, r->fi, r->tz - 1, r->fz}
                                 : Key{r->ti, 2 * r->fi + 1, 0, r->fz - 1}};
        const auto parent = c.decode(r);
        // The children on one canvas, as dB (absent: no power) and coverage.
        const cv::Size canvas = time ? cv::Size(kW, 2 * kH) : cv::Size(2 * kW, kH);
        cv::Mat power(canvas, CV_64F, cv::Scalar(0)), peak(canvas, CV_64F, cv::Scalar(0)),
            mask(canvas, CV_8U, cv::Scalar(0));
        double childStep = 0;
        for (int k = 0; k < 2; ++k) {
            const auto it = c.byKey.find(kid[k]);
            // An absent child leaves its half of the canvas at zero power and zero coverage.
            if (it == c.byKey.end()) continue;
            const auto d = c.decode(it->second);
            // One step of the 8-bit storage is 1 / scale dB. The coarser child sets the tolerance.
            childStep = std::max(childStep, 1.0 / d.scale);
            for (int y = 0; y < kH; ++y) {
                for (int x = 0; x < kW; ++x) {
                    const int cy = time ? k * kH + y : y, cx = time ? x : k * kW + x;
                    power.at<double>(cy, cx) = std::pow(10.0, db(d, d.mean, y, x) / 10);
                    peak.at<double>(cy, cx) = std::pow(10.0, db(d, d.peak, y, x) / 10);
                    mask.at<std::uint8_t>(cy, cx) = d.mask.at<std::uint8_t>(y, x);
                }
            }
        }
        ASSERT_GT(childStep, 0) << "a parent without children: " << r->keyString();
        cv::Mat expectedMask;
        // Halves one axis by averaging pairs of mask values, so a pixel with only one covered
        // child pixel gets a value in between.
        cv::resize(mask, expectedMask, cv::Size(kW, kH), 0, 0, cv::INTER_AREA);
        EXPECT_EQ(cv::countNonZero(expectedMask != parent.mask), 0) << r->keyString();
        // Children rebuilt from their stored 8 bits are within half a step of what the parent was made
        // from; the parent's own rounding adds half of its step.
        const double tol = 0.5 * childStep + 0.5 / parent.scale + 1e-3;
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                // The two canvas pixels behind one parent pixel. In time, parent row 10 comes from
                // canvas rows 20 and 21, which are rows 4 and 5 of the second child.
                const int ay = time ? 2 * y : y, ax = time ? x : 2 * x;
                const int by = time ? 2 * y + 1 : y, bx = time ? x : 2 * x + 1;
                // The average is taken over linear power, not dB: 10 dB and 20 dB give (10 + 100)
                // / 2 = 55, about 17.4 dB and not 15.
                const double mean = (power.at<double>(ay, ax) + power.at<double>(by, bx)) / 2;
                const double top = std::max(peak.at<double>(ay, ax), peak.at<double>(by, bx));
                // A decoded pixel has a power above 0, so this means that no child covers the
                // place. The parent then stores 0, and the logarithm below is not taken of zero.
                if (mean <= 0) {
                    EXPECT_EQ(parent.mean.at<std::uint8_t>(y, x), 0);
                    continue;
                }
                // The dB values of pixels 0 and 255. Stored values cannot lie outside, so the
                // expected ones are clamped to the same range.
                const double lo = -parent.offset / parent.scale, hi = (255 - parent.offset) / parent.scale;
                const double want = std::clamp(10 * std::log10(mean), lo, hi);
                const double wantPeak = std::clamp(10 * std::log10(top), lo, hi);
                ASSERT_NEAR(db(parent, parent.mean, y, x), want, tol) << r->keyString() << " at " << y << "," << x;
                ASSERT_NEAR(db(parent, parent.peak, y, x), wantPeak, tol) << r->keyString() << " at " << y << "," << x;
            }
        }
        ++checked;
    }
    // Guards against a pyramid so small that the loop proves little.
    EXPECT_GT(checked, 100);
}

// Follows one frequency through all zoom levels: a shift by a single column in any reduction would
// move the brightest pixel.
TEST_F(PyramidEndToEnd, TheToneIsInItsColumnOnEveryLevel) {
    const double pixelHz = kGridHz / kW;
    // 1501578125 / 15625 = 96101, counted from 0 Hz over the whole axis and not within a tile.
    const auto column = static_cast<std::int64_t>(std::floor(toneHz / pixelHz));
    std::map<std::pair<std::int64_t, std::int64_t>, int> seen;
    for (const auto& [key, r] : c.byKey) {
        // Each frequency zoom halves the column number. At fz 0, column 96101 is pixel 5 of tile
        // 3003; at fz 1 it is 48050, pixel 18 of tile 1501.
        const std::int64_t col = column >> r->fz;
        if (col / kW != r->fi) continue;
        const auto d = c.decode(r);
        int rows = 0;
        for (int y = 0; y < kH; ++y) {
            // Rows without full coverage are skipped, as their brightest pixel need not be the
            // tone.
            if (d.mask.at<std::uint8_t>(y, static_cast<int>(col % kW)) < 255) continue;
            cv::Point at;
            cv::minMaxLoc(d.mean.row(y), nullptr, nullptr, nullptr, &at);
            EXPECT_EQ(at.x, col % kW) << r->keyString() << " row " << y;
            ++rows;
        }
        // A level counts only if at least one row was really compared, so the last check fails for
        // a level that was merely skipped.
        if (rows > 0) ++seen[{r->tz, r->fz}];
    }
    EXPECT_EQ(static_cast<std::int64_t>(seen.size()), (c.record->maxTimeZoom + 1) * (c.record->maxFreqZoom + 1));
}

}  // namespace
}  // namespace zelvane

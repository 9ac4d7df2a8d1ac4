/*
 * Drives a Tile0Writer with small synthetic tiles in temporary directories and checks the files it
 * leaves, not just what it returns. A tile passed to writeTile becomes a chunk in a zds fragment
 * and a record in the zdm file; the tests follow records back to their chunks with read_chunk and
 * decode_tile_chunk. The writer's paths, positions, fragment index and running zdm hash form its
 * state, and a checkpoint is a copy of these that is loaded before the first resumed write. Where
 * two ways of writing must agree, files_of compares whole directories byte for byte.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "data/file_naming.hpp"
#include "data/index_files.hpp"
#include "level_0/tile0.hpp"
#include "level_0/tile0_writer.hpp"
#include "support/error_text.hpp"
#include "tile_store/tile_chunk.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_tmpfs.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;
const std::string kBase = "00112233445566778899aabbccddeeff";

// Fills the tile by hand with a ramp from level to level + 51.1 (511 x 0.1 at the last pixel)
// under full coverage, so quantising has a real range to work with. The pixels go straight into
// data, without addSpectrum.
std::shared_ptr<Tile0> make_tile(std::int64_t ti, std::int64_t fi, float level) {
    auto t = std::make_shared<Tile0>(0, 0, PrecTime(1.0), 64.0, 16, 32, test::logger_for_tests());
    t->setIndex(ti, fi);
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 32; ++c) t->data.at<float>(r, c) = level + static_cast<float>(r * 32 + c) * 0.1f;
    }
    t->mask.setTo(255);
    return t;
}

// Binary mode keeps the bytes as they are. A file that can't be opened reads as an empty string,
// not as an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every file in the fragmented directory, by name.
std::map<std::string, std::string> files_of(const std::string& dir) {
    // Keyed by name, so comparing two directories doesn't depend on the order in which they are
    // listed.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(dir) / "fragmented")) {
        out[e.path().filename().string()] = slurp(e.path());
    }
    return out;
}

// Measures a chunk by writing one tile with a fresh writer: the fragment starts at 0, so the zds
// position afterwards is the length. Both indices are nonzero because a zero index is left out of
// a chunk, which could make it shorter than those of the roll-over test.
std::size_t chunk_length() {
    test::TempDir dir;
    Tile0Writer w(dir.str(), 0, kBase, -1.0, 2.0);
    double lo, hi;
    w.writeTile(make_tile(1, 1, 0.0f), lo, hi);
    return static_cast<std::size_t>(w.getZdsPosition());
}

// quantize hands back the range and factors through its reference arguments and leaves the pixels
// in quantizedImage(), which the next call replaces, so the image is checked before quantising
// again.
TEST(Tile0Writer, QuantiserCases) {
    test::TempDir dir;
    Tile0Writer w(dir.str(), 0, kBase, -1.0, 2.0);
    cv::Mat data(4, 4, CV_32F);
    for (int i = 0; i < 16; ++i) data.at<float>(i / 4, i % 4) = -20.0f + static_cast<float>(i);
    cv::Mat mask(4, 4, CV_8U, cv::Scalar(255));
    float scale = 0, offset = 0;
    double lo = 0, hi = 0;

    // The job's fractions: the covered extremes map to 0 and 255.
    EXPECT_TRUE(w.quantize(data, mask, scale, offset, lo, hi));
    EXPECT_EQ(lo, -20.0);
    EXPECT_EQ(hi, -5.0);
    // The covered range of 15 is spread over 255 steps, a scale of 17.
    EXPECT_EQ(scale, static_cast<float>(255.0 / 15.0));
    EXPECT_EQ(w.quantizedImage().at<std::uint8_t>(0, 0), 0);
    EXPECT_EQ(w.quantizedImage().at<std::uint8_t>(3, 3), 255);

    // Uncovered pixels take no part in the range but are converted too (saturating).
    mask.at<std::uint8_t>(3, 3) = 254;
    EXPECT_TRUE(w.quantize(data, mask, scale, offset, lo, hi));
    // The range is now -20 to -6 and the scale 255 / 14, about 18.2. The uncovered -5 would land
    // at 273 and is clamped to 255.
    EXPECT_EQ(hi, -6.0);
    EXPECT_EQ(w.quantizedImage().at<std::uint8_t>(3, 3), 255);

    {
        test::LogCapture log("Stage1Writer", spdlog::level::warn);
        cv::Mat none(4, 4, CV_8U, cv::Scalar(254));
        // Only a mask value of 255 counts as covered, so 254 throughout leaves no range at all:
        // the call returns false with neutral factors and a uniform image of 128.
        EXPECT_FALSE(w.quantize(data, none, scale, offset, lo, hi));
        EXPECT_EQ(lo, 0.0);
        EXPECT_EQ(hi, 0.0);
        EXPECT_EQ(scale, 1.0f);
        EXPECT_EQ(offset, 0.0f);
        EXPECT_EQ(cv::countNonZero(w.quantizedImage() != 128), 0);
        EXPECT_TRUE(log.contains("mask all zeros"));

        cv::Mat flat(4, 4, CV_32F, cv::Scalar(7.5f));
        // A range of zero width can't give a scale, so the image is 128 here too, but the call
        // returns true because there are covered pixels.
        EXPECT_TRUE(w.quantize(flat, mask, scale, offset, lo, hi));
        EXPECT_TRUE(log.contains("minDB >= maxDB: 7.5 vs 7.5"));
        EXPECT_EQ(cv::countNonZero(w.quantizedImage() != 128), 0);
    }

    // Fractions 0 and 0.99: the lower index is -1, one bin width below the covered minimum.
    Tile0Writer f(dir.str() + "/f", 0, kBase, 0.0, 0.99);
    mask.setTo(255);
    // The range is split into 2000 bins of 15 / 2000 = 0.0075, which puts the lower bound at
    // -20.0075. For the upper one, the first fifteen of the 16 pixels make up 93.75%, short of
    // 99%, so only the last pixel's bin reaches it.
    EXPECT_TRUE(f.quantize(data, mask, scale, offset, lo, hi));
    EXPECT_DOUBLE_EQ(lo, -20.0 - 15.0 / 2000);
    EXPECT_DOUBLE_EQ(hi, -5.0);  // the top bin alone holds more than 1%
}

TEST(Tile0Writer, RecordsHashesAndFragmentRollOver) {
    const std::size_t len = chunk_length();
    // The initialisers give the third tile's fragment before the second's. With a limit of 2 x len
    // the second tile ends exactly at the limit and stays in fragment 0, and the third opens
    // fragment 1. With one byte less, len + len is already too much, so the tiles go to fragments
    // 0, 1 and 2.
    struct Case {
        std::uint64_t limit;
        std::uint64_t third_file;  // fragment of the third tile
        std::uint64_t second_file;
    };
    // Exactly at the edge (pos + len == limit) stays; one byte past rolls over.
    for (const Case c :
         {Case{2 * len, 1, 0}, Case{2 * len - 1, 2, 1}, Case{Tile0Writer::default_fragment_limit, 0, 0}}) {
        SCOPED_TRACE(c.limit);
        test::TempDir dir;
        // A leftover next fragment never survives: removed at the start, or emptied by the roll-over.
        fs::create_directories(dir / "fragmented");
        std::ofstream(zds_path(dir.str(), kBase, 1, true)) << "stale";
        Tile0Writer w(dir.str(), 0, kBase, -1.0, 2.0, c.limit);
        double lo, hi;
        for (int i = 0; i < 3; ++i) {
            w.writeTile(make_tile(5, i + 1, 0.0f), lo, hi);
            // The writer is still open here, so the record must have reached the file by the time
            // writeTile returns, and the running hash must cover exactly those bytes.
            EXPECT_EQ(blake3_file_hex(w.getZdmPath()), w.getZdmHash()) << "after tile " << i;
        }
        const auto index = loadFragmentedZDM(w.getZdmPath(), test::logger_for_tests(), w.getZdmHash());
        ASSERT_EQ(index->size(), 3u);
        std::vector<ZelMetadatumPtr> recs(index->begin(), index->end());
        EXPECT_EQ(recs[1]->file, c.second_file);
        EXPECT_EQ(recs[2]->file, c.third_file);
        // Chunks in one fragment follow each other without a gap; the first chunk of a new
        // fragment starts at 0.
        EXPECT_EQ(recs[2]->startBytes, c.third_file == recs[1]->file ? recs[1]->stopByte : 0u);
        for (const auto& r : recs) {
            EXPECT_EQ(r->tz, 0);
            EXPECT_EQ(r->sizeBytes, len);
            // The record alone must be enough to find and verify its chunk: fragment number,
            // start, length and hash.
            const auto bytes = read_chunk(zds_path(dir.str(), kBase, r->file, true), r->startBytes, r->sizeBytes,
                                          r->hash.data());
            const auto d = decode_tile_chunk(bytes.data(), bytes.size());
            EXPECT_EQ(d.ti, 5);
            EXPECT_EQ(d.fi, r->fi);
            EXPECT_EQ(d.mean.size(), cv::Size(32, 16));
        }
        if (c.third_file == 0) {
            EXPECT_FALSE(fs::exists(zds_path(dir.str(), kBase, 1, true))) << "an earlier run's fragment";
        }
    }
}

// The values a checkpoint takes from the writer.
struct Saved {
    std::string zdm, zds, hash;
    std::uint64_t zdmPos, zdsPos, file;
};
// The braces fill Saved by position, so this order must match the members' declaration; two
// swapped strings would still compile. The result is a snapshot that later writes leave unchanged.
Saved save(Tile0Writer& w) {
    return {w.getZdmPath(),
            w.getZdsPath(),
            w.getZdmHash(),
            static_cast<std::uint64_t>(w.getZdmPosition()),
            static_cast<std::uint64_t>(w.getZdsPosition()),
            w.getFileIndex()};
}

TEST(Tile0Writer, ResumeFromACheckpointGivesTheUninterruptedFiles) {
    const std::size_t len = chunk_length();
    // Room for about three chunks, so the eight tiles spill over into further fragments.
    const std::uint64_t limit = 3 * len;
    double lo, hi;
    test::TempDir whole;
    {
        Tile0Writer w(whole.str(), 0, kBase, -1.0, 2.0, limit);
        for (int i = 0; i < 8; ++i) w.writeTile(make_tile(i / 2, i % 2, static_cast<float>(i)), lo, hi);
    }
    // Checkpoints before the first tile, around the point where three chunks fill a fragment, and
    // before the last tile.
    for (const int checkpointAt : {0, 2, 3, 4, 7}) {
        SCOPED_TRACE(checkpointAt);
        test::TempDir dir;
        Saved cp;
        {
            Tile0Writer w(dir.str(), 0, kBase, -1.0, 2.0, limit);
            cp = save(w);
            for (int i = 0; i < 8; ++i) {
                if (i == checkpointAt) cp = save(w);
                w.writeTile(make_tile(i / 2, i % 2, static_cast<float>(i)), lo, hi);
            }
            // A crash after more tiles than the checkpoint knows of.
        }
        // Constructing over existing files must not empty them yet: loadCheckpoint still has to
        // match the zdm bytes up to zdmPos against the saved hash. Tiles from checkpointAt onwards
        // are then written a second time.
        Tile0Writer r(dir.str(), 0, kBase, -1.0, 2.0, limit);
        r.loadCheckpoint(cp.zdm, cp.zds, cp.zdmPos, cp.zdsPos, cp.file, cp.hash);
        EXPECT_EQ(r.getZdmHash(), cp.hash);
        for (int i = checkpointAt; i < 8; ++i) {
            r.writeTile(make_tile(i / 2, i % 2, static_cast<float>(i)), lo, hi);
            ASSERT_EQ(blake3_file_hex(r.getZdmPath()), r.getZdmHash());
        }
        // Names are compared along with contents, so a leftover or missing fragment fails as
        // surely as a wrong byte.
        EXPECT_EQ(files_of(dir.str()), files_of(whole.str()));
    }

    // A writer started without a checkpoint over an earlier run's files starts from empty files.
    {
        Tile0Writer w(whole.str(), 0, kBase, -1.0, 2.0, limit);
        w.writeTile(make_tile(0, 0, 0.0f), lo, hi);
        EXPECT_EQ(blake3_file_hex(w.getZdmPath()), w.getZdmHash());
        // The two files are the zdm and fragment 0.
        EXPECT_EQ(files_of(whole.str()).size(), 2u) << "higher fragments of the earlier run are gone";
    }
}

TEST(Tile0Writer, BadCheckpointsAreRefused) {
    test::TempDir dir;
    double lo, hi;
    Saved cp;
    {
        Tile0Writer w(dir.str(), 0, kBase, -1.0, 2.0);
        for (int i = 0; i < 3; ++i) w.writeTile(make_tile(0, i, 0.0f), lo, hi);
        cp = save(w);
    }
    // Loads the checkpoint into a new writer and gives the error's text, empty if it was accepted.
    // These writers never write a tile, so the files stay as they were for the next case.
    const auto error_of = [&](const Saved& s) {
        return test::error_text([&] {
            Tile0Writer w(dir.str(), 0, kBase, -1.0, 2.0);
            w.loadCheckpoint(s.zdm, s.zds, s.zdmPos, s.zdsPos, s.file, s.hash);
        });
    };
    EXPECT_EQ(error_of(cp), "");
    // Only the last path component is compared.
    Saved moved = cp;
    moved.zdm = "/elsewhere/fragmented/" + kBase + ".zdm";
    EXPECT_EQ(error_of(moved), "");

    Saved s = cp;
    s.zds = "/x/other-0.zds";
    EXPECT_EQ(error_of(s), "Checkpoint file has zds file /x/other-0.zds but expected " + cp.zds);
    s = cp;
    s.zdm = "other.zdm";
    EXPECT_EQ(error_of(s), "Checkpoint file has meta file other.zdm but expected " + cp.zdm);
    s = cp;
    s.zdmPos += 88;  // past the end: the missing bytes count as zeros
    EXPECT_NE(error_of(s).find("Checkpoint file has meta file " + cp.zdm + " with zdm hash"), std::string::npos);
    s = cp;
    s.zdmPos = 1ull << 60;  // no huge allocation
    EXPECT_NE(error_of(s).find("with zdm hash"), std::string::npos);
    s = cp;
    // The checkpoint's hash covers the zdm only; for the zds, a position one byte past its end is
    // already refused.
    s.zdsPos += 1;
    EXPECT_EQ(error_of(s), fmt::format("Failed to seek to position {} in zds file {}", s.zdsPos, cp.zds));
    s = cp;
    // The zds name is changed to match fragment 3, so the name check passes and the missing file
    // itself is what fails.
    s.file = 3;
    s.zds = zds_path(dir.str(), kBase, 3, true);
    EXPECT_NE(error_of(s).find("Failed to open zds file 3 in Tile0Writer constructor"), std::string::npos);
    EXPECT_THROW(Tile0Writer(dir.str(), 0, "not-a-basename", -1.0, 2.0), std::invalid_argument);
}

TEST(Tile0Writer, AFullDiskIsAnErrorWithNoRecordAppended) {
    // The body reports by return code: 1 for no write error or a different one, 2 for a record
    // count that differs from the tiles written, 3 for a record reaching past the end of the zds.
    const int rc = test::run_in_tiny_tmpfs(96 * 1024, [](const fs::path& dir) {
        Tile0Writer w(dir.string(), 0, kBase, -1.0, 2.0);
        double lo, hi;
        std::string error;
        int written = 0;
        try {
            for (; written < 10000; ++written) {
                auto t = make_tile(written, 0, 0.0f);
                // Noise keeps the 512 pixels near one byte each, so fewer than 200 tiles fill the
                // 96 KiB, far below the loop's bound.
                cv::randu(t->data, -50.0f, 50.0f);  // poorly compressible
                w.writeTile(t, lo, hi);
            }
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        if (error.find("Failed to write") == std::string::npos) return 1;
        // Every record on disk points at whole chunks on disk.
        const auto index = loadFragmentedZDM(w.getZdmPath(), test::logger_for_tests(), "");
        // written goes up only after writeTile returns, so the tile that failed isn't counted and
        // must have no record.
        if (index->size() != static_cast<std::size_t>(written)) return 2;
        const auto zds = fs::file_size(w.getZdsPath());
        for (const auto& r : *index) {
            if (r->stopByte > zds) return 3;
        }
        return 0;
    });
    if (rc == -1) GTEST_SKIP() << "no private tmpfs on this machine";
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace zelvane

namespace zelvane {
namespace {

// A tile drawn by batches of a few rows is quantised in those rows only, and cleared in them only
// when it is used again: the chunk is byte for byte that of quantising (and clearing) the whole
// tile, at widths that are no multiple of the library's vectors as well.
TEST(Tile0Writer, ATileDrawnInAFewRowsGivesTheWholeTileChunk) {
    struct Case {
        int h;
        int w;
        double lowFraction;
        double highFraction;
    };
    // The last case takes its range from fractions inside the distribution, so rows left out of
    // the count must not shift it either.
    for (const Case c : {Case{16, 32, -1.0, 2.0}, Case{40, 1000, -1.0, 2.0}, Case{64, 77, 0.05, 0.95}}) {
        SCOPED_TRACE(testing::Message() << c.h << " x " << c.w << " " << c.lowFraction);
        test::TempDir dir;
        Tile0Writer rows(dir.str() + "/rows", 0, kBase, c.lowFraction, c.highFraction);
        Tile0Writer whole(dir.str() + "/whole", 0, kBase, c.lowFraction, c.highFraction);
        // Tiles of 1 s x 64 Hz; batches of 3 rows of 0.05 s, 64 Hz wide.
        auto tile = std::make_shared<Tile0>(0, 0, PrecTime(1.0), 64.0, static_cast<std::uint64_t>(c.h),
                                            static_cast<std::uint64_t>(c.w), test::logger_for_tests());
        cv::Mat power(3, c.w, CV_32F);
        cv::randu(power, -30.0f, 20.0f);
        const cv::Mat coverage(3, c.w, CV_8U, cv::Scalar(255));
        for (const double at : {0.5, 0.1}) {
            SCOPED_TRACE(at);
            // The same tile is used twice. With 40 rows the first batch lies near rows 20 to 26
            // and the second near 4 to 10; without clearDrawn the first would still be there when
            // the second is written.
            tile->place(4, 2);
            tile->clearDrawn();
            ASSERT_EQ(tile->addSpectrum(power, coverage, tile->scratchPower, tile->scratchCoverage, PrecTime(4.0 + at),
                                        128.0, 0.15, 64.0),
                      placement::drawn);
            // The range is half-open: end is one past the last row held.
            const auto [first, end] = tile->heldRows();
            EXPECT_LT(end - first, c.h / 2) << "a few rows held, not the tile";
            // Nothing of the earlier draw outside the rows held.
            const cv::Mat inside = tile->data.rowRange(first, end);
            // Equal counts for the tile and for the held rows mean that there is nothing but zeros
            // outside them.
            EXPECT_EQ(cv::countNonZero(tile->data), cv::countNonZero(inside));
            EXPECT_EQ(cv::countNonZero(tile->mask), cv::countNonZero(tile->mask.rowRange(first, end)));
            double lo = 0, hi = 0;
            rows.writeTile(tile, lo, hi);
            // The whole tile, as if it had been filled by hand: every row counts.
            auto copy = std::make_shared<Tile0>(0, 0, PrecTime(1.0), 64.0, static_cast<std::uint64_t>(c.h),
                                                static_cast<std::uint64_t>(c.w), test::logger_for_tests());
            copy->setIndex(4, 2);
            tile->data.copyTo(copy->data);
            tile->mask.copyTo(copy->mask);
            double lo2 = 0, hi2 = 0;
            whole.writeTile(copy, lo2, hi2);
            EXPECT_EQ(lo, lo2);
            EXPECT_EQ(hi, hi2);
        }
        // Both directories hold two chunks by now, so this covers the reused tile as well as the
        // records and their hashes.
        EXPECT_EQ(files_of(dir.str() + "/rows"), files_of(dir.str() + "/whole"));
    }
}

}  // namespace
}  // namespace zelvane

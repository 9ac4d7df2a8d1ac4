/*
 * Batches of spectrum rows are placed on a time and frequency grid of IQ tiles, written as chunks,
 * then found again through the index and decoded to check values, masks and origins. A plane is
 * given its channels first, then a time index, then rows; when a batch reaches the end of the
 * current grid step, the tiles are saved and recycled and the index moves on before the same batch
 * is offered again. The writer holds the file positions and the running index hash, which let a
 * later writer resume from a checkpoint. Its quantiser turns two complex planes into four bytes a
 * pixel.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>

#include "data/file_naming.hpp"
#include "data/index_files.hpp"
#include "level_0/guppi_to_spectrum.hpp"
#include "level_0/iq_plane.hpp"
#include "level_0/iq_tile_writer.hpp"
#include "tile_store/tile_chunk.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;
const std::string kBase = "00112233445566778899aabbccddeeff";

// Four channels of 1 MHz, nfft 64 (bins of 15625 Hz), rows every 32 us. IQ tiles are one channel
// wide (64 bins) and 16 rows high.
constexpr std::int64_t kNfft = 64;
constexpr double kRate = 1e6;
// Rows overlap by half a transform, so a new row begins every 32 samples: 32 / 1e6 s = 32 us.
// Sixteen of them make the 512 us grid step.
constexpr double kRowPeriod = 0.5 * kNfft / kRate;
const PrecTime kGridT(16 * kRowPeriod);
constexpr double kLowHz = 1498e6;

// One batch of 10 rows from a block holding a tone at transform bin 5 of channel 2, phase offsets
// pi/4 (polarisation 0) and pi/2 (polarisation 1).
std::unique_ptr<GuppiToSpectrum> tone_batch() {
    auto g2s = std::make_unique<GuppiToSpectrum>(kNfft, kNfft / 2, 4, 10, true, kRowPeriod, kLowHz, 4 * kRate,
                                                 test::logger_for_tests());
    auto block = std::make_shared<GuppiBlock>(false);
    block->header.scan_start_unix = 1000;
    block->header.sample_rate = kRate;
    // Exactly enough for ten rows: the first needs 64 samples and the other nine need 32 new ones,
    // 352 in all. With fewer, the loop below would run out of samples before the batch is
    // complete.
    const std::uint64_t samples = 32 * 9 + 64;
    block->shape = {4, samples, 2};
    block->samples.assign(4 * samples * 2, {0, 0});
    for (std::uint64_t s = 0; s < samples; ++s) {
        const double ph = 2 * M_PI * 5 * static_cast<double>(s) / kNfft;
        // Samples are laid out by channel, then time, then polarisation, so sample s of channel 2
        // sits at (2 * samples + s) * 2, with polarisation 1 right after it.
        block->samples[(2 * samples + s) * 2] = std::polar(40.0f, static_cast<float>(ph + M_PI / 4));
        block->samples[(2 * samples + s) * 2 + 1] = std::polar(40.0f, static_cast<float>(ph + M_PI / 2));
    }
    g2s->splitPolarizations(block);
    std::int64_t index = 0;
    // computeSpectra moves index on through the block and sets this flag when the tenth row fills
    // the batch.
    bool complete = false;
    while (!complete) g2s->computeSpectra(index, complete);
    return g2s;
}

int near_code(double phase) {
    // Adding two full turns keeps fmod's result from going negative for phases down to -4 pi. The
    // factor below is 255 / (2 pi), so pi / 2 gives 63.75 and is rounded to 64.
    const double p = std::fmod(phase + 4 * M_PI, 2 * M_PI);
    return static_cast<int>(std::lround(p * 40.58451048843331));
}

TEST(IQPlane, ToneDecodesToItsMagnitudeAndPhase) {
    const auto g2s = tone_batch();
    test::TempDir dir;
    auto writer = std::make_shared<IQTileWriter>(dir.str(), 0, kBase);
    IQPlane plane(writer, kGridT, 16, 64, kNfft, kRate, true);
    const PrecTime origin(1000, 0.0);
    plane.setActiveChannels(origin, 0, 4, kRate, kLowHz, {kLowHz, kLowHz + 4 * kRate});
    plane.setFes(3);
    // The batch starts at second 1000, the same instant as the grid origin, hence time index 0.
    plane.setTimeIndexFrom(g2s->getStartTime());
    EXPECT_EQ(plane.timeIndex(), 0);
    // Ten rows fit in the 16 of the current step, so the batch is drawn without asking for the
    // next one.
    EXPECT_EQ(plane.addSpectrum(*g2s, 10, 0), placement::drawn);
    ASSERT_EQ(plane.tiles().size(), 4u);
    plane.saveTiles();

    const auto index = loadFragmentedIQM(writer->getIqmPath(), test::logger_for_tests(), writer->getIqmHash());
    ASSERT_EQ(index->size(), 4u);
    EXPECT_EQ(blake3_file_hex(writer->getIqmPath()), writer->getIqmHash());
    for (const auto& rec : *index) {
        EXPECT_EQ(rec->fes, 3);
        EXPECT_EQ(rec->ti, 0);
        EXPECT_EQ(rec->fi, 0);
        // The index record gives the file number, byte range and hash needed to fetch one chunk
        // from the data file.
        const auto bytes = read_chunk(iqs_path(dir.str(), kBase, rec->file, true), rec->startByte, rec->sizeBytes,
                                      rec->hash.data());
        const auto d = decode_iq_tile_chunk(bytes.data(), bytes.size());
        EXPECT_EQ(d.ci, rec->ci);
        EXPECT_EQ(d.originTime.sec, 1000);
        // A tile is one channel wide, so its origin lies ci whole channels above the lowest
        // frequency: 1500 MHz for channel 2.
        EXPECT_DOUBLE_EQ(d.originFreq, kLowHz + static_cast<double>(rec->ci) * kRate);
        // Rows 0-9 covered, the rest not.
        EXPECT_EQ(d.mask.at<std::uint8_t>(9, 5), 255);
        EXPECT_EQ(d.mask.at<std::uint8_t>(10, 5), 0);
        if (rec->ci != 2) continue;
        // |X| = A nfft / 2 at the tone's bin: the largest log magnitude, code 255.
        const double lnMag = std::log(40.0 * 32.0);
        // The expected range runs from ln 1e-10 = -23.03 to ln 1280 = 7.15, about 30.18 in all, so
        // one unit of log magnitude is worth about 8.45 codes.
        EXPECT_NEAR(d.scale, 255.0 / (lnMag - std::log(1e-10)), 1e-3);
        for (int r = 0; r < 10; ++r) {
            // The channel centre is at column 32, so bin 5 is at column 37. Bytes 0 and 1 hold the
            // magnitudes of the two polarisations, bytes 2 and 3 their phases.
            const auto px = d.image.at<cv::Vec4b>(r, 32 + 5);
            EXPECT_EQ(px[0], 255) << r;
            EXPECT_EQ(px[1], 255) << r;
            // The frame of row r starts at sample 32 r: the tone's phase there is 5 pi r.
            EXPECT_NEAR(px[2], near_code(5 * M_PI * r + M_PI / 4), 1) << r;
            // Odd rows are half a turn away from even ones: row 1 has 5 pi + pi / 2, which wraps
            // to 3 pi / 2 and gives code 191.
            EXPECT_NEAR(px[3], near_code(5 * M_PI * r + M_PI / 2), 1) << r;
            // At 8.45 codes a log unit, code 200 is 6.5 units under the peak, a magnitude about
            // 670 times smaller.
            EXPECT_LT(d.image.at<cv::Vec4b>(r, 32)[0], 200) << "a bin without the tone";
        }
    }
}

TEST(IQPlane, BatchesOnGridBoundariesAlwaysMoveOn) {
    test::TempDir dir;
    auto writer = std::make_shared<IQTileWriter>(dir.str(), 0, kBase);
    // Pixels are 1 Hz by 1/16 s here, so a batch of 8 rows covers half of the 1 s step.
    IQPlane plane(writer, PrecTime(1.0), 16, 8, 8, 8.0, true);
    const PrecTime origin(1700000000, 0.25);
    plane.setActiveChannels(origin, 7, 1, 8.0, 100.0, {0.0, 1e9});
    plane.setTimeIndexFrom(origin);
    std::vector<cv::Mat> rows(2, cv::Mat(8, 8, CV_32FC2, cv::Scalar(1.0f, 2.0f)));
    const cv::Mat coverage(8, 8, CV_8U, cv::Scalar(255));
    // Batches of half a grid step whose starts land a hair below the boundaries.
    int saved = 0;
    for (int n = 0; n < 12; ++n) {
        // Batch 2 starts at 1 s less 1e-10 s. Taken literally that is still step 0, so placement
        // has to tolerate the rounding or the plane would stay on a finished step.
        const PrecTime start = origin + 0.5 * n - 1e-10;
        int code = plane.addRows(rows, coverage, 8, start, 1.0 / 16, 0);
        // This code can come after rows of the batch have been drawn. The batch is offered again
        // after the move so that rows belonging to the next step are not lost, and a second
        // refusal fails the assertion below.
        if (code == placement::next_time) {
            plane.saveTiles();
            ++saved;
            // Recycling has to follow the save, since it clears the way for the tiles of the next
            // step.
            plane.recycleTiles();
            plane.nextTimeIndex();
            code = plane.addRows(rows, coverage, 8, start, 1.0 / 16, 0);
        }
        ASSERT_EQ(code, placement::drawn) << "batch " << n;
    }
    // Nothing is saved after the loop, so the sixth save must come from batch 11, which ends
    // exactly at 6 s and has to report the end of its step itself.
    EXPECT_EQ(saved, 6) << "one save per grid step";
    const auto index = loadFragmentedIQM(writer->getIqmPath(), test::logger_for_tests(), "");
    ASSERT_EQ(index->size(), 6u);
    for (const auto& rec : *index) {
        const auto bytes = read_chunk(iqs_path(dir.str(), kBase, rec->file, true), rec->startByte, rec->sizeBytes,
                                      rec->hash.data());
        const auto d = decode_iq_tile_chunk(bytes.data(), bytes.size());
        EXPECT_EQ(cv::countNonZero(d.mask != 255), 0) << "tile " << rec->ti << " fully covered";
    }
}

TEST(IQPlane, ChannelsRangesAndRefusals) {
    test::TempDir dir;
    auto writer = std::make_shared<IQTileWriter>(dir.str(), 0, kBase);
    // Descending channels: the highest index holds the lowest frequencies, at batch column 0.
    IQPlane down(writer, PrecTime(1.0), 16, 8, 8, 8.0, false);
    down.setActiveChannels(PrecTime(0.0), 10, 3, 8.0, 100.0, {0.0, 1e9});
    // With descending order the lowest frequency belongs to the last of channels 10 to 12. Channel
    // 12 starts at 100 Hz and channel 10 lies two widths of 8 Hz higher.
    EXPECT_EQ(down.channels().at(12), std::make_pair(100.0, 108.0));
    EXPECT_EQ(down.channels().at(10), std::make_pair(116.0, 124.0));
    // Copies of a cv::Mat share their pixels, so both entries are one buffer and the write through
    // rows[0] below shows in both polarisations.
    std::vector<cv::Mat> rows(2, cv::Mat(4, 24, CV_32FC2, cv::Scalar(0, 0)));
    rows[0].colRange(0, 8).setTo(cv::Scalar(3.0f, 0.0f));
    const cv::Mat coverage(4, 24, CV_8U, cv::Scalar(255));
    EXPECT_EQ(down.addRows(rows, coverage, 4, PrecTime(0.0), 1.0 / 16, 0), placement::drawn);
    EXPECT_EQ(down.tiles().at(12).at(0)->data[0].at<cv::Vec2f>(0, 0)[0], 3.0f);
    EXPECT_EQ(down.tiles().at(10).at(0)->data[0].at<cv::Vec2f>(0, 0)[0], 0.0f);
    // The plane still holds the tiles placed above, and a change of channels is refused in that
    // state.
    EXPECT_THROW(down.setActiveChannels(PrecTime(0.0), 0, 1, 8.0, 0.0, {0.0, 1e9}), std::runtime_error);
    down.recycleTiles();

    // A wider override is cut at maxFreqInd; tiles outside the window are skipped, one touching
    // its edge is placed.
    IQPlane up(writer, PrecTime(1.0), 16, 4, 8, 4.0, true);
    // The channel spans 100 to 108 Hz and a tile 4 Hz, so tile 0 ends at 104 Hz, just where the
    // window begins.
    up.setActiveChannels(PrecTime(0.0), 0, 1, 8.0, 100.0, {104.0, 200.0});
    std::vector<cv::Mat> one(2, cv::Mat(4, 8, CV_32FC2, cv::Scalar(1, 1)));
    const cv::Mat cov(4, 8, CV_8U, cv::Scalar(255));
    {
        test::LogCapture log("IQPlane", spdlog::level::debug);
        // The last argument asks for 40 Hz, the width of ten tiles, from a channel 8 Hz wide.
        // Placement stops at index 8 / 4 = 2 and logs the first one beyond it.
        up.addRows(one, cov, 4, PrecTime(0.0), 1.0 / 16, 40.0);
        EXPECT_TRUE(log.contains("freqInd 3 > maxFreqInd 2"));
    }
    std::vector<std::int64_t> placed;
    for (const auto& [f, t] : up.tiles().at(0)) placed.push_back(f);
    EXPECT_EQ(placed, (std::vector<std::int64_t>{0, 1, 2})) << "tile 0 touches the window at 104 Hz";
    up.recycleTiles();

    // A grid whose pixels are not one bin wide is refused at the first placement.
    IQPlane wrong(writer, PrecTime(1.0), 16, 8, 8, 16.0, true);
    wrong.setActiveChannels(PrecTime(0.0), 0, 1, 8.0, 100.0, {0.0, 1e9});
    try {
        wrong.addRows(one, cov, 4, PrecTime(0.0), 1.0 / 16, 0);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // Bins are 8 / 8 = 1 Hz wide but pixels 16 / 8 = 2 Hz, hence the ratio of 0.5.
        EXPECT_STREQ(e.what(), "Frequency scale is not near 1: 0.5");
    }
    IQPlane slow(writer, PrecTime(1.0), 16, 8, 8, 8.0, true);
    slow.setActiveChannels(PrecTime(0.0), 0, 1, 8.0, 100.0, {0.0, 1e9});
    // Rows 1/8 s apart do not match pixels of 1/16 s.
    EXPECT_THROW(slow.addRows(one, cov, 4, PrecTime(0.0), 1.0 / 8, 0), std::runtime_error);
    // A start at 0.03 s is 0.48 of a pixel row, too far from a row boundary to be placed.
    EXPECT_THROW(slow.addRows(one, cov, 4, PrecTime(0.03), 1.0 / 16, 0), std::runtime_error);
    EXPECT_THROW(IQPlane(writer, PrecTime(0.0), 16, 8, 8, 8.0, true), std::runtime_error);
}

TEST(IQTileWriter, QuantiserRulesAndErrors) {
    test::TempDir dir;
    IQTileWriter w(dir.str(), 0, kBase);
    float scale = 0, offset = 0;
    const cv::Mat mask(2, 2, CV_8U, cv::Scalar(255));
    std::vector<cv::Mat> three(3, cv::Mat(2, 2, CV_32FC2, cv::Scalar(1, 1)));
    try {
        w.quantize(three, mask, scale, offset);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tile->size() != 2: 3");
    }
    std::vector<cv::Mat> bad{cv::Mat(2, 2, CV_32FC2, cv::Scalar(1, 1)), cv::Mat(2, 2, CV_32F, cv::Scalar(1))};
    try {
        w.quantize(bad, mask, scale, offset);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), fmt::format("tile->at(1).type() != CV_32FC2: {}", CV_32F));
    }
    // Magnitudes above 1 everywhere: the range starts at 0, offset 0.
    std::vector<cv::Mat> planes(2, cv::Mat(2, 2, CV_32FC2));
    // Each plane gets a matrix of its own here; the two made by the vector constructor share one
    // buffer, and the different values set below would overwrite one another.
    planes[0] = cv::Mat(2, 2, CV_32FC2, cv::Scalar(0, 0));
    planes[1] = cv::Mat(2, 2, CV_32FC2, cv::Scalar(0, 0));
    planes[0].at<cv::Vec2f>(0, 0) = {2.0f, 0.0f};
    planes[0].at<cv::Vec2f>(1, 1) = {0.0f, 8.0f};
    planes[1].at<cv::Vec2f>(0, 0) = {3.0f, 0.0f};
    planes[1].at<cv::Vec2f>(1, 1) = {0.0f, -5.0f};
    for (auto& p : planes) {
        p.at<cv::Vec2f>(0, 1) = {4.0f, 0.0f};
        p.at<cv::Vec2f>(1, 0) = {-4.0f, 0.0f};
    }
    w.quantize(planes, mask, scale, offset);
    EXPECT_EQ(offset, 0.0f);
    // Both polarisations share one range, set by the largest magnitude in either, the 8 in plane
    // 0. On that scale a magnitude of 2 is a third of the way up, code 85.
    EXPECT_EQ(scale, static_cast<float>(255.0 / std::log(8.0)));
    const auto& q = w.quantizedImage();
    EXPECT_EQ(q.at<cv::Vec4b>(1, 1)[0], 255);
    EXPECT_EQ(q.at<cv::Vec4b>(0, 0)[2], 0) << "phase 0 is stored as 0";
    EXPECT_NEAR(q.at<cv::Vec4b>(1, 0)[2], 128, 1) << "phase pi";
    // The value -5i has a phase of 3 pi / 2, stored in 0 to 2 pi rather than as a negative angle:
    // 0.75 * 255 = 191.25.
    EXPECT_NEAR(q.at<cv::Vec4b>(1, 1)[3], 191, 1) << "phase 3 pi / 2";

    // One polarisation with equal covered magnitudes stops the quantiser.
    test::LogCapture log("IQWriter", spdlog::level::warn);
    // Plane 0 still has a usable range. The flat second plane alone is enough to set scale 1 and
    // fill all four bytes of the pixels with 128.
    std::vector<cv::Mat> flat{planes[0], cv::Mat(2, 2, CV_32FC2, cv::Scalar(1, 0))};
    w.quantize(flat, mask, scale, offset);
    EXPECT_TRUE(log.contains("minVal >= maxVal: "));
    EXPECT_EQ(scale, 1.0f);
    // countNonZero takes single-channel input, so the four bytes of a pixel are first spread out
    // as separate columns.
    EXPECT_EQ(cv::countNonZero(w.quantizedImage().reshape(1) != 128), 0);
}

TEST(IQTileWriter, ResumeCutsBackToTheCheckpoint) {
    const auto tile = [](std::int64_t ti) {
        auto t = std::make_shared<IQTile>(PrecTime(1.0), 8.0, 4, 8, 2, test::logger_for_tests());
        t->setRegion(ti, 0, 1, 2, PrecTime(10, 0.5), 300.0);
        cv::randu(t->data[0], -5.0f, 5.0f);
        cv::randu(t->data[1], -5.0f, 5.0f);
        t->mask.setTo(255);
        return t;
    };
    std::vector<std::shared_ptr<IQTile>> tiles;
    // The tiles are made once and shared by all the writers: cv::randu gives new values at each
    // call, and the files could not be compared if each run made its own.
    for (int i = 0; i < 6; ++i) tiles.push_back(tile(i));
    test::TempDir whole, dir;
    std::uint64_t limit = 0;
    {
        IQTileWriter probe((dir / "probe").string(), 0, kBase);
        probe.writeTile(tiles[0]);
        // The limit leaves room for about two tiles a file, so six tiles run over several files
        // and the resumed writer has to restore the file number too.
        limit = 2 * static_cast<std::uint64_t>(probe.getIqsPosition()) + 100;
    }
    {
        IQTileWriter w(whole.str(), 0, kBase, limit);
        for (const auto& t : tiles) w.writeTile(t);
    }
    std::string iqm, iqs, hash;
    std::uint64_t iqmPos = 0, iqsPos = 0, file = 0;
    {
        IQTileWriter w(dir.str(), 0, kBase, limit);
        for (int i = 0; i < 6; ++i) {
            // The checkpoint is taken before tile 3 is written, so it covers tiles 0 to 2. The
            // loop then carries on, leaving data past the checkpoint that a resume has to cut
            // away.
            if (i == 3) {
                iqm = w.getIqmPath();
                iqs = w.getIqsPath();
                hash = w.getIqmHash();
                iqmPos = static_cast<std::uint64_t>(w.getIqmPosition());
                iqsPos = static_cast<std::uint64_t>(w.getIqsPosition());
                file = w.getFileIndex();
            }
            w.writeTile(tiles[static_cast<std::size_t>(i)]);
        }
    }
    IQTileWriter r(dir.str(), 0, kBase, limit);
    // The state is loaded before any tile is written, so tiles 3 to 5 follow directly on the first
    // three instead of on the leftovers.
    r.loadCheckpoint(iqm, iqs, iqmPos, iqsPos, file, hash);
    for (int i = 3; i < 6; ++i) r.writeTile(tiles[static_cast<std::size_t>(i)]);
    // The running hash must carry on from the bytes kept before the checkpoint, not just cover
    // those written since.
    EXPECT_EQ(blake3_file_hex(r.getIqmPath()), r.getIqmHash());
    // The resumed files must match those of the uninterrupted run byte for byte, compared through
    // their hashes.
    for (const auto& e : fs::directory_iterator(whole / "fragmented")) {
        const auto other = dir / "fragmented" / e.path().filename();
        EXPECT_EQ(blake3_file_hex(e.path().string()), blake3_file_hex(other.string())) << other;
    }
    try {
        IQTileWriter bad(dir.str(), 0, kBase, limit);
        // Paths and positions are those of the valid checkpoint and just the hash differs, so the
        // refusal comes from comparing it with the index contents.
        bad.loadCheckpoint(iqm, iqs, iqmPos, iqsPos, file, std::string(64, '0'));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("with iqm hash"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace zelvane

/*
 * Exercises saving and loading of level 0 checkpoints against real files in a temporary directory.
 * A test advances a GuppiReader over generated raw files, writes tiles, and calls
 * Level0CheckpointInfo::save. It then calls load with a fresh reader pointer and fresh writers
 * over the same output directory, as a restarted process would. The collection record is shared by
 * both calls and is changed by them, so tests overwrite its power range before a load to see that
 * the value really comes back. Later tests alter the stored files and check which error, if any,
 * load gives.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "checkpoint_generated.h"
#include "data/collection_files.hpp"
#include "data/file_naming.hpp"
#include "level_0/guppi_reader.hpp"
#include "level_0/iq_tile.hpp"
#include "level_0/iq_tile_writer.hpp"
#include "level_0/level0_checkpoint.hpp"
#include "level_0/tile0.hpp"
#include "level_0/tile0_writer.hpp"
#include "support/error_text.hpp"
#include "support/guppi_writer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// One temporary directory with two short raw files in a single group, and the record that save and
// load work on. The groups hold full paths while the record holds base names with 32-character
// hash strings. Each call of tileWriter() or iqWriter() builds a new writer over the same output
// directory and basename, which is what lets a test play the restarted process. The directory is
// the first member, so it is destroyed after the others.
struct Fixture {
    test::TempDir dir;
    std::vector<std::vector<std::string>> groups;
    std::shared_ptr<ZDCMetadata> record;
    std::shared_ptr<spdlog::logger> log = test::logger_for_tests();

    Fixture() {
        fs::create_directories(dir / "raw");
        const auto a = (dir / "raw" / "a.raw").string();
        const auto b = (dir / "raw" / "b.raw").string();
        test::GuppiFileSpec spec;
        spec.blocks = 3;
        test::write_guppi_file(a, spec, test::noise_source(5.0));
        // The second file carries on where the first ends: with N samples a block, a.raw covers
        // samples 0 to 3N - 1 and b.raw starts at 3N.
        spec.first_sample = 3 * spec.samples_per_block;
        test::write_guppi_file(b, spec, test::noise_source(5.0));
        groups = {{a, b}};
        record = std::make_shared<ZDCMetadata>(IQFileList{{"a.raw", std::string(32, 'a')},
                                                          {"b.raw", std::string(32, 'b')}},
                                               true, false, false, 0, 64.0, 1.0, 64, 32, TileSize{32, 16});
        record->description = "d";
        // This range is a marker: tests zero it before loading and expect -1 and 55 to come back.
        record->bounds.power = {-1.0, 55.0};
        generate_key_iv(record->encryption_key, record->encryption_iv);
    }
    std::string out() const { return (dir / "prep").string(); }
    std::shared_ptr<Tile0Writer> tileWriter() const {
        return std::make_shared<Tile0Writer>(out(), 0, record->basename, -1.0, 2.0);
    }
    std::shared_ptr<IQTileWriter> iqWriter() const {
        return std::make_shared<IQTileWriter>(out(), 0, record->basename);
    }
};

// A fully covered tile of random power at time index 2. Tests vary the frequency index, so that
// several tiles of one writer get different positions.
std::shared_ptr<Tile0> tile(std::int64_t fi) {
    auto t = std::make_shared<Tile0>(0, 0, PrecTime(1.0), 64.0, 16, 32, test::logger_for_tests());
    t->setIndex(2, fi);
    cv::randu(t->data, 0.0f, 50.0f);
    t->mask.setTo(255);
    return t;
}

std::shared_ptr<IQTile> iq_tile() {
    auto t = std::make_shared<IQTile>(PrecTime(1.0), 8.0, 4, 8, 2, test::logger_for_tests());
    t->setRegion(0, 0, 0, 1, PrecTime(5, 0.0), 100.0);
    cv::randu(t->data[0], -1.0f, 1.0f);
    cv::randu(t->data[1], -1.0f, 1.0f);
    t->mask.setTo(255);
    return t;
}

// A checkpoint in the middle of a pass. Null for either pointer means that there are no rows of
// that kind to store. The first false is the stage flag and the second the pass flag; 4 is the
// channel count that spectrum columns are checked against, so with 64 bins a channel the matrix
// needs 256 columns.
Level0CheckpointInfo intra_pass(const cv::Mat* spec, const std::vector<cv::Mat>* iq) {
    // Every value distinct, so that a swap of two of them shows.
    return Level0CheckpointInfo(false, 0, -5, 3, /*currentTimeIndex=*/7, /*passComplete=*/false, 1234.5, 17, 1, 2, -48,
                                1.4e9, 4, spec, iq);
}

TEST(Level0Checkpoint, IntraPassRoundTripOfEveryField) {
    Fixture f;
    auto reader = std::make_shared<GuppiReader>(f.groups[0], false, false);
    // Each file has three blocks, so the fourth advance reads the first block of b.raw. That is
    // why file index 1 and block index 1 are expected after the load.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(reader->advance_block(true, 1, 2));  // into file b
    auto tw = f.tileWriter();
    auto iw = f.iqWriter();
    double lo, hi;
    tw->writeTile(tile(1), lo, hi);
    tw->writeTile(tile(2), lo, hi);
    iw->writeTile(iq_tile());
    cv::Mat spec(10, 4 * 64, CV_32F);  // the pass's 4 channels of 64 bins
    cv::randu(spec, -5.0f, 5.0f);
    std::vector<cv::Mat> iq(2, cv::Mat(10, 128, CV_32FC2));
    cv::randu(iq[0], -1.0f, 1.0f);
    cv::randu(iq[1], -2.0f, 2.0f);
    auto info = intra_pass(&spec, &iq);
    // The IQ column in progress: one tile with 3 rows drawn, one with none.
    IQTileState drawn{4, 1, 2, 3, {cv::Mat(3, 32, CV_32FC2), cv::Mat(3, 32, CV_32FC2)}, cv::Mat(3, 32, CV_8U)};
    cv::randu(drawn.data[0], -1.0f, 1.0f);
    cv::randu(drawn.data[1], -1.0f, 1.0f);
    cv::randu(drawn.mask, 0, 256);
    // The column position ci is 5 although the tile has no rows, so it has to be stored on its own
    // and cannot be worked out from the row count. The matrices keep their 32 columns at zero
    // rows.
    const IQTileState empty{4, 0, 2, 5, {cv::Mat(0, 32, CV_32FC2), cv::Mat(0, 32, CV_32FC2)}, cv::Mat(0, 32, CV_8U)};
    info.resume.present = true;
    info.resume.iqTiles = {drawn, empty};
    std::vector<std::uint8_t> specBytes;
    std::vector<std::vector<std::uint8_t>> iqBytes;
    // The 10 is the number of batch rows and matches the height of the matrices above. Save also
    // puts the writers' current hashes into the record, which the next two checks rely on.
    Level0CheckpointInfo::save(f.record, reader, tw, iw, specBytes, iqBytes, 10, info, f.log);
    EXPECT_EQ(f.record->zdmHash, tw->getZdmHash());
    EXPECT_EQ(f.record->iqmHash, iw->getIqmHash());
    // Taken before anything else moves, this is the byte position the resumed reader has to return
    // to.
    const auto readerPos = reader->get_file_position();

    // Work after the checkpoint that a crash loses.
    tw->writeTile(tile(3), lo, hi);
    iw->writeTile(iq_tile());
    // Let go of the writers before new ones are made over the same paths, so that the files
    // already hold the extra tiles when the load begins.
    tw.reset();
    iw.reset();

    // Without this the record would still hold 55 from the fixture, and the check of the power
    // range below would pass even if load restored nothing.
    f.record->bounds.power = {0.0, 0.0};
    std::shared_ptr<GuppiReader> resumed;
    auto tw2 = f.tileWriter();
    auto iw2 = f.iqWriter();
    const auto back = Level0CheckpointInfo::load(f.record, f.groups, resumed, tw2, iw2, f.log);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->stageComplete);
    EXPECT_EQ(back->passIndex, 0u);
    EXPECT_EQ(back->firstActiveFreqInd, -5);
    EXPECT_EQ(back->tilesPerPass, 3u);
    EXPECT_EQ(back->currentTimeIndex, 7);
    EXPECT_FALSE(back->passComplete);
    EXPECT_EQ(back->workDone, 1234.5);
    EXPECT_EQ(back->blockSampleOffset, 17);
    EXPECT_EQ(back->batchFileIndex, 1);
    EXPECT_EQ(back->batchBlockIndex, 2);
    EXPECT_EQ(back->batchStartSample, -48);
    EXPECT_EQ(back->channelsLowHz, 1.4e9);
    EXPECT_EQ(back->activeChannelCount, 4u);
    // The infinity norm of the difference is the largest deviation of a single element, so 0 means
    // the stored rows come back exactly, with no tolerance.
    EXPECT_EQ(cv::norm(back->spectrumRows, spec, cv::NORM_INF), 0.0);
    ASSERT_EQ(back->iqRows.size(), 2u);
    EXPECT_EQ(cv::norm(back->iqRows[1], iq[1], cv::NORM_INF), 0.0);
    ASSERT_EQ(back->resume.iqTiles.size(), 2u);
    const IQTileState& t0 = back->resume.iqTiles[0];
    EXPECT_EQ(std::make_tuple(t0.ti, t0.fi, t0.fes, t0.ci), std::make_tuple(4, 1, 2, 3));
    ASSERT_EQ(t0.data.size(), 2u);
    EXPECT_EQ(cv::norm(t0.data[1], drawn.data[1], cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(t0.mask, drawn.mask, cv::NORM_INF), 0.0);
    EXPECT_EQ(back->resume.iqTiles[1].ci, 5);
    EXPECT_EQ(back->resume.iqTiles[1].mask.rows, 0);
    EXPECT_EQ(back->readerFileIndex, 1u);
    EXPECT_EQ(back->readerBlockIndex, 1u);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->get_file_position(), readerPos);
    EXPECT_EQ(f.record->bounds.power.max, 55.0) << "the power range of the saved details";
    // An index record takes 88 bytes. Three tiles were written but two preceded the checkpoint, so
    // the writer has to resume at 176; the IQ writer resumes at 88 after one of its two.
    EXPECT_EQ(tw2->getZdmPosition(), 2 * 88);
    EXPECT_EQ(iw2->getIqmPosition(), 88);
    EXPECT_EQ(tw2->getZdmHash(), f.record->zdmHash);
}

TEST(Level0Checkpoint, FinalAndLimitEndedPassesLoad) {
    Fixture f;
    // A stage can end because the input is used up or because the FFT limit is reached. In the
    // second case the reader stands after two of six blocks, and the checkpoint must load all the
    // same.
    for (const bool limitEnded : {false, true}) {
        SCOPED_TRACE(limitEnded);
        f.record->limitNumFFTs = limitEnded ? 100 : 0;
        auto reader = std::make_shared<GuppiReader>(f.groups[0], false, false);
        if (limitEnded) {
            for (int i = 0; i < 2; ++i) ASSERT_TRUE(reader->advance_block(true, 0, 0));
        } else {
            while (reader->advance_block(true, 0, 0)) {
            }
        }
        auto tw = f.tileWriter();
        double lo, hi;
        tw->writeTile(tile(1), lo, hi);
        // A finished stage has no batch in progress, so the row count is 0 and both matrix
        // pointers are null. They come back as empty matrices.
        const Level0CheckpointInfo final(true, 0, 0, 0, 0, true, 99.0, 0, 0, 0, 0, 0.0, 0, nullptr, nullptr);
        std::vector<std::uint8_t> sb;
        std::vector<std::vector<std::uint8_t>> ib;
        Level0CheckpointInfo::save(f.record, reader, tw, nullptr, sb, ib, 0, final, f.log);
        std::shared_ptr<GuppiReader> resumed;
        const auto back = Level0CheckpointInfo::load(f.record, f.groups, resumed, f.tileWriter(), nullptr, f.log);
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->stageComplete);
        EXPECT_TRUE(back->passComplete);
        EXPECT_TRUE(back->spectrumRows.empty());
        EXPECT_TRUE(back->iqRows.empty());
        // A finished stage needs no more input, so unlike the resume in the middle of a pass the
        // reader is not placed at a stored position.
        EXPECT_EQ(resumed->get_file_position(), 0) << "closed";
    }
}

TEST(Level0Checkpoint, MismatchesAndDamage) {
    Fixture f;
    auto reader = std::make_shared<GuppiReader>(f.groups[0], false, false);
    ASSERT_TRUE(reader->advance_block(true, 0, 0));
    auto tw = f.tileWriter();
    double lo, hi;
    tw->writeTile(tile(1), lo, hi);
    std::vector<std::uint8_t> sb;
    std::vector<std::vector<std::uint8_t>> ib;
    Level0CheckpointInfo::save(f.record, reader, tw, nullptr, sb, ib, 10, intra_pass(nullptr, nullptr), f.log);
    // Gives the text of the exception that load throws, or an empty string if it throws none. The
    // result of load is dropped, so a null return also reads as an empty string here; the case
    // that expects null calls load directly.
    const auto error_of = [&](const std::vector<std::vector<std::string>>& groups) {
        std::shared_ptr<GuppiReader> r;
        return test::error_text(
            [&] { Level0CheckpointInfo::load(f.record, groups, r, f.tileWriter(), nullptr, f.log); });
    };
    // The baseline: the untouched checkpoint loads, so the errors that follow come from the change
    // made in each step.
    EXPECT_EQ(error_of(f.groups), "");
    // A raw file under another name.
    const auto renamed = (f.dir / "raw" / "c.raw").string();
    // The copy has the same bytes as a.raw, which shows that the path itself is compared and equal
    // content is not enough.
    fs::copy_file(f.groups[0][0], renamed);
    EXPECT_EQ(error_of({{renamed, f.groups[0][1]}}),
              "Checkpoint file has guppi file " + f.groups[0][0] + " but expected " + renamed);
    // With no groups at all, pass index 0 is already out of range and must be refused before it is
    // used as an index.
    EXPECT_NE(error_of({}).find("unusable: pass 0 of 0 file groups"), std::string::npos);

    // A zdm file changed on disk inside the part the checkpoint takes up again is refused at load.
    {
        std::fstream zdm(tw->getZdmPath(), std::ios::in | std::ios::out | std::ios::binary);
        char c = 0;
        zdm.read(&c, 1);
        // A stream open for both reading and writing needs a seek between the two, and this one
        // also goes back to the byte just read. The enclosing block closes the file, so the change
        // is on disk before the load.
        zdm.seekp(0);
        c = static_cast<char>(c ^ 1);
        zdm.write(&c, 1);
    }
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(error_of(f.groups).rfind("Checkpoint file has meta file " + tw->getZdmPath() + " with", 0), 0u)
        << error_of(f.groups);

    // Another stage's checkpoint is no level-0 checkpoint; a damaged level-0 table is an error.
    flatbuffers::FlatBufferBuilder b(1024);
    fb::chk::CheckpointBuilder c(b);
    // A checkpoint of another kind is a normal situation and not damage: load logs it at info
    // level and returns null where the damaged tables below make it throw.
    c.add_kind(fb::chk::CheckpointKind::Merge);
    b.Finish(c.Finish());
    write_checkpoint_file(f.out(), f.record, b, f.log);
    {
        test::LogCapture log("Engine", spdlog::level::info);
        std::shared_ptr<GuppiReader> r;
        EXPECT_EQ(Level0CheckpointInfo::load(f.record, f.groups, r, f.tileWriter(), nullptr, f.log), nullptr);
        EXPECT_TRUE(log.contains("Checkpoint file is not a level 0 checkpoint"));
    }
    // Damaged stored batches: bytes that make no whole rows, and whole rows of other columns than
    // the pass's 4 channels of 64 bins.
    const auto damaged = [&](std::size_t bytes, std::uint64_t channels) {
        // FlatBuffers does not allow nested building, so the vector, the strings and the file
        // position are finished before the table builder starts, and the level 0 table before the
        // outer one. The block position is a struct stored inline, hence passed by address.
        flatbuffers::FlatBufferBuilder d(1024);
        const std::vector<std::uint8_t> data(bytes, 1);
        const auto mat = fb::chk::CreateMatBytes(d, d.CreateVector(data));
        // A single placeholder path serves all three file fields. It names none of the test's
        // files, so the expected messages also show that the matrix shape is checked before the
        // files are.
        const auto path = fb::chk::CreateFilePosition(d, d.CreateString("x"), 0);
        const auto hash = d.CreateString(std::string(64, '0'));
        const fb::chk::BlockPosition pos(0, 1);
        fb::chk::Level0CheckpointBuilder l(d);
        l.add_zdm_hash(hash);
        l.add_zdcHash(hash);
        l.add_spectrumRows(mat);
        l.add_readerFile(path);
        l.add_readerPosition(&pos);
        l.add_zdsFile(path);
        l.add_zdmFile(path);
        l.add_rows(10);
        l.add_activeChannelCount(channels);
        const auto lt = l.Finish();
        fb::chk::CheckpointBuilder dc(d);
        dc.add_level0(lt);
        d.Finish(dc.Finish());
        write_checkpoint_file(f.out(), f.record, d, f.log);
        return error_of(f.groups);
    };
    // Ten rows of 4-byte floats take 40 bytes for each column, and 13 is no multiple of that.
    EXPECT_NE(damaged(13, 4).find("unusable: spectrumRows has 13 bytes, not whole rows"), std::string::npos);
    // 10200 bytes over ten rows of floats are 255 columns, one short of 4 * 64 = 256. The next two
    // cases keep 256 columns and change the channel count, to 0 and to 8 (512 columns expected);
    // zero channels must not switch the check off.
    EXPECT_EQ(damaged(10 * 4 * 255, 4),
              "Level 0 checkpoint is unusable: spectrumRows of 255 columns for 4 channels of 64 bins");
    EXPECT_EQ(damaged(10 * 4 * 256, 0),
              "Level 0 checkpoint is unusable: spectrumRows of 256 columns for 0 channels of 64 bins");
    EXPECT_EQ(damaged(10 * 4 * 256, 8),
              "Level 0 checkpoint is unusable: spectrumRows of 256 columns for 8 channels of 64 bins");
    // The right columns pass that check and reach the reader's.
    EXPECT_EQ(damaged(10 * 4 * 256, 4).find("spectrumRows"), std::string::npos);
}

// Every single-bit flip of a checkpoint is refused; a flip in the collection details either
// refuses the checkpoint or is provably harmless: the resume takes the checkpoint's own power range.
TEST(Level0Checkpoint, SingleBitFlipsAreRefusedOrHarmless) {
    Fixture f;
    auto reader = std::make_shared<GuppiReader>(f.groups[0], false, false);
    ASSERT_TRUE(reader->advance_block(true, 0, 0));
    auto tw = f.tileWriter();
    double lo, hi;
    tw->writeTile(tile(1), lo, hi);
    // One row keeps the checkpoint small, since the loops below run a full load for every fifth
    // bit of a file.
    cv::Mat spec(1, 4 * 64, CV_32F);
    cv::randu(spec, -5.0f, 5.0f);
    std::vector<std::uint8_t> sb;
    std::vector<std::vector<std::uint8_t>> ib;
    Level0CheckpointInfo::save(f.record, reader, tw, nullptr, sb, ib, 1, intra_pass(&spec, nullptr), f.log);
    const auto chk = chk_path(f.out(), f.record->basename);
    const auto zdc = zdc_path(f.out(), f.record->basename);
    const auto slurp = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto put = [](const std::string& p, const std::string& bytes) {
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before the next load reads them.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    };
    const std::string goodChk = slurp(chk);
    const std::string goodZdc = slurp(zdc);
    // Returns "" for a load that gives the saved values, else the error.
    const auto load = [&]() -> std::string {
        // Reset on each call, because a successful load leaves the right range in the shared
        // record and would hide a later one that does not set it.
        f.record->bounds.power = {0.0, 0.0};
        std::shared_ptr<GuppiReader> r;
        try {
            const auto back = Level0CheckpointInfo::load(f.record, f.groups, r, f.tileWriter(), nullptr, f.log);
            if (!back) return "no checkpoint";
            if (cv::norm(back->spectrumRows, spec, cv::NORM_INF) != 0.0 || back->currentTimeIndex != 7 ||
                f.record->bounds.power.min != -1.0 || f.record->bounds.power.max != 55.0) {
                return "accepted with other values";
            }
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    };
    ASSERT_EQ(load(), "");
    // Every fifth bit: all bytes of the file, each bit position within a byte.
    for (std::size_t bit = 0; bit < goodChk.size() * 8; bit += 5) {
        std::string bad = goodChk;
        bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
        put(chk, bad);
        const std::string e = load();
        // Only an exception counts as a refusal. A null return would make a damaged checkpoint
        // look like an absent one, so it fails the test just as a silent acceptance does.
        ASSERT_FALSE(e.empty() || e == "accepted with other values" || e == "no checkpoint") << bit << ": " << e;
    }
    // The last flip is still on disk; without the good bytes back, every load in the next loop
    // would fail for the wrong reason.
    put(chk, goodChk);
    for (std::size_t bit = 0; bit < goodZdc.size() * 8; bit += 5) {
        std::string bad = goodZdc;
        bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
        put(zdc, bad);
        EXPECT_EQ(load(), "") << "the checkpoint's power range, whatever the details hold; bit " << bit;
    }
    put(zdc, goodZdc);
    // Details that are the checkpoint's file but disagree with it (they cannot, but for a check
    // that they are read): another power range in a file whose hash the checkpoint keeps.
    f.record->bounds.power = {-1.0, 1.7e295};
    // The details file now holds a maximum of 1.7e295. The load still has to give 55, which it can
    // only do from the checkpoint's own range.
    ASSERT_TRUE(write_collection_details(f.out(), f.record, f.log, true));
    EXPECT_EQ(load(), "") << "a file that is not the checkpoint's is not read";
}

}  // namespace
}  // namespace zelvane

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "checkpoint_generated.h"
#include "data/collection_files.hpp"
#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/index_files.hpp"
#include "data/zdc_metadata.hpp"
#include "data/stage_progress.hpp"
#include "tile_store/tile_chunk.hpp"
#include "level_0/tiler0.hpp"
#include "level_0/tiler0_budget.hpp"
#include "support/guppi_writer.hpp"
#include "support/log_capture.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// 8 channels of 1 MHz, nfft 64: bins of 15625 Hz, rows every 32 us. Tiles 32 bins wide and 16 rows
// high, so that IQ tiles take one bin and one row per pixel.
constexpr double kRate = 1e6;
constexpr std::int64_t kNfft = 64;
constexpr double kGridHz = 32 * kRate / kNfft;
constexpr double kGridSec = 16 * 32 / kRate;

struct Job {
    std::string raw;
    std::string prep;
    IQFileList files;
    bool iq = true;
    std::uint64_t limit = 0;
    bool swap = false;
    bool inverted = false;

    std::shared_ptr<ZDCMetadata> record() const {
        auto r = std::make_shared<ZDCMetadata>(files, iq, swap, inverted, limit, kGridHz, kGridSec, kNfft, kNfft / 2,
                                               TileSize{32, 16});
        r->description = "test job";
        r->status = "RUNNING";
        AesKey key{};
        AesIv iv{};
        for (int i = 0; i < 32; ++i) key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
        for (int i = 0; i < 16; ++i) iv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(100 + i);
        r->encryption_key = key;
        r->encryption_iv = iv;
        return r;
    }
};

// Two file groups (two centre frequencies), a time gap of 700 samples (more than a time column)
// inside the first and one of 10 samples inside the second. The noise files are made once and
// copied.
Job make_job(const fs::path& root, const test::SampleSource& source, bool cached = true);

// The job over raw files already in root/raw.
Job job_at(const fs::path& root) {
    Job job;
    job.raw = (root / "raw").string();
    job.prep = (root / "prep").string();
    for (const char* name : {"blc00_guppi_a1.raw", "blc00_guppi_a2.raw", "blc00_guppi_b1.raw", "blc00_guppi_b2.raw"}) {
        job.files.emplace_back(name, md5_string_hex(name));
    }
    return job;
}

Job make_job(const fs::path& root) {
    static test::TempDir made;
    static const Job model = make_job(made.path(), test::noise_source(8.0), false);
    Job job = model;
    job.raw = (root / "raw").string();
    job.prep = (root / "prep").string();
    fs::create_directories(job.raw);
    fs::copy(model.raw, job.raw, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return job;
}

struct RawFile {
    const char* name;
    double mhz;
    std::int64_t first;
};
constexpr RawFile kRawFiles[] = {{"blc00_guppi_a1.raw", 1500.0, 0},
                                 {"blc00_guppi_a2.raw", 1500.0, 1400 + 700},
                                 {"blc00_guppi_b1.raw", 1510.0, 10000},
                                 {"blc00_guppi_b2.raw", 1510.0, 10000 + 1400 + 10}};

void write_raw(const std::string& dir, const RawFile& f, const test::SampleSource& source) {
    test::GuppiFileSpec spec;
    spec.channels = 8;
    spec.samples_per_block = 700;
    spec.blocks = 2;
    spec.center_mhz = f.mhz;
    spec.first_sample = f.first;
    test::write_guppi_file((fs::path(dir) / f.name).string(), spec, source);
}

Job make_job(const fs::path& root, const test::SampleSource& source, bool cached) {
    if (cached) return make_job(root);
    Job job;
    job.raw = (root / "raw").string();
    job.prep = (root / "prep").string();
    fs::create_directories(job.raw);
    for (const auto& f : kRawFiles) {
        write_raw(job.raw, f, source);
        job.files.emplace_back(f.name, md5_string_hex(f.name));
    }
    return job;
}

// Other samples under the same headers in the first file group: a run that reads them again
// writes other tiles.
void overwrite_first_group(const Job& job) {
    for (const auto& f : kRawFiles) {
        if (f.mhz == 1500.0) write_raw(job.raw, f, test::noise_source(3.0));
    }
}

// The budget (GB) for passes of `tiles` tiles of the test job (and half a tile to spare), beside
// everything else the stage holds: its own share, the channels it decodes, its threads' scratch.
float budget_for_tiles(std::uint64_t tiles, bool iq = true) {
    static test::TempDir dir;
    static const Job job = make_job(dir.path());
    auto record = job.record();
    record->enableIQ = iq;
    bool dry = false, spare = true;
    const Tiler0 sizer(job.raw, job.prep, record, dry, spare, 1.0f);
    const StageOneMemory memory = stage_one_memory(sizer.getMemorySizes());
    return static_cast<float>((memory.bytesFor(tiles) + 0.5 * memory.perTile) / 1e9);
}

// Enough for 6 tiles of 32 x 16 pixels: three passes per group.
float kBudgetGB() {
    static const float budget = budget_for_tiles(6);
    return budget;
}

struct RunResult {
    std::uint64_t checkpoints = 0;
    bool complete = false;
    double progress = 0;
    Tiler0::BlockStart first;
};

RunResult run(const Job& job, std::uint64_t stopAfter = 0) {
    bool dry = false;
    bool spare = true;
    Tiler0 tiler(job.raw, job.prep, job.record(), dry, spare, kBudgetGB());
    if (stopAfter > 0) tiler.stopAfterCheckpoints(stopAfter);
    StageProgress progress;
    tiler.process(&progress);
    return {progress.checkpoints.load(), progress.complete.load(), progress.value.load(), tiler.firstBlockRead()};
}

// Where a run resumed from the checkpoint on disk takes up its first block (file group, first
// tile of the pass, file, block, sample), exactly for one inside a pass, at or after it for one
// at a pass's or group's end; and whether the first file group is behind it for good.
using Place = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
struct ResumePoint {
    Place at;
    bool exact = false;
    bool pastFirstGroup = false;
    bool lastGroupDone = false;
};

ResumePoint resume_point(const Job& job) {
    std::vector<std::uint8_t> plain;
    const auto* root = load_checkpoint_file(job.prep, job.record(), plain, test::logger_for_tests());
    if (root == nullptr || root->level0() == nullptr) {
        ADD_FAILURE() << "no level-0 checkpoint";
        return {};
    }
    const auto* t = root->level0();
    const auto group = static_cast<std::int64_t>(t->passIndex());
    ResumePoint p;
    p.pastFirstGroup = group >= 1 || t->stageComplete();
    p.lastGroupDone = t->stageComplete() && group == 1;
    if (t->stageComplete()) {
        p.at = {group + 1, INT64_MIN, 0, 0, 0};
    } else if (t->passComplete()) {
        p.at = {group, t->firstActiveFreqInd() + static_cast<std::int64_t>(t->tilesPerPass()), 0, 0, 0};
    } else {
        p.exact = true;
        p.at = {group, t->firstActiveFreqInd(), static_cast<std::int64_t>(t->readerPosition()->fileIndex()),
                static_cast<std::int64_t>(t->readerPosition()->blockIndex()),
                static_cast<std::int64_t>(t->blockSampleOffset())};
    }
    return p;
}

void expect_resumed_from(const ResumePoint& p, const Tiler0::BlockStart& b) {
    if (p.lastGroupDone) {
        EXPECT_FALSE(b.read) << "nothing is left to read";
        return;
    }
    if (!b.read) {
        // Only a checkpoint at the end of the last group's last pass leaves nothing to read.
        EXPECT_FALSE(p.exact);
        EXPECT_EQ(std::get<0>(p.at), 1);
        return;
    }
    const Place got{static_cast<std::int64_t>(b.group), b.passFirstTile, static_cast<std::int64_t>(b.file), b.block,
                    b.sample};
    if (p.exact) {
        EXPECT_EQ(got, p.at) << "a resume takes up the checkpoint's block at its sample";
    } else {
        EXPECT_GE(got, p.at) << "a resume reads no block before its checkpoint";
    }
}

// Resumes the job from its checkpoint, after changing the samples that a resume must not read again.
RunResult resume(const Job& job) {
    const ResumePoint p = resume_point(job);
    if (p.pastFirstGroup) overwrite_first_group(job);
    const RunResult r = run(job);
    expect_resumed_from(p, r.first);
    return r;
}

std::map<std::string, std::string> fragments(const Job& job) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(job.prep) / "fragmented")) {
        out[e.path().filename().string()] = blake3_file_hex(e.path().string());
    }
    return out;
}

TEST(Tiler0, SetUpAndRefusals) {
    test::TempDir dir;
    const Job job = make_job(dir.path());
    bool dry = false, spare = true;
    Tiler0 tiler(job.raw, job.prep, job.record(), dry, spare, kBudgetGB());
    EXPECT_EQ(tiler.getTilesPerPass(), 6u);
    EXPECT_EQ(tiler.getChannelCount(), 8u);
    EXPECT_EQ(tiler.getSampleRate(), kRate);
    EXPECT_EQ(tiler.firstActiveTile(), static_cast<std::int64_t>(1496e6 / kGridHz));

    // With IQ tiles of 1024 x 1024 a pass holds no more of them than a checkpoint can carry
    // (768 MiB at 17 bytes a pixel: 45), nor more than the budget holds (346 by a count of
    // the tiles alone at 22 bytes a pixel), in whole channels of two tiles each.
    auto big = job.record();
    big->tileSize = TileSize{1024, 1024};
    {
        const Tiler0 withIQ(job.raw, job.prep, big, dry, spare, 8.0f);
        const std::uint64_t within = tiles_per_pass_within(8e9, stage_one_memory(withIQ.getMemorySizes()));
        EXPECT_LT(within, 346u);
        EXPECT_EQ(withIQ.getTilesPerPass(), std::min<std::uint64_t>(45, within) / 2 * 2);
    }
    // Without IQ output the budget holds everything the stage holds, not the tiles alone (1525 at
    // 5 bytes a pixel): the largest width within it, in whole channels.
    big->enableIQ = false;
    const Tiler0 spectrogramOnly(job.raw, job.prep, big, dry, spare, 8.0f);
    const StageOneMemory memory = stage_one_memory(spectrogramOnly.getMemorySizes());
    const std::uint64_t within = tiles_per_pass_within(8e9, memory);
    EXPECT_LT(within, 1525u);
    EXPECT_LE(memory.bytesFor(within), 8e9);
    // One more channel does not fit (one more tile may, on a machine with other cores).
    const auto step = memory.wholeChannels ? static_cast<std::uint64_t>(memory.tilesPerChannel) : 1u;
    EXPECT_GT(memory.bytesFor(within + step), 8e9);
    EXPECT_EQ(spectrogramOnly.getTilesPerPass(), within / 2 * 2);

    // A grid so fine that the band's first tile has no 64-bit index.
    auto fine = job.record();
    fine->gridHz = 1e-10;
    Tiler0 tooFine(job.raw, job.prep, fine, dry, spare, kBudgetGB());
    EXPECT_THROW(tooFine.firstActiveTile(), std::runtime_error);

    Job hostile = job;
    hostile.files[0].first = "../a.raw";
    EXPECT_THROW(Tiler0(hostile.raw, hostile.prep, hostile.record(), dry, spare, kBudgetGB()), std::invalid_argument);
    Job none = job;
    none.files.clear();
    try {
        Tiler0(none.raw, none.prep, none.record(), dry, spare, kBudgetGB());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No raw files in collection");
    }
    // One polarisation in the first file.
    test::GuppiFileSpec one;
    one.polarizations = 1;
    test::write_guppi_file((fs::path(job.raw) / "blc00_guppi_a1.raw").string(), one, test::noise_source(8.0));
    try {
        Tiler0(job.raw, job.prep, job.record(), dry, spare, kBudgetGB());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "npols != 2! 1");
    }
}

TEST(Tiler0, ResumedRunsGiveTheUninterruptedFiles) {
    for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{37}}) {
        SCOPED_TRACE(limit);
        test::TempDir whole;
        Job ref = make_job(whole.path());
        ref.limit = limit;
        const RunResult full = run(ref);
        ASSERT_TRUE(full.complete);
        ASSERT_GT(full.checkpoints, 6u);
        const auto expected = fragments(ref);
        // The uninterrupted run's index files check out.
        const auto record = ref.record();
        EXPECT_FALSE(
            loadFragmentedZDM(zdm_path(ref.prep, record->basename, true), test::logger_for_tests(), "")->empty());

        for (std::uint64_t k = 1; k <= full.checkpoints; ++k) {
            SCOPED_TRACE(k);
            test::TempDir dir;
            Job job = make_job(dir.path());
            job.limit = limit;
            const RunResult first = run(job, k);
            EXPECT_GE(first.checkpoints, k);
            resume(job);  // by a fresh tiler
            ASSERT_EQ(fragments(job), expected) << "stopped after checkpoint " << k;
        }
    }
}

TEST(Tiler0, EachIQTileIsWrittenOnceWholeAcrossStopsAtEveryCheckpoint) {
    test::TempDir whole;
    const Job ref = make_job(whole.path());
    const RunResult full = run(ref);
    ASSERT_TRUE(full.complete);
    const auto record = ref.record();
    const auto iqm = iqm_path(ref.prep, record->basename, true);
    // One record per key; a tile touching a pass's edge is drawn, whole and alike, in both passes.
    std::map<std::string, std::set<std::string>> chunks;
    const auto records = loadFragmentedIQM(iqm, test::logger_for_tests(), "");
    for (const auto& m : *records) {
        chunks[m->keyString()].insert(blake3_hex(m->hash.data(), m->hash.size()));
    }
    ASSERT_GT(chunks.size(), 16u);
    for (const auto& [key, hashes] : chunks) EXPECT_EQ(hashes.size(), 1u) << key << " is split over chunks";

    // Stopped after every checkpoint and taken up again each time by a fresh tiler.
    test::TempDir dir;
    const Job job = make_job(dir.path());
    std::uint64_t runs = 0;
    while (run(job, 1).checkpoints > 0) ASSERT_LE(++runs, full.checkpoints);
    EXPECT_GT(runs, full.checkpoints / 2);
    EXPECT_EQ(fragments(job), fragments(ref));
}

// The second file of the first group rewritten with 4-bit samples, which the reader refuses.
void write_refused_second_file(const Job& job) {
    test::GuppiFileSpec spec;
    spec.channels = 8;
    spec.samples_per_block = 700;
    spec.blocks = 2;
    spec.first_sample = kRawFiles[1].first;
    spec.cards = {{"NBITS", "4"}};
    test::write_guppi_file((fs::path(job.raw) / kRawFiles[1].name).string(), spec, test::noise_source(8.0));
}

TEST(Tiler0, RawFilesTheReaderRefusesEndTheStageWithItsError) {
    test::TempDir dir;
    const Job job = make_job(dir.path());
    // 4-bit samples in the second file of the first group (damaged name bytes escaped).
    write_refused_second_file(job);
    bool dry = false, spare = true;
    Tiler0 tiler(job.raw, job.prep, job.record(), dry, spare, kBudgetGB());
    StageProgress progress;
    try {
        tiler.process(&progress);
        ADD_FAILURE() << "a stage over refused blocks completed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to read block 1 of " +
                                             (fs::path(job.raw) / kRawFiles[1].name).string() +
                                             ": 4-bit samples not supported");
    }
    EXPECT_FALSE(progress.complete.load());
}

// The stage's thread count for as long as it lives (nullptr: all cores), then the one before.
class StageThreads {
public:
    explicit StageThreads(const char* count) {
        if (const char* old = std::getenv("ZELVANE_THREADS")) saved = old;
        if (count != nullptr) {
            setenv("ZELVANE_THREADS", count, 1);
        } else {
            unsetenv("ZELVANE_THREADS");
        }
    }
    ~StageThreads() {
        if (saved.empty()) {
            unsetenv("ZELVANE_THREADS");
        } else {
            setenv("ZELVANE_THREADS", saved.c_str(), 1);
        }
    }
    StageThreads(const StageThreads&) = delete;
    StageThreads& operator=(const StageThreads&) = delete;

private:
    std::string saved;
};

// Every file the stage leaves in the job's output directory, by path, with its bytes' hash.
std::map<std::string, std::string> output_files(const Job& job) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(job.prep)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), job.prep).string()] = blake3_file_hex(e.path().string());
    }
    return out;
}

// Threads of this process now.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(Tiler0, OneThreadAndManyWriteTheSameFiles) {
    // A whole run, and runs stopped after a checkpoint (a block read ahead is then dropped), with
    // IQ tiles and without.
    for (const bool iq : {true, false}) {
        for (const std::uint64_t stopAfter : {std::uint64_t{0}, std::uint64_t{2}, std::uint64_t{5}}) {
            SCOPED_TRACE(testing::Message() << "iq " << iq << " stop after " << stopAfter);
            // One directory for all runs: the checkpoint names the files by their paths.
            test::TempDir dir;
            Job job = make_job(dir.path());
            job.iq = iq;
            std::map<std::string, std::string> single;
            for (const char* threads : {"1", "3", static_cast<const char*>(nullptr)}) {
                SCOPED_TRACE(threads == nullptr ? "all cores" : threads);
                const StageThreads scope(threads);
                fs::remove_all(job.prep);
                const RunResult r = run(job, stopAfter);
                if (stopAfter > 0) {
                    EXPECT_GE(r.checkpoints, stopAfter);
                }
                const auto files = output_files(job);
                ASSERT_GT(files.size(), 3u);
                if (single.empty()) {
                    single = files;
                } else {
                    EXPECT_EQ(files, single) << "the files differ from the one-thread run's";
                }
            }
        }
    }
}

TEST(Tiler0, NoThreadOfTheStageOutlivesAStopOrAnError) {
    test::TempDir warm;
    run(make_job(warm.path()));  // the library's pool is up
    const std::size_t before = thread_count();
    {
        test::TempDir dir;
        const Job job = make_job(dir.path());
        bool dry = false, spare = true;
        Tiler0 tiler(job.raw, job.prep, job.record(), dry, spare, kBudgetGB());
        tiler.stopAfterCheckpoints(3);
        StageProgress progress;
        tiler.process(&progress);
        EXPECT_GE(progress.checkpoints.load(), 3u);
        EXPECT_FALSE(tiler.readingAhead()) << "stopped with a block being read";
        EXPECT_LE(thread_count(), before);
    }
    {
        // The error comes from the block read ahead: the stage ends with it all the same.
        test::TempDir dir;
        const Job job = make_job(dir.path());
        write_refused_second_file(job);
        bool dry = false, spare = true;
        Tiler0 tiler(job.raw, job.prep, job.record(), dry, spare, kBudgetGB());
        StageProgress progress;
        EXPECT_THROW(tiler.process(&progress), std::runtime_error);
        EXPECT_FALSE(tiler.readingAhead()) << "failed with a block being read";
        EXPECT_LE(thread_count(), before);
    }
}

TEST(Tiler0, StopBeforeTheFirstCheckpointIsAStopNotAnError) {
    test::TempDir dir;
    const Job job = make_job(dir.path());
    bool dry = false, spare = true;
    Tiler0 tiler(job.raw, job.prep, job.record(), dry, spare, kBudgetGB());
    tiler.requestStop();
    StageProgress progress;
    EXPECT_NO_THROW(tiler.process(&progress));
    EXPECT_EQ(progress.checkpoints.load(), 0u);
}

TEST(Tiler0, ProgressStaysWithinTheWorkTotal) {
    test::TempDir dir;
    const Job job = make_job(dir.path());
    const RunResult r = run(job);
    // Work total: each file's duration times the band (8 MHz).
    const double total = 4 * (1400 / kRate) * 8e6;
    EXPECT_GT(r.progress, 0.9 * total);
    EXPECT_LE(r.progress, total * (1 + 1e-9));
}

TEST(Tiler0, BlocksThatDoNotMatchTheirGroupAreRefused) {
    test::TempDir dir;
    const Job job = make_job(dir.path());
    test::GuppiFileSpec other;
    other.channels = 8;
    other.samples_per_block = 700;
    other.blocks = 2;
    other.first_sample = 1400;
    other.channel_bw_mhz = -1.0;  // same centre frequency, another channel width
    test::write_guppi_file((fs::path(job.raw) / "blc00_guppi_a2.raw").string(), other, test::noise_source(8.0));
    try {
        run(job);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("does not match the first block of its group: CHAN_BW"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("blc00_guppi_a2.raw"), std::string::npos);
    }
}

TEST(Tiler0, ToneLandsInItsTileRowAndColumn) {
    struct Case {
        bool swap;
        bool inverted;
        double bw;
    };
    for (const Case c :
         {Case{false, false, 1.0}, Case{true, false, 1.0}, Case{false, true, 1.0}, Case{false, false, -1.0}}) {
        SCOPED_TRACE(::testing::Message() << c.swap << c.inverted << c.bw);
        test::TempDir dir;
        Job job;
        job.raw = (dir / "raw").string();
        job.prep = (dir / "prep").string();
        job.iq = false;
        job.swap = c.swap;
        job.inverted = c.inverted;
        fs::create_directories(job.raw);
        test::GuppiFileSpec spec;
        spec.channels = 8;
        spec.samples_per_block = 1024;
        spec.blocks = 2;
        spec.channel_bw_mhz = c.bw;
        // Channel 5 holds a tone 5 bins above its centre.
        test::write_guppi_file((fs::path(job.raw) / "blc_guppi_t.raw").string(), spec,
                               test::tone_source(spec, 5, 5 * kRate / kNfft, 40.0));
        job.files = {{"blc_guppi_t.raw", md5_string_hex("t")}};
        run(job);
        // Where the tone is: channel 5's centre in the recorded order, mirrored by a swap.
        const bool descending = (c.bw < 0) != c.inverted;
        const double centre = 1500e6 + (descending ? -1 : 1) * (5 - 3.5) * kRate;
        const double toneHz = centre + (c.swap ? -5 : 5) * kRate / kNfft;
        const auto fi = static_cast<std::int64_t>(std::floor(toneHz / kGridHz));
        const int col = static_cast<int>(std::floor((toneHz - static_cast<double>(fi) * kGridHz) / (kGridHz / 32)));
        const auto record = job.record();
        const auto index = loadFragmentedZDM(zdm_path(job.prep, record->basename, true), test::logger_for_tests(), "");
        bool found = false;
        for (const auto& rec : *index) {
            if (rec->fi != fi) continue;
            const auto bytes = read_chunk(zds_path(job.prep, record->basename, rec->file, true), rec->startBytes,
                                          rec->sizeBytes, rec->hash.data());
            const auto d = decode_tile_chunk(bytes.data(), bytes.size());
            for (int r = 2; r < 14; ++r) {
                if (d.mask.at<std::uint8_t>(r, col) != 255) continue;
                double max = 0;
                cv::Point at;
                cv::minMaxLoc(d.mean.row(r), nullptr, &max, nullptr, &at);
                EXPECT_EQ(at.x, col) << "row " << r;
                found = true;
            }
        }
        EXPECT_TRUE(found);
    }
}

TEST(Tiler0, ToneBurstLandsAtItsTime) {
    // A tone in channel 2, 5 bins above its centre, only in samples [1000, 1320): frames 32 to 39
    // (of 64 samples every 32) lie wholly inside it.
    test::TempDir dir;
    Job job;
    job.raw = (dir / "raw").string();
    job.prep = (dir / "prep").string();
    job.iq = false;
    fs::create_directories(job.raw);
    test::GuppiFileSpec spec;
    spec.channels = 8;
    spec.samples_per_block = 1024;
    spec.blocks = 3;
    const auto tone = test::tone_source(spec, 2, 5 * kRate / kNfft, 40.0);
    test::write_guppi_file((fs::path(job.raw) / "blc_guppi_burst.raw").string(), spec,
                           [&](std::int64_t c, int p, std::int64_t n) {
                               return n >= 1000 && n < 1320 ? tone(c, p, n) : std::complex<float>(0, 0);
                           });
    job.files = {{"blc_guppi_burst.raw", md5_string_hex("burst")}};
    run(job);
    const double toneHz = 1500e6 + (2 - 3.5) * kRate + 5 * kRate / kNfft;
    const auto fi = static_cast<std::int64_t>(std::floor(toneHz / kGridHz));
    const int col = static_cast<int>(std::floor((toneHz - static_cast<double>(fi) * kGridHz) / (kGridHz / 32)));
    const std::int64_t unix = (spec.stt_imjd - 40587) * 86400 + spec.stt_smjd;
    const PrecTime grid(kGridSec);
    const auto record = job.record();
    const auto index = loadFragmentedZDM(zdm_path(job.prep, record->basename, true), test::logger_for_tests(), "");
    std::map<std::int64_t, cv::Mat> column;  // ti -> decoded mean image of tile (ti, fi)
    for (const auto& rec : *index) {
        if (rec->fi != fi) continue;
        const auto bytes = read_chunk(zds_path(job.prep, record->basename, rec->file, true), rec->startBytes,
                                      rec->sizeBytes, rec->hash.data());
        column[rec->ti] = decode_tile_chunk(bytes.data(), bytes.size()).mean;
    }
    ASSERT_FALSE(column.empty());
    const auto place = [&](int r) {
        const PrecTime t(unix, 32e-6 * r);
        const auto ti = static_cast<std::int64_t>(std::trunc((t / grid).toDouble()));
        return std::make_pair(ti, static_cast<int>(std::llround((t - grid * ti).toDouble() / 32e-6)));
    };
    std::set<std::int64_t> burstTiles;
    for (int r = 32; r <= 39; ++r) burstTiles.insert(place(r).first);
    int loud = 0;
    for (int r = 0; r < 3 * 1024 / 32 - 1; ++r) {
        const auto [ti, row] = place(r);
        if (!burstTiles.count(ti) || !column.count(ti) || row < 0 || row >= 16) continue;
        const int v = column[ti].at<std::uint8_t>(row, col);
        if (r >= 32 && r <= 39) {
            EXPECT_GE(v, 200) << "row " << r;
            ++loud;
        } else if (r < 29 || r > 42) {
            EXPECT_LT(v, 100) << "row " << r << " is quiet";
        }
    }
    EXPECT_EQ(loud, 8);
}

TEST(Tiler0, FileGroupsAndDryRuns) {
    test::TempDir dir;
    Job job = make_job(dir.path());
    // Centre frequencies A, A, B, A: three groups.
    test::GuppiFileSpec spec;
    spec.channels = 8;
    spec.samples_per_block = 700;
    spec.blocks = 2;
    spec.center_mhz = 1500.0;
    test::write_guppi_file((fs::path(job.raw) / "blc00_guppi_a3.raw").string(), spec, test::noise_source(8.0));
    job.files.emplace_back("blc00_guppi_a3.raw", md5_string_hex("a3"));
    bool dry = true, spare = true;
    Tiler0 tiler(job.raw, job.prep, job.record(), dry, spare, kBudgetGB());
    StageProgress progress;
    test::LogCapture log("Stage1", spdlog::level::debug);
    tiler.process(&progress);
    ASSERT_EQ(tiler.getFileGroups().size(), 3u);
    EXPECT_EQ(tiler.getFileGroups()[0].size(), 2u);
    EXPECT_EQ(tiler.getFileGroups()[1].size(), 2u);
    EXPECT_EQ(tiler.getFileGroups()[2].size(), 1u);
    EXPECT_TRUE(progress.complete.load());
    EXPECT_EQ(progress.checkpoints.load(), 3u) << "one final checkpoint per group";
    EXPECT_TRUE(log.contains("Using tiles ["));
    EXPECT_TRUE(log.contains("active channels: ["));
    EXPECT_TRUE(log.contains("Unable to find channel containing frequency range of interest. We're done!"));
    const auto record = job.record();
    EXPECT_EQ(fs::file_size(zdm_path(job.prep, record->basename, true)), 0u) << "nothing drawn or written";
}

// Per tile key, the hashes of the chunks stored for it: the spectrogram tiles ("zdm") and the IQ
// tiles ("iqm"). The order of the chunks in the files follows the passes; the tiles do not.
std::map<std::string, std::set<std::string>> stored_tiles(const Job& job) {
    std::map<std::string, std::set<std::string>> out;
    const auto record = job.record();
    const auto zdm = loadFragmentedZDM(zdm_path(job.prep, record->basename, true), test::logger_for_tests(), "");
    for (const auto& m : *zdm) out["zdm " + m->keyString()].insert(blake3_hex(m->hash.data(), m->hash.size()));
    if (job.iq) {
        const auto iqm = loadFragmentedIQM(iqm_path(job.prep, record->basename, true), test::logger_for_tests(), "");
        for (const auto& m : *iqm) out["iqm " + m->keyString()].insert(blake3_hex(m->hash.data(), m->hash.size()));
    }
    return out;
}

struct SplitRun {
    std::uint64_t tilesPerPass = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> channels;  // decoded per pass
    std::map<std::string, std::set<std::string>> tiles;
};

// The job with a budget for 5 tiles a pass (two and a half channels of two tiles), or with a
// width forced on it.
SplitRun run_split(const Job& job, std::uint64_t forcedTiles, float budgetGB = 0) {
    bool dry = false;
    bool spare = true;
    Tiler0 tiler(job.raw, job.prep, job.record(), dry, spare, budgetGB > 0 ? budgetGB : budget_for_tiles(5, job.iq));
    if (forcedTiles > 0) tiler.forceTilesPerPass(forcedTiles);
    SplitRun r;
    r.tilesPerPass = tiler.getTilesPerPass();
    StageProgress progress;
    tiler.process(&progress);
    EXPECT_TRUE(progress.complete.load());
    r.channels = tiler.decodedChannels();
    r.tiles = stored_tiles(job);
    return r;
}

std::uint64_t channels_decoded(const SplitRun& r) {
    std::uint64_t n = 0;
    for (const auto& [first, count] : r.channels) n += count;
    return n;
}

TEST(Tiler0, PassesOfWholeChannelsDecodeEachChannelOnceAndGiveTheSameTiles) {
    for (const bool iq : {false, true}) {
        SCOPED_TRACE(iq);
        test::TempDir a, b, c;
        Job alignedJob = make_job(a.path());
        Job unalignedJob = make_job(b.path());
        Job narrowJob = make_job(c.path());
        alignedJob.iq = unalignedJob.iq = narrowJob.iq = iq;
        const SplitRun aligned = run_split(alignedJob, 0);
        // The budget holds 5 tiles with a cut channel at each edge (four channels); passes of
        // whole channels hold just their own, and three of them fit: 6 tiles.
        EXPECT_EQ(aligned.tilesPerPass, 6u);
        // Every pass decodes its own channels and no neighbour: 8 channels per file group, each
        // once; the pass above the band decodes nothing.
        const std::vector<std::pair<std::uint64_t, std::uint64_t>> once{{0, 3}, {3, 3}, {6, 2}, {0, 3}, {3, 3}, {6, 2}};
        EXPECT_EQ(aligned.channels, once);

        const SplitRun unaligned = run_split(unalignedJob, 5);
        EXPECT_EQ(unaligned.tilesPerPass, 5u);
        EXPECT_GT(channels_decoded(unaligned), channels_decoded(aligned)) << "cut channels are decoded twice";
        const SplitRun narrow = run_split(narrowJob, 3);

        ASSERT_GT(aligned.tiles.size(), 16u);
        for (const auto& [key, hashes] : aligned.tiles) EXPECT_EQ(hashes.size(), 1u) << key;
        EXPECT_EQ(aligned.tiles, unaligned.tiles) << "every tile stored with the same bytes";
        EXPECT_EQ(aligned.tiles, narrow.tiles);

        // A budget that holds one channel's two tiles and that channel, but not the two channels
        // a cut pass of two tiles would meet: passes of one whole channel, each channel once.
        test::TempDir d;
        Job singleJob = make_job(d.path());
        singleJob.iq = iq;
        auto record = singleJob.record();
        bool dry = false, spare = true;
        const Tiler0 sizer(singleJob.raw, singleJob.prep, record, dry, spare, 1.0f);
        const StageOneMemory m = stage_one_memory(sizer.getMemorySizes());
        const double onePass = m.fixed + m.threads * m.perThread + 2 * m.perTile + m.perChannel + m.readAheadPerChannel;
        ASSERT_GT(m.perChannel, 0.5 * m.perTile);
        const SplitRun single = run_split(singleJob, 0, static_cast<float>((onePass + 0.25 * m.perTile) / 1e9));
        EXPECT_EQ(single.tilesPerPass, 2u);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> each;
        for (int group = 0; group < 2; ++group) {
            for (std::uint64_t c = 0; c < 8; ++c) each.emplace_back(c, 1);
        }
        EXPECT_EQ(single.channels, each);
        EXPECT_EQ(single.tiles, aligned.tiles) << "the same tiles in other passes";
    }
}

// The budget can shrink between a run and its resume (it follows the memory available): the pass
// in progress ends at its own width, the passes after it take the smaller one, and the tiles are
// those of an uninterrupted run.
TEST(Tiler0, ResumedWithASmallerBudgetGivesTheSameTiles) {
    test::TempDir whole;
    const Job ref = make_job(whole.path());
    run(ref);
    const auto expected = stored_tiles(ref);
    for (const std::uint64_t k : {std::uint64_t{1}, std::uint64_t{3}}) {
        SCOPED_TRACE(k);
        test::TempDir dir;
        const Job job = make_job(dir.path());
        run(job, k);  // six tiles a pass
        // A restart from the beginning writes the same tiles: only where the first block was read,
        // and samples behind the checkpoint that must not be read again, show the resume.
        const ResumePoint p = resume_point(job);
        if (p.pastFirstGroup) overwrite_first_group(job);
        bool dry = false;
        bool spare = true;
        Tiler0 tiler(job.raw, job.prep, job.record(), dry, spare, budget_for_tiles(2));
        ASSERT_EQ(tiler.getTilesPerPass(), 2u);
        StageProgress progress;
        tiler.process(&progress);
        EXPECT_TRUE(progress.complete.load());
        expect_resumed_from(p, tiler.firstBlockRead());
        EXPECT_EQ(stored_tiles(job), expected);
    }
}

// Runs a job in a child process when asked to (see the next test).
TEST(Tiler0Child, RunJob) {
    const char* root = std::getenv("ZEL_TILER_CHILD_ROOT");
    if (root == nullptr) GTEST_SKIP() << "only as a child of KilledAtAnyMomentThenResumed";
    run(job_at(root));
}

TEST(Tiler0, KilledAtAnyMomentThenResumed) {
    test::TempDir whole;
    const Job ref = make_job(whole.path());
    run(ref);
    const auto expected = fragments(ref);
    for (const int delayMs : {0, 3, 10, 30}) {
        SCOPED_TRACE(delayMs);
        test::TempDir dir;
        const std::string root = dir.str();
        make_job(root);  // the raw files
        const pid_t pid = test::spawn_self("Tiler0Child.RunJob", {"ZEL_TILER_CHILD_ROOT=" + root});
        ASSERT_GT(pid, 0);
        // On a loaded machine the child must not outrun the watcher: it yields to it.
        setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 19);
        // Killed some time after its first checkpoint, watched without sleeping so that the kill
        // of delay 0 comes right after it.
        const auto chk = fs::path(root) / "prep" / (job_at(root).record()->basename + ".chk");
        const test::ChildWatch watch = test::watch_for_file(pid, chk);
        ASSERT_TRUE(watch.file_seen) << "the child ended (status " << watch.status << ") before its first checkpoint";
        if (!watch.ended) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const int status = test::kill_and_reap(pid, watch);
        if (delayMs == 0) {
            EXPECT_TRUE(WIFSIGNALED(status)) << "killed before it finished";
        }
        const Job job = job_at(root);
        resume(job);
        EXPECT_EQ(fragments(job), expected);
    }
}

}  // namespace
}  // namespace zelvane

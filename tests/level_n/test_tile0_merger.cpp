/*
 * Checks the stage that turns stage ONE's fragmented level-0 collection into a merged one with a
 * single chunk per tile position and per IQ key. Input comes from a real stage ONE run where
 * order, resuming and whole-file equality matter, and from hand-built fragments where exact
 * values, sizes or damage matter. The tests then load the merged indexes, fetch chunks by the
 * offsets and hashes recorded there, and compare them with the input or with a second merge. A
 * merge writes the merged files' hashes into the record it is given, so a test that merges the
 * same input again needs a copy of stage ONE's record or its saved hash. The checkpoint beside the
 * output decides whether a later merge starts, resumes or has nothing to do.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include "data/collection_files.hpp"
#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/index_files.hpp"
#include "tile_store/tile_chunk.hpp"
#include "level_n/level_n_checkpoint.hpp"
#include "level_n/tile0_merger.hpp"
#include "merge_fixtures.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_tmpfs.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using test::HandFragments;

#ifdef __SANITIZE_THREAD__
// The image library's thread pool is not instrumented, so its hand-offs would show as races; under
// ThreadSanitizer it runs on the calling thread, and the merge's own read-ahead thread is what is
// checked.
[[maybe_unused]] const bool kSerialPool = (cv::setNumThreads(0), true);
#endif

// Runs one merge and returns what process() returns, which is the number of the last tile data
// fragment in the roll-over test and 0 for a merge that was already complete. The record is
// changed on the way: afterwards it carries the hashes of the merged indexes instead of stage
// ONE's.
std::uint64_t merge(const std::string& in, const std::string& out, const std::shared_ptr<ZDCMetadata>& record,
                    std::uint64_t limit = Tile0Merger::default_fragment_limit, std::uint64_t stopAfter = 0,
                    double* progressValue = nullptr) {
    Tile0Merger merger(in, out, record, limit);
    // Zero means no stop is set and the merge runs to its end. Other values count outputs over
    // both walks, tiles first and then IQ tiles.
    if (stopAfter > 0) merger.stopAfterOutputs(stopAfter);
    StageProgress progress;
    const std::uint64_t n = merger.process(progress);
    if (progressValue != nullptr) *progressValue = progress.value.load();
    return n;
}

// The details as a resumed job reads them from the prep directory.
std::shared_ptr<ZDCMetadata> details_on_disk(const std::string& dir, const std::shared_ptr<ZDCMetadata>& r) {
    const auto c = load_collection_details(zdc_path(dir, r->basename), test::logger_for_tests(),
                                           r->encryption_key.data(), r->encryption_iv.data());
    if (!c) throw std::runtime_error("no details on disk");
    return c->metadata;
}

// The record gives the fragment number, the byte range and the expected hash, while the flag picks
// stage ONE's fragments or the merged ones. A record from one side must not be used with the flag
// of the other, as its offsets belong to other files.
std::vector<std::uint8_t> chunk_at(const std::string& dir, const std::string& base, const ZelMetadatum& r,
                                   bool fragmented) {
    return read_chunk(zds_path(dir, base, r.file, fragmented), r.startBytes, r.sizeBytes, r.hash.data());
}

// The index file's records in file order.
std::vector<ZelMetadatumRecord> records_in_order(const std::string& path) {
    const auto bytes = read_file_bytes(path);
    std::vector<ZelMetadatumRecord> out;
    // Reading the raw bytes keeps the order on disk, which a load into a sorted set would hide.
    // The loop condition leaves out a tail shorter than one record.
    for (std::size_t p = 0; p + metadatum_record_size <= bytes.size(); p += metadatum_record_size) {
        out.push_back(ZelMetadatumRecord::from_bytes(bytes.data() + p));
    }
    return out;
}

// Undoes the 8-bit scaling of the mean image: a stored byte is value * scale + offset, so value =
// byte / scale - offset / scale. With scale 2 and offset 1, byte 7 gives 3.5 - 0.5 = 3. The mask
// is not applied, so uncovered pixels also get a number, and callers must skip them.
cv::Mat values_of(const DecodedTileChunk& d) {
    cv::Mat v;
    d.mean.convertTo(v, CV_32F, 1.0 / static_cast<double>(d.scale), static_cast<double>(-d.offset / d.scale));
    return v;
}

// A 4 x 8 image counting up row by row, so index p is row p / 8, column p % 8. ramp(100) holds 100
// to 131, which lets a test tell from a value both the pixel and the copy it came from.
cv::Mat ramp(float from) {
    cv::Mat m(4, 8, CV_32F);
    for (int p = 0; p < 32; ++p) m.at<float>(p) = from + static_cast<float>(p);
    return m;
}

// ---- A real stage ONE run ----------------------------------------------------------------------

struct StageOneOutput {
    // The order of these members matters. They are initialised from top to bottom, the job needs
    // the directory's path and the record is the result of running the job; on destruction the
    // directory goes last.
    test::TempDir dir;
    test::StageOneJob job;
    std::shared_ptr<ZDCMetadata> record;
    StageOneOutput() : job(test::make_stage_one_job(dir.path())), record(test::run_stage_one(job)) {}
};

// Copies stage ONE's prep directory (fragments, details, checkpoint) to a fresh place.
std::string copy_prep(const std::string& prep, const fs::path& to) {
    // The copy has to be recursive because the fragments lie in the "fragmented" subdirectory of
    // the prep directory.
    fs::create_directories(to);
    fs::copy(prep, to, fs::copy_options::recursive);
    return to.string();
}

// File hashes keyed by file name, so two prep directories in different places can be compared
// directly. Fragments deleted from the "fragmented" subdirectory do not alter the result, which
// the skipped-merge check relies on.
std::map<std::string, std::string> merged_files(const std::string& dir) { return test::file_hashes(dir); }

// Works out the expected result from the fragments independently of the merger and compares it
// position by position. A position with one copy must keep its exact bytes; one with several is
// compared by value, since its chunk is encoded anew.
TEST(Tile0Merger, RealRunCopiesSingleTilesAndMergesCopiesByCoverage) {
    StageOneOutput s1;
    const auto& r = s1.record;
    const std::string prep = s1.job.prep;
    // This load has to come before the merge, because it checks against stage ONE's index hash and
    // the merge replaces that hash in the same record.
    const auto fragmented = loadFragmentedZDM(zdm_path(prep, r->basename, true), nullptr, r->zdmHash);
    // The map sorts by (tz, fz, ti, fi), the order required of the merged index, so one iterator
    // can later walk it in step with the file's records. Each vector keeps the copies in the order
    // of the fragmented index, which matters for the average.
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>, std::vector<ZelMetadatumPtr>> copies;
    for (const auto& m : *fragmented) copies[{m->tz, m->fz, m->ti, m->fi}].push_back(m);
    std::size_t singles = 0, runs = 0;
    for (const auto& [k, v] : copies) (v.size() == 1 ? singles : runs) += 1;
    ASSERT_GT(singles, 0u);
    ASSERT_GT(runs, 0u) << "the fixture must write some tile positions in several copies";

    double progress = 0;
    merge(prep, prep, r, Tile0Merger::default_fragment_limit, 0, &progress);
    EXPECT_DOUBLE_EQ(progress, 100.0);

    // One record per position, in (tz, fz, ti, fi) order, the file's hash in the details.
    const std::string index = zdm_path(prep, r->basename, false);
    // The hash is checked in memory and again in the details read from disk, because a resumed job
    // sees nothing but the second.
    EXPECT_EQ(r->zdmHash, blake3_file_hex(index));
    EXPECT_EQ(details_on_disk(prep, r)->zdmHash, r->zdmHash);
    const auto inOrder = records_in_order(index);
    ASSERT_EQ(inOrder.size(), copies.size());
    auto key = copies.begin();
    for (const auto& rec : inOrder) {
        const auto m = make_zel_metadatum(rec);
        EXPECT_EQ(std::make_tuple(m->tz, m->fz, m->ti, m->fi), key->first);
        const auto bytes = chunk_at(prep, r->basename, *m, false);  // checks the record's hash
        const auto& from = key->second;
        // Equal bytes and an equal hash show that the chunk was copied as it stood, with no
        // decoding and encoding in between.
        if (from.size() == 1) {
            EXPECT_EQ(bytes, chunk_at(prep, r->basename, *from[0], true)) << m->keyString();
            EXPECT_EQ(m->hash, from[0]->hash);
        } else {
            // Coverage-weighted average of the copies, taken one after another.
            const DecodedTileChunk out = decode_tile_chunk(bytes.data(), bytes.size());
            EXPECT_EQ(out.ti, m->ti);
            EXPECT_EQ(out.fi, m->fi);
            cv::Mat value, cover;
            // The average is built up copy by copy, not over all copies at once, and the two
            // differ from three copies on. Three fully covered copies with values 0, 10 and 20
            // give (0 + 10) / 2 = 5 with coverage capped at 1, then (5 + 20) / 2 = 12.5, where a
            // plain mean would be 10.
            for (std::size_t c = 0; c < from.size(); ++c) {
                const auto in = chunk_at(prep, r->basename, *from[c], true);
                const DecodedTileChunk d = decode_tile_chunk(in.data(), in.size());
                cv::Mat v = values_of(d), w;
                // Coverage is kept as a fraction from 0 to 1, so mask byte 255 weighs 1 and byte
                // 128 weighs about 0.502.
                d.mask.convertTo(w, CV_64F, 1.0 / 255);
                v.convertTo(v, CV_64F);
                if (c == 0) {
                    value = v;
                    cover = w;
                    continue;
                }
                for (int p = 0; p < static_cast<int>(v.total()); ++p) {
                    const double a = cover.at<double>(p), b = w.at<double>(p), sum = a + b;
                    // A pixel that neither side covers has sum 0 and keeps its old value, which
                    // avoids a division by zero. Its coverage stays 0, so a later copy that covers
                    // it replaces the value outright.
                    if (sum > 0) value.at<double>(p) = (value.at<double>(p) * a + v.at<double>(p) * b) / sum;
                    // After each copy the coverage is rounded to a whole 1/255 and capped at 1, as
                    // it would be if held in an 8-bit mask. Without this step the weights for a
                    // third copy would drift from the merger's.
                    cover.at<double>(p) = std::min(1.0, std::round(sum * 255) / 255);
                }
            }
            const cv::Mat got = values_of(out);
            for (int p = 0; p < static_cast<int>(got.total()); ++p) {
                EXPECT_EQ(out.mask.at<std::uint8_t>(p), static_cast<int>(std::lround(cover.at<double>(p) * 255)));
                // Where nothing was covered the stored value means nothing, so just the mask is
                // compared there.
                if (out.mask.at<std::uint8_t>(p) == 0) continue;
                // Rounding to 8 bits moves a value by up to half a step, which is 0.5 / scale in
                // value units. The bound is a little wider to absorb float error: at scale 2 it is
                // 0.255 + 0.0001.
                EXPECT_NEAR(got.at<float>(p), value.at<double>(p), 0.51 / out.scale + 1e-4) << m->keyString();
            }
        }
        ++key;
    }

    // IQ: one record per key, each the first copy's bytes.
    const auto iqIn = loadFragmentedIQM(iqm_path(prep, r->basename, true), nullptr, "");
    const auto iqOut = loadIQM(iqm_path(prep, r->basename, false), false, nullptr, 0, r->iqmHash);
    // The set folds the copies of a key into one entry, so its size is the number of records the
    // merged IQ index must hold.
    std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>> keys;
    for (const auto& q : *iqIn) keys.insert({q->fes, q->ci, q->ti, q->fi});
    EXPECT_EQ(iqOut->size(), keys.size());

    const auto chk = load_merge_checkpoint(prep, r, test::logger_for_tests());
    EXPECT_EQ(chk.found, MergeCheckpointRead::Found::MERGE);
    EXPECT_TRUE(chk.state.complete);
}

// The same input is merged twice, once with the default fragment limit and once with a small one.
// The limit may change where chunks lie but not their bytes or their order.
TEST(Tile0Merger, RollsOverToTheNextFragment) {
    StageOneOutput s1;
    // Each merge gets its own copy of this record, because the first would otherwise leave its
    // merged hashes behind and the second could not match stage ONE's index.
    const auto stageOne = test::copy_record(s1.record);
    test::TempDir a, b;
    merge(s1.job.prep, a.str(), test::copy_record(stageOne));
    const auto whole = loadZDM(zdm_path(a.str(), stageOne->basename, false), false, nullptr, 0, "");
    std::uint64_t largest = 0;
    for (const auto& m : *whole) largest = std::max(largest, m->sizeBytes);
    // Three times the largest chunk means that any chunk fits into an empty fragment, while the
    // collection still needs several fragments.
    const std::uint64_t limit = largest * 3;
    const std::uint64_t last = merge(s1.job.prep, b.str(), test::copy_record(stageOne), limit);
    const auto split = loadZDM(zdm_path(b.str(), stageOne->basename, false), false, nullptr, 0, "");
    ASSERT_EQ(split->size(), whole->size());
    std::uint64_t files = 0;
    auto w = whole->begin();
    for (const auto& m : *split) {
        // Both sets iterate in the same order and were just found equal in size, so the two
        // iterators stay on the same tile.
        EXPECT_EQ(m->hash, (*w)->hash) << m->keyString();  // the same chunks
        EXPECT_LE(m->stopByte, limit);
        // Fragment numbers start at 0, so the highest number plus one is the count. The file with
        // that number must not exist, which is checked below.
        files = std::max(files, m->file + 1);
        ++w;
    }
    EXPECT_GE(files, 3u);
    for (std::uint64_t f = 0; f < files; ++f) {
        EXPECT_LE(fs::file_size(zds_path(b.str(), stageOne->basename, f, false)), limit);
    }
    EXPECT_FALSE(fs::exists(zds_path(b.str(), stageOne->basename, files, false)));
    EXPECT_GE(last, 0u);
}

// Pins the boundary: a chunk that ends exactly at the limit still belongs to the current fragment.
// That needs chunks of equal size, hence the same values and mask for all four and the size check
// before the merge.
TEST(Tile0Merger, RollOverAtTheExactLimit) {
    test::TempDir dir;
    HandFragments h(dir.path(), false);
    cv::Mat mask(4, 8, CV_8U, cv::Scalar(255));
    for (int t = 1; t <= 4; ++t) h.add(t, 0, ramp(0), mask);  // chunks of one size
    h.finish();
    const std::uint64_t s = h.chunks[0].size();
    ASSERT_EQ(h.chunks[3].size(), s);
    test::LogCapture info("Stage2", spdlog::level::info);
    // The second chunk ends exactly at the limit and stays; the third opens fragment 1 at 0.
    EXPECT_EQ(merge(h.prep, h.prep, h.record, 2 * s), 1u);
    EXPECT_TRUE(info.contains("zds file 0 grew to the max size"));
    // Fragment 1 also ends exactly at the limit, but no chunk follows it. A new fragment is opened
    // when the next chunk does not fit, not as soon as the current one is full, so there is no
    // message and no empty fragment 2.
    EXPECT_FALSE(info.contains("zds file 1 grew to the max size"));
    const auto out = loadZDM(zdm_path(h.prep, h.record->basename, false), false, nullptr, 0, "");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> at;
    for (const auto& m : *out) at.push_back({m->file, m->startBytes});
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {{0, 0}, {0, s}, {1, 0}, {1, s}};
    EXPECT_EQ(at, want);
}

// ---- The worked values ---------------------------------------------------------------------

struct Merged {
    DecodedTileChunk tile;
    cv::Mat values;
    ZelMetadatumPtr record;
};
// Reads back one merged tile by its place in the merged index's order, not by the order in which
// the fragments were added. With one position in the fixture, index 0 is the result of the whole
// run of copies.
Merged merged_tile(const HandFragments& h, std::size_t index = 0) {
    const auto out = loadZDM(zdm_path(h.prep, h.record->basename, false), false, nullptr, 0, "");
    auto it = out->begin();
    std::advance(it, static_cast<long>(index));
    const auto bytes = chunk_at(h.prep, h.record->basename, **it, false);
    Merged m{decode_tile_chunk(bytes.data(), bytes.size()), {}, *it};
    m.values = values_of(m.tile);
    return m;
}

// Small cases whose result can be worked out by hand. Two calls of add with the same first two
// arguments make two copies of one position, and these are what the merge combines.
TEST(Tile0Merger, WorkedValues) {
    const cv::Mat none(4, 8, CV_8U, cv::Scalar(0));
    const cv::Mat full(4, 8, CV_8U, cv::Scalar(255));
    cv::Mat left = none.clone(), right = none.clone();
    // Pixels with p % 8 below 4 belong to the left copy and the others to the right one, so the
    // halves never overlap and together cover the tile.
    left.colRange(0, 4).setTo(255);
    right.colRange(4, 8).setTo(255);
    {
        SCOPED_TRACE("disjoint halves");
        test::TempDir dir;
        HandFragments h(dir.path(), false);
        h.add(5, -2, ramp(0), left);
        h.add(5, -2, ramp(100), right);
        h.finish();
        merge(h.prep, h.prep, h.record);
        const Merged m = merged_tile(h);
        EXPECT_EQ(m.record->keyString(), "ti(5) fi(-2) tz(0) fz(0)");
        EXPECT_EQ(m.tile.ti, 5);
        EXPECT_EQ(m.tile.fi, -2);
        EXPECT_EQ(cv::countNonZero(m.tile.mask != 255), 0);
        for (int p = 0; p < 32; ++p) {
            // Each pixel must come unmixed from the copy that covers it: pixel 3 is 3 from the
            // first ramp, and its neighbour 4 is 104 from the second.
            const float want = (p % 8) < 4 ? static_cast<float>(p) : 100.0f + static_cast<float>(p);
            EXPECT_NEAR(m.values.at<float>(p), want, 0.51 / m.tile.scale) << p;
        }
        EXPECT_EQ(m.tile.peak.size(), m.tile.mean.size());
        // A merged tile carries the same image as peak and as mean.
        EXPECT_EQ(cv::countNonZero(m.tile.peak != m.tile.mean), 0);
    }
    {
        SCOPED_TRACE("coverage 128 twice");
        test::TempDir dir;
        HandFragments h(dir.path(), false);
        // Equal coverage gives equal weight: (10 * 128 + 20 * 128) / 256 = 15 at pixel 9. The
        // other pixels are the same in both copies and widen the value range, so the tile has a
        // real scale.
        cv::Mat half(4, 8, CV_8U, cv::Scalar(128)), valuesA = ramp(0), valuesB = ramp(0);
        valuesA.at<float>(9) = 10.0f;
        valuesB.at<float>(9) = 20.0f;
        h.add(0, 0, valuesA, half);
        h.add(0, 0, valuesB, half);
        h.finish();
        merge(h.prep, h.prep, h.record);
        const Merged m = merged_tile(h);
        EXPECT_NEAR(m.values.at<float>(9), 15.0f, 0.51 / m.tile.scale);
        EXPECT_EQ(m.tile.mask.at<std::uint8_t>(9), 255);  // 256 saturated
    }
    {
        SCOPED_TRACE("three copies, the third covers");
        test::TempDir dir;
        HandFragments h(dir.path(), false);
        // Pixel 3 is uncovered in the first two copies, so the running sum is still 0 when the
        // third arrives, and 77 must come through undiluted. Pixel 4 has coverage 0 in the third
        // copy and stays at the 4 of the first two.
        cv::Mat most = full.clone();
        most.at<std::uint8_t>(3) = 0;
        cv::Mat only = none.clone();
        only.at<std::uint8_t>(3) = 255;
        cv::Mat v3 = ramp(0);
        v3.at<float>(3) = 77.0f;
        h.add(1, 1, ramp(0), most);
        h.add(1, 1, ramp(0), most);
        h.add(1, 1, v3, only);
        h.finish();
        merge(h.prep, h.prep, h.record);
        const Merged m = merged_tile(h);
        EXPECT_NEAR(m.values.at<float>(3), 77.0f, 0.51 / m.tile.scale);
        EXPECT_NEAR(m.values.at<float>(4), 4.0f, 0.51 / m.tile.scale);
    }
    // With one value throughout, or nothing covered, there is no range to derive a scale from.
    // Both cases must end with scale 1, offset 0 and byte 128 everywhere, rather than a division
    // by an empty range.
    for (const bool covered : {true, false}) {
        SCOPED_TRACE(covered ? "one value" : "nothing covered");
        test::TempDir dir;
        HandFragments h(dir.path(), false);
        const cv::Mat flat(4, 8, CV_32F, cv::Scalar(42.0));
        h.add(2, 2, flat, covered ? left : none);
        h.add(2, 2, flat, covered ? right : none);
        h.finish();
        merge(h.prep, h.prep, h.record);
        const Merged m = merged_tile(h);
        EXPECT_EQ(m.tile.scale, 1.0f);
        EXPECT_EQ(m.tile.offset, 0.0f);
        EXPECT_EQ(cv::countNonZero(m.tile.mean != 128), 0);
    }
    {
        SCOPED_TRACE("a single first tile is copied, not merged");
        test::TempDir dir;
        HandFragments h(dir.path(), false);
        // This tile has a scale and offset of its own and no second copy. Its bytes must come out
        // equal to h.chunks[0], and the debug log must not mention a merge of it, while the
        // neighbour at fi 1 has two copies and must be logged.
        h.add(0, 0, ramp(0), full, 2.0f, 1.0f);
        h.add(0, 1, ramp(0), left);
        h.add(0, 1, ramp(0), right);
        h.finish();
        test::LogCapture debug("Stage2", spdlog::level::debug);
        merge(h.prep, h.prep, h.record);
        EXPECT_EQ(chunk_at(h.prep, h.record->basename, *merged_tile(h, 0).record, false), h.chunks[0]);
        EXPECT_FALSE(debug.contains("merge tiles ti(0) fi(0) together"));
        EXPECT_TRUE(debug.contains("merge tiles ti(0) fi(1) together"));
    }
}

TEST(Tile0Merger, IQKeepsTheFirstCopyOfAKey) {
    test::TempDir dir;
    HandFragments h(dir.path(), true);
    // An IQ test needs a tile too, since an empty tile index is refused.
    h.add(0, 0, ramp(0), cv::Mat(4, 8, CV_8U, cv::Scalar(255)));
    // The arguments are ti, fi, fes, ci and a fill value, whereas the merged index sorts by (fes,
    // ci, ti, fi). The chunk added last has fes 0 and therefore comes out first.
    h.addIQ(0, 0, 1, 0, 0x11);
    h.addIQ(0, 0, 1, 0, 0x22);  // the same key: dropped
    h.addIQ(1, 0, 1, 0, 0x33);
    h.addIQ(0, 0, 0, 5, 0x44);
    h.finish();
    double progress = 0;
    merge(h.prep, h.prep, h.record, Tile0Merger::default_fragment_limit, 0, &progress);
    EXPECT_DOUBLE_EQ(progress, 100.0);
    const auto out = loadIQM(iqm_path(h.prep, h.record->basename, false), false, nullptr, 0, h.record->iqmHash);
    ASSERT_EQ(out->size(), 3u);
    // (fes, ci, ti, fi) order: (0, 5, 0, 0), (1, 0, 0, 0) as its first copy, (1, 0, 1, 0).
    const std::vector<std::size_t> made = {3, 0, 2};
    std::size_t k = 0;
    for (const auto& q : *out) {
        // The fill values differ between the two copies of the repeated key, so comparing the
        // bytes shows which copy was kept.
        const auto bytes = read_chunk(iqs_path(h.prep, h.record->basename, q->file, false), q->startByte, q->sizeBytes,
                                      q->hash.data());
        EXPECT_EQ(bytes, h.iqChunks[made[k]]) << q->keyString();
        ++k;
    }
}

// ---- Stop and resume -------------------------------------------------------------------------

TEST(Tile0Merger, StopAndResumeAtEveryCheckpoint) {
    // An uninterrupted merge sets the reference, and a merge stopped at any of the chosen points
    // and then resumed must leave identical files, details and checkpoint included.
    StageOneOutput s1;
    const auto& r = s1.record;
    // An untouched copy of stage ONE's output, from which the reference and each stopped run
    // start. Merging in place would leave files and a checkpoint that affect the next run.
    const std::string model = s1.dir.str() + "/model";
    copy_prep(s1.job.prep, model);
    test::TempDir base;
    const std::string ref = copy_prep(model, base.path() / "p");
    const auto stageOne = test::copy_record(r);
    // A new copy for each merge, so that stageOne keeps the hashes of stage ONE throughout.
    const auto fresh = [&] { return test::copy_record(stageOne); };
    merge(ref, ref, fresh());
    const auto want = merged_files(ref);
    const std::size_t tiles = loadZDM(zdm_path(ref, r->basename, false), false, nullptr, 0, "")->size();
    const std::size_t iqTiles = loadIQM(iqm_path(ref, r->basename, false), false, nullptr, 0, "")->size();
    // The stop count runs on from the tile walk into the IQ walk. With 10 tiles and 4 IQ tiles, 10
    // stops between the walks, 11 after the first IQ tile and 14 after the last.
    const std::size_t all = tiles + iqTiles;

    // Stops inside the tile walk, between the walks, inside the IQ walk and after the last tile.
    for (const std::size_t at : {std::size_t{1}, tiles / 2, tiles, tiles + 1, all - 1, all}) {
        SCOPED_TRACE(at);
        test::TempDir d;
        const std::string prep = copy_prep(model, d.path() / "p");
        merge(prep, prep, fresh(), Tile0Merger::default_fragment_limit, at);
        const auto stopped = load_merge_checkpoint(prep, stageOne, test::logger_for_tests());
        EXPECT_EQ(stopped.found, MergeCheckpointRead::Found::MERGE);
        // Even a stop after the very last output leaves the checkpoint incomplete, so the resumed
        // run still has the finishing steps to do.
        EXPECT_FALSE(stopped.state.complete);
        // The job resumes from what is on disk: its details now hold the merged files' hashes, so
        // only the checkpoint knows stage ONE's.
        const auto resumed = details_on_disk(prep, stageOne);
        EXPECT_NE(resumed->zdmHash, stageOne->zdmHash);
        merge(prep, prep, resumed);
        EXPECT_EQ(merged_files(prep), want);
    }

    // A complete merge is skipped: nothing is read, nothing changes.
    for (const auto& e : fs::directory_iterator(fs::path(ref) / "fragmented")) {
        // With the data fragments gone, any attempt to merge again would fail on a missing file.
        // The fragmented indexes stay, because their hashes are checked even for a finished merge.
        if (e.path().extension() == ".zds" || e.path().extension() == ".iqs") fs::remove(e.path());
    }
    const auto resumed = details_on_disk(ref, stageOne);
    EXPECT_EQ(merge(ref, ref, resumed), 0u);
    EXPECT_EQ(merged_files(ref), want);
}

TEST(Tile0Merger, CrashBetweenTheFirstDetailsAndCheckpoint) {
    StageOneOutput s1;
    const auto& r = s1.record;
    test::TempDir base;
    const std::string ref = copy_prep(s1.job.prep, base.path() / "ref");
    const std::string prep = copy_prep(s1.job.prep, base.path() / "crash");
    const auto copyOf = [&] { return test::copy_record(r); };
    merge(ref, ref, copyOf());
    // The first save wrote the details (the empty merged files' hashes) and stopped before the
    // checkpoint, which is still stage ONE's.
    auto crashed = copyOf();
    // The hash of zero bytes is that of an empty file, so one value serves for both indexes. Stage
    // ONE's own hashes are now gone from the details.
    crashed->zdmHash = blake3_hex(nullptr, 0);
    crashed->iqmHash = crashed->zdmHash;
    ASSERT_TRUE(write_collection_details(prep, crashed, test::logger_for_tests(), true));
    // The hashes in these details do not match the fragmented indexes, so the merge has to take
    // stage ONE's from the checkpoint and start from the beginning.
    merge(prep, prep, details_on_disk(prep, r));
    EXPECT_EQ(merged_files(prep), merged_files(ref));
}

TEST(Tile0Merger, StageOneStoppedAndResumedThenMergedEqualsUninterrupted) {
    StageOneOutput s1;
    // Saved because the merge on the next line overwrites it, and put back afterwards so that
    // resumed stage ONE runs can be compared with it.
    const auto stageOneHash = s1.record->zdmHash;
    merge(s1.job.prep, s1.job.prep, s1.record);
    const auto want = merged_files(s1.job.prep);
    s1.record->zdmHash = stageOneHash;
    ASSERT_TRUE(want.count(s1.record->basename + ".zdm"));

    // Stopped after its first checkpoint and after a third and two thirds of them, then resumed.
    std::uint64_t checkpoints = 0;
    {
        // A full run in a directory of its own, made just to learn how many checkpoints stage ONE
        // writes.
        test::TempDir d;
        const test::StageOneJob job = test::make_stage_one_job(d.path());
        auto r = job.record();
        bool dry = false, spare = true;
        Tiler0 tiler(job.raw, job.prep, r, dry, spare, 6.5f * 32 * 16 * 22 / 1e9f);
        StageProgress progress;
        tiler.process(&progress);
        checkpoints = progress.checkpoints.load();
    }
    // With at least four checkpoints the divisions below give 1 or more. For 7 checkpoints the
    // stops are 1, 2 and 4.
    ASSERT_GT(checkpoints, 3u);
    for (const std::uint64_t k : {std::uint64_t{1}, checkpoints / 3, 2 * checkpoints / 3}) {
        SCOPED_TRACE(k);
        test::TempDir d;
        const test::StageOneJob job = test::make_stage_one_job(d.path());
        test::run_stage_one(job, k);
        // It did stop early.
        ASSERT_NE(test::file_hashes(fs::path(job.prep) / "fragmented"),
                  test::file_hashes(fs::path(s1.job.prep) / "fragmented"));
        // The same job without a stop count picks up from the checkpoint left in the prep
        // directory. Its index hash must equal that of the uninterrupted run before the merges are
        // compared.
        const auto record = test::run_stage_one(job);
        EXPECT_EQ(record->zdmHash, s1.record->zdmHash);
        merge(job.prep, job.prep, record);
        auto got = merged_files(job.prep);
        // A copy, since entries are erased from it below and the next stop needs the full map
        // again.
        auto expected = want;
        // The details and the checkpoint carry the stage-one run's counters; the collection does not.
        for (auto* m : {&got, &expected}) {
            m->erase(s1.record->basename + ".chk");
            m->erase(s1.record->basename + ".zdc");
        }
        EXPECT_EQ(got, expected);
    }
}

// Every IQ row stage ONE wrote (a covered row of any copy of a key) is in the merged ".iqs", with
// the same pixels, whether stage ONE ran through or was stopped and resumed. (A channel that two
// passes of a file group both reach is written by both, whole and alike; the first copy holds it.)
void expect_no_iq_row_lost(const std::string& prep, const std::shared_ptr<ZDCMetadata>& r) {
    using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
    // To be called after the merge, as the record must already hold the merged IQ index's hash for
    // the load that follows.
    const auto in = loadFragmentedIQM(iqm_path(prep, r->basename, true), nullptr, "");
    const auto out = loadIQM(iqm_path(prep, r->basename, false), false, nullptr, 0, r->iqmHash);
    std::map<Key, DecodedIQTileChunk> merged;
    for (const auto& q : *out) {
        const auto b = read_chunk(iqs_path(prep, r->basename, q->file, false), q->startByte, q->sizeBytes,
                                  q->hash.data());
        merged.emplace(Key{q->fes, q->ci, q->ti, q->fi}, decode_iq_tile_chunk(b.data(), b.size()));
    }
    // Counts the covered rows compared, so that the check cannot pass on input without any.
    std::size_t rows = 0;
    for (const auto& q : *in) {
        const auto b = read_chunk(iqs_path(prep, r->basename, q->file, true), q->startByte, q->sizeBytes,
                                  q->hash.data());
        const DecodedIQTileChunk c = decode_iq_tile_chunk(b.data(), b.size());
        const auto m = merged.find(Key{q->fes, q->ci, q->ti, q->fi});
        ASSERT_NE(m, merged.end()) << q->keyString();
        for (int y = 0; y < c.mask.rows; ++y) {
            // A row this copy does not cover says nothing about the merged chunk, where another
            // copy may have filled it.
            if (cv::countNonZero(c.mask.row(y)) == 0) continue;
            ++rows;
            EXPECT_EQ(cv::countNonZero(c.mask.row(y) != m->second.mask.row(y)), 0) << q->keyString() << " row " << y;
            cv::Mat diff;
            cv::absdiff(c.image.row(y), m->second.image.row(y), diff);
            // countNonZero accepts a single channel, so the row is reshaped to lay its channels
            // side by side first.
            EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0) << q->keyString() << " row " << y;
        }
    }
    EXPECT_GT(rows, 0u);
}

// Covers an uninterrupted stage ONE run and one stopped after its second checkpoint and resumed,
// since a resumed run could write its copies of a key differently.
TEST(Tile0Merger, NoIQRowOfStageOneIsLost) {
    {
        StageOneOutput s1;
        merge(s1.job.prep, s1.job.prep, s1.record);
        expect_no_iq_row_lost(s1.job.prep, s1.record);
    }
    test::TempDir d;
    const test::StageOneJob job = test::make_stage_one_job(d.path());
    test::run_stage_one(job, 2);
    const auto record = test::run_stage_one(job);
    merge(job.prep, job.prep, record);
    expect_no_iq_row_lost(job.prep, record);
}

// ---- Faults ----------------------------------------------------------------------------------

TEST(Tile0Merger, FinalCheckRunsBeforeTheCompleteCheckpoint) {
    // Uses the merger directly, because the hook is not reachable through merge(). The loop
    // damages the tile index in one round and the IQ index in the other, each of which has its own
    // error text.
    for (const bool iq : {false, true}) {
        SCOPED_TRACE(iq);
        test::TempDir dir;
        HandFragments h(dir.path(), true);
        h.add(0, 0, ramp(0), cv::Mat(4, 8, CV_8U, cv::Scalar(255)));
        h.addIQ(0, 0, 0, 0, 1);
        h.finish();
        Tile0Merger merger(h.prep, h.prep, h.record);
        const std::string victim = iq ? iqm_path(h.prep, h.record->basename, false)
                                      : zdm_path(h.prep, h.record->basename, false);
        // The hook runs when the merged indexes are written but not yet verified. Opening for both
        // reading and writing keeps the file's content, so one byte changes and the length does
        // not.
        merger.setBeforeFinalCheck([&] {
            std::fstream f(victim, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(3);
            f.put('\x7f');
        });
        StageProgress progress;
        EXPECT_EQ(test::error_text([&] { merger.process(progress); }), iq ? "iqm hash mismatch" : "zdm hash mismatch");
        EXPECT_FALSE(load_merge_checkpoint(h.prep, h.record, test::logger_for_tests()).state.complete);
    }
}

// Each case builds fragments, may damage them, and expects the merge to stop with a given text and
// without a complete checkpoint.
TEST(Tile0Merger, RefusesDamagedInput) {
    const cv::Mat full(4, 8, CV_8U, cv::Scalar(255));
    struct Case {
        const char* name;
        std::function<void(HandFragments&)> make;
        std::function<void(HandFragments&)> damage;
        std::string error;  // a part of the error text
    };
    // Inverting the lowest bit changes the byte whatever its value. The seek before the write is
    // required, as a file stream may not switch from reading to writing without one, and it also
    // returns to the byte just read.
    const auto flip = [](const std::string& path, std::uint64_t at) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(at));
        const char c = static_cast<char>(f.get());
        f.seekp(static_cast<std::streamoff>(at));
        f.put(static_cast<char>(c ^ 1));
    };
    const auto twoCopies = [](float scale) {
        // The inner function is called after twoCopies has returned, so it takes the scale by
        // value and makes its own mask instead of referring to locals that are gone.
        return [scale](HandFragments& h) {
            const cv::Mat full(4, 8, CV_8U, cv::Scalar(255));
            // A sound first copy at the same position forces the merge to decode the second and
            // use its scale.
            h.add(0, 0, ramp(0), full);
            TileChunkFields f;
            const auto png = encode_png(cv::Mat(4, 8, CV_8U, cv::Scalar(3)));
            f.scale = scale;
            // The fields hold pointers to the encoded image, so png has to live until
            // build_tile_chunk has returned.
            f.mean = f.peak = f.mask = &png;
            h.addRaw(0, 0, build_tile_chunk(f));
        };
    };
    // An empty damage function means the input is already bad when made. The error strings are
    // fragments of the full text, which can also contain paths.
    const std::vector<Case> cases = {
        {"single copy changed", [&](HandFragments& h) { h.add(0, 0, ramp(0), full); },
         [&](HandFragments& h) { flip(zds_path(h.prep, h.record->basename, 0, true), 20); },
         ".zds changed between stage 1 and stage 2 processing. You must re-process with Force Clean enabled"},
        {"copy of a run changed",
         [&](HandFragments& h) {
             h.add(0, 0, ramp(0), full);
             h.add(0, 0, ramp(0), full);
         },
         [&](HandFragments& h) { flip(zds_path(h.prep, h.record->basename, 0, true), 20); },
         ".zds data changed between stage 1 and stage 2 processing."},
        {"fragment cut short", [&](HandFragments& h) { h.add(0, 0, ramp(0), full); },
         [&](HandFragments& h) { fs::resize_file(zds_path(h.prep, h.record->basename, 0, true), 10); },
         ".zds changed between stage 1 and stage 2"},
        {"fragment missing",
         [&](HandFragments& h) {
             h.add(0, 0, ramp(0), full);
             h.add(0, 1, ramp(0), full, 1.0f, 0.0f, 1);
         },
         [&](HandFragments& h) { fs::remove(zds_path(h.prep, h.record->basename, 1, true)); }, "-1.zds: No such file"},
        {"not a tile chunk",
         [&](HandFragments& h) { h.addRaw(0, 0, std::vector<std::uint8_t>(64, 0xee)); },
         {},
         "is not a valid tile chunk"},
        {"scale zero", twoCopies(0.0f), {}, "the scale must be positive and finite"},
        {"scale negative", twoCopies(-2.0f), {}, "the scale must be positive and finite"},
        {"scale not a number",
         twoCopies(std::numeric_limits<float>::quiet_NaN()),
         {},
         "the scale must be positive and finite"},
        {"scale infinite",
         twoCopies(std::numeric_limits<float>::infinity()),
         {},
         "the scale must be positive and finite"},
        {"empty index", [](HandFragments&) {}, {}, "Unable to read anything from file zdm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        HandFragments h(dir.path(), false);
        c.make(h);
        h.finish();
        // Damage comes after finish(), so the recorded hashes still describe the original bytes
        // and the change can be noticed.
        if (c.damage) c.damage(h);
        const std::string e = test::error_text([&] { merge(h.prep, h.prep, h.record); });
        EXPECT_NE(e.find(c.error), std::string::npos) << e;
        EXPECT_FALSE(load_merge_checkpoint(h.prep, h.record, test::logger_for_tests()).state.complete);
        // The missing fragment holds the second tile, yet not even the merged index may exist, so
        // the fragments are checked ahead of the first tile.
        if (std::string(c.name) == "fragment missing") {
            EXPECT_FALSE(fs::exists(zdm_path(h.prep, h.record->basename, false)));  // before any output
        }
    }
}

TEST(Tile0Merger, RefusesAnIQChunkThatIsNoTable) {
    test::TempDir dir;
    HandFragments h(dir.path(), true);
    h.add(0, 0, ramp(0), cv::Mat(4, 8, CV_8U, cv::Scalar(255)));
    h.addIQ(0, 0, 0, 0, 1);
    // The bad chunk has a key of its own (ci 1), so nothing competes with it. Its content is still
    // checked, although its hash matches and it would merely be copied.
    h.addRawIQ(0, 0, 0, 1, std::vector<std::uint8_t>(64, 0xee));
    h.finish();
    const std::string e = test::error_text([&] { merge(h.prep, h.prep, h.record); });
    EXPECT_NE(e.find("is not a valid IQ tile chunk"), std::string::npos) << e;
}

TEST(Tile0Merger, CheckpointFaults) {
    const cv::Mat full(4, 8, CV_8U, cv::Scalar(255));
    {
        SCOPED_TRACE("fragmented index changed after the merge");
        test::TempDir dir;
        HandFragments h(dir.path(), false);
        h.add(0, 0, ramp(0), full);
        h.finish();
        merge(h.prep, h.prep, h.record);
        // One appended byte changes the file's hash. The merge is complete and has nothing left to
        // do, but it must still notice that its input is no longer the same.
        std::ofstream(zdm_path(h.prep, h.record->basename, true), std::ios::binary | std::ios::app) << "x";
        EXPECT_EQ(test::error_text([&] { merge(h.prep, h.prep, details_on_disk(h.prep, h.record)); }),
                  "Fragmented zdm hash mismatch");
    }
    {
        SCOPED_TRACE("IQ on, but the checkpoint has no iqm hash");
        test::TempDir dir;
        HandFragments h(dir.path(), true);
        h.add(0, 0, ramp(0), full);
        h.addIQ(0, 0, 0, 0, 1);
        h.finish();
        // An incomplete checkpoint with stage ONE's tile index hash and an empty IQ one, while the
        // record has IQ switched on.
        save_merge_checkpoint(h.prep, h.record, {false, h.record->zdmHash, ""}, "", "", test::logger_for_tests());
        EXPECT_EQ(test::error_text([&] { merge(h.prep, h.prep, h.record); }), "Fragmented iqm hash is empty");
    }
}

TEST(Tile0Merger, WriteFailureNamesTheFile) {
    test::TempDir dir;
    HandFragments h(dir.path(), false, 64, 64);
    // Noise hardly compresses, so 40 tiles of 64 x 64 pixels, 163,840 in all, cannot fit into the
    // small file system. The fixed seed makes each run fail alike.
    cv::RNG rng(7);
    for (int t = 0; t < 40; ++t) {
        cv::Mat noise(64, 64, CV_32F);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
        h.add(t, 0, noise, cv::Mat(64, 64, CV_8U, cv::Scalar(255)));
    }
    h.finish();
    // The callback reports through its return code and stderr instead of test macros. The code -1
    // is kept for a machine where the file system cannot be mounted, and the test is then skipped.
    const int rc = test::run_in_tiny_tmpfs(64 * 1024, [&](const fs::path& out) {
        const std::string e = test::error_text([&] { merge(h.prep, out.string(), h.record); });
        const std::string file = zds_path(out.string(), h.record->basename, 0, false);
        if (e.find("Failed to write") == std::string::npos || e.find(file) == std::string::npos) {
            std::fprintf(stderr, "unexpected error: %s\n", e.c_str());
            return 1;
        }
        return 0;
    });
    if (rc == -1) GTEST_SKIP() << "no tmpfs here";
    EXPECT_EQ(rc, 0);
}

// The merge's own texts where it creates its files: an output path taken by a directory cannot be
// opened.
TEST(Tile0Merger, OutputsThatCannotBeOpenedAreNamedByKind) {
    const cv::Mat full(4, 8, CV_8U, cv::Scalar(255));
    using PathOf = std::function<std::string(const HandFragments&)>;
    struct Case {
        const char* name;
        PathOf blocked;            // the path made a directory
        std::uint64_t blockAfter;  // outputs before it is made (0: before the merge)
        bool iqLimit;              // fragments hold one IQ chunk, else one tile chunk
        const char* error;
    };
    const PathOf zds0 = [](const HandFragments& h) { return zds_path(h.prep, h.record->basename, 0, false); };
    const PathOf zdm = [](const HandFragments& h) { return zdm_path(h.prep, h.record->basename, false); };
    const PathOf iqs0 = [](const HandFragments& h) { return iqs_path(h.prep, h.record->basename, 0, false); };
    const PathOf iqm = [](const HandFragments& h) { return iqm_path(h.prep, h.record->basename, false); };
    const PathOf zds1 = [](const HandFragments& h) { return zds_path(h.prep, h.record->basename, 1, false); };
    const PathOf iqs1 = [](const HandFragments& h) { return iqs_path(h.prep, h.record->basename, 1, false); };
    // A walk empties what an earlier run left, so the next fragment is blocked once its walk has
    // written its first output (the tile walk writes two).
    const Case cases[] = {
        {"data fragment", zds0, 0, false, "Unable to open .zds file 0"},
        {"index", zdm, 0, false, "Unable to open .zdm file 0"},
        {"IQ data fragment", iqs0, 0, false, "Unable to open .iqs file 0"},
        {"IQ index", iqm, 0, false, "Unable to open .iqm file 0"},
        {"next data fragment", zds1, 1, false, "Failed to open zds file 1 after previous grew to the max size"},
        {"next IQ data fragment", iqs1, 3, true, "Failed to open iqs file 1 after previous grew to the max size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        HandFragments h(dir.path(), true);
        h.add(0, 0, ramp(0), full);
        h.add(1, 0, ramp(1), full);
        h.addIQ(0, 0, 0, 0, 1);
        h.addIQ(1, 0, 0, 0, 2);
        h.finish();
        // A limit of exactly one chunk makes the next chunk of that kind need fragment 1, whose
        // path is blocked by then. For IQ the block comes after output 3: two tiles, then the
        // first IQ chunk.
        const std::uint64_t limit = c.iqLimit ? h.iqChunks[0].size() : h.chunks[0].size();
        const std::string blocked = c.blocked(h);
        Tile0Merger merger(h.prep, h.prep, h.record, c.blockAfter == 0 ? Tile0Merger::default_fragment_limit : limit);
        if (c.blockAfter == 0) fs::create_directories(blocked);
        // Outputs are counted from 1, so a case with blockAfter 0 never matches here and relies on
        // the directory made above.
        merger.setOnOutput([&](std::uint64_t n) {
            if (n == c.blockAfter) fs::create_directories(blocked);
        });
        StageProgress progress;
        EXPECT_EQ(test::error_text([&] { merger.process(progress); }), c.error);
    }
}

// With IQ on, the tile walk fills the first half of the stage's progress and the IQ walk the
// second; without, the tile walk fills it all.
TEST(Tile0Merger, ProgressBaseOfEachWalk) {
    const cv::Mat full(4, 8, CV_8U, cv::Scalar(255));
    for (const bool iq : {false, true}) {
        SCOPED_TRACE(iq);
        test::TempDir dir;
        HandFragments h(dir.path(), iq);
        for (int t = 0; t < 4; ++t) h.add(t, 0, ramp(static_cast<float>(t)), full);
        if (iq) {
            for (int t = 0; t < 2; ++t) h.addIQ(t, 0, 0, 0, static_cast<std::uint8_t>(t + 1));
        }
        h.finish();
        Tile0Merger merger(h.prep, h.prep, h.record);
        StageProgress progress;
        std::vector<double> seen;
        // The hook runs after the progress has been updated, so the first value seen is that of
        // one finished output, not 0.
        merger.setOnOutput([&](std::uint64_t) { seen.push_back(progress.value.load()); });
        merger.process(progress);
        // Four tiles share the first 50 in steps of 12.5 and two IQ tiles share the rest in steps
        // of 25; without IQ the tiles step by 25 up to 100. These numbers are exact in binary, so
        // comparing with == works.
        const std::vector<double> want = iq ? std::vector<double>{12.5, 25, 37.5, 50, 75, 100}
                                            : std::vector<double>{25, 50, 75, 100};
        EXPECT_EQ(seen, want);
    }
}

}  // namespace
}  // namespace zelvane

/*
 * Runs the stages while recording the paths they flush to disk, and checks that a checkpoint
 * reaches the disk only after the data it names. SyncTrace gathers the paths in flush order,
 * checkpoints() cuts that list at the flush of the temporary checkpoint file, and expect_durable()
 * checks the order inside one such piece. Unflushed works live instead: the trace hands it each
 * path as it is flushed, and it compares file sizes at the moment of a checkpoint. Where a trace
 * is declared decides which stages it sees.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "data/file_naming.hpp"
#include "data/stage_progress.hpp"
#include "data/zdc_metadata.hpp"
#include "level_n/tile0_merger.hpp"
#include "level_n/tiler_n.hpp"
#include "merge_fixtures.hpp"
#include "support/merged_collection.hpp"
#include "support/sync_trace.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// The flushes of one checkpoint: those after the previous checkpoint's directory flush, up to and
// including this checkpoint's temporary file.
struct Checkpoint {
    // In flush order; the last entry is the temporary checkpoint file itself.
    std::vector<std::string> before;
    // Empty when the trace ends with the temporary file.
    std::string after;  // the flush right after it (its directory, after the rename)
};

// Walks the trace once and closes an entry at each flush of the temporary checkpoint file. The
// paths a, details.tmp, chk.tmp, prep give one entry: before holds the first three and after is
// prep. Flushes behind the last checkpoint end up in no entry.
std::vector<Checkpoint> checkpoints(const std::vector<std::string>& paths, const std::string& dir,
                                    const std::string& basename) {
    const fs::path chk = chk_path(dir, basename) + ".tmp";
    std::vector<Checkpoint> out;
    Checkpoint current;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        current.before.push_back(paths[i]);
        if (fs::path(paths[i]) != chk) continue;
        current.after = i + 1 < paths.size() ? paths[i + 1] : "";
        out.push_back(current);
        current = {};
    }
    return out;
}

// Where in the checkpoint's flushes the first one that `is` holds lies; -1 when none does.
long find(const Checkpoint& c, const std::function<bool(const fs::path&)>& is) {
    const auto it = std::find_if(c.before.begin(), c.before.end(), [&](const std::string& p) { return is(p); });
    return it == c.before.end() ? -1 : static_cast<long>(it - c.before.begin());
}

// Compares as paths rather than as text, so a doubled separator makes no difference. The path is
// captured by value because the predicate outlives the argument.
std::function<bool(const fs::path&)> named(const std::string& path) {
    return [p = fs::path(path)](const fs::path& q) { return q == p; };
}
// Any data fragment "{basename}-{n}{ext}" of the directory.
std::function<bool(const fs::path&)> fragment_of(const std::string& dir, const std::string& basename,
                                                 const std::string& ext) {
    return [=](const fs::path& q) {
        const std::string name = q.filename().string();
        // Searching backwards from position 0 tests for a prefix. The dash leaves out
        // "{basename}.zdm", and a name ending in ".zds.tmp" has the extension ".tmp", so it does
        // not match either.
        return q.parent_path() == fs::path(dir) && name.rfind(basename + "-", 0) == 0 && q.extension() == ext;
    };
}

// The files a checkpoint names are flushed before the details and the checkpoint are written, the
// directory of the files as well, and the checkpoint's directory after its rename.
void expect_durable(const Checkpoint& c, const std::string& prep, const std::string& basename,
                    const std::vector<std::function<bool(const fs::path&)>>& files, const std::string& filesDir) {
    EXPECT_EQ(fs::path(c.after), fs::path(prep)) << "the checkpoint's directory after its rename";
    // The details are the middle of the chain: the files and their directory come before them, the
    // checkpoint's temporary file after. The comparisons below need this position, hence the
    // ASSERT, which leaves only this helper and not the calling test.
    const long details = find(c, named(zdc_path(prep, basename) + ".tmp"));
    ASSERT_GE(details, 0) << "the details are written first";
    for (std::size_t k = 0; k < files.size(); ++k) {
        const long at = find(c, files[k]);
        // A missing file gives -1, which would pass the comparison with the details, so presence
        // needs its own check.
        EXPECT_GE(at, 0) << "file " << k << " is flushed";
        EXPECT_LT(at, details) << "file " << k << " before the details";
    }
    const long dir = find(c, named(filesDir));
    EXPECT_GE(dir, 0) << "the directory of the files is flushed";
    EXPECT_LT(dir, details);
}

TEST(Durability, StageOneFlushesItsFragmentsBeforeEachCheckpoint) {
    test::TempDir root;
    const auto job = test::make_stage_one_job(root.path());
    test::SyncTrace trace;
    const auto record = test::run_stage_one(job);
    const std::string fragmented = (fs::path(job.prep) / "fragmented").string();
    const auto all = checkpoints(trace.paths(), job.prep, record->basename);
    // Also keeps the loop below from passing on an empty list.
    ASSERT_GE(all.size(), 3u);
    for (const auto& c : all) {
        expect_durable(c, job.prep, record->basename,
                       {named(zdm_path(job.prep, record->basename, true)),
                        fragment_of(fragmented, record->basename, ".zds"),
                        named(iqm_path(job.prep, record->basename, true)),
                        fragment_of(fragmented, record->basename, ".iqs")},
                       fragmented);
    }
}

TEST(Durability, TheMergeFlushesItsFilesBeforeTheCompleteCheckpoint) {
    test::TempDir root;
    const auto job = test::make_stage_one_job(root.path());
    const auto record = test::run_stage_one(job);
    // Started after stage ONE, so the count of 2 below holds the merge's own checkpoints and none
    // of stage ONE's.
    test::SyncTrace trace;
    Tile0Merger merger(job.prep, job.prep, record);
    StageProgress progress;
    merger.process(progress);
    const auto all = checkpoints(trace.paths(), job.prep, record->basename);
    ASSERT_EQ(all.size(), 2u) << "not complete, then complete";
    expect_durable(all[1], job.prep, record->basename,
                   {named(zdm_path(job.prep, record->basename, false)), fragment_of(job.prep, record->basename, ".zds"),
                    named(iqm_path(job.prep, record->basename, false)),
                    fragment_of(job.prep, record->basename, ".iqs")},
                   job.prep);
}

TEST(Durability, StageThreeFlushesItsFilesBeforeEachPilesCheckpoint) {
    test::TempDir dir;
    const auto record = test::collection_record(8, 8);
    test::write_merged_collection(dir.str(), record, test::noise_tiles(24, 3, 8, 8));
    test::SyncTrace trace;
    // Room for piles of about 20 tiles: several checkpoints.
    TilerN tiler(record, dir.str(), static_cast<float>(20.5 * 8 * 8 * 9 / 1e9));
    StageProgress progress;
    tiler.process(progress);
    const auto all = checkpoints(trace.paths(), dir.str(), record->basename);
    ASSERT_GE(all.size(), 3u);
    // The stage's own counter has to agree with the trace, so a checkpoint counted without a flush
    // of its temporary file would show up here.
    EXPECT_EQ(all.size(), progress.checkpoints.load());
    for (const auto& c : all) {
        expect_durable(c, dir.str(), record->basename,
                       {named(zdm_path(dir.str(), record->basename, false)),
                        fragment_of(dir.str(), record->basename, ".zds")},
                       dir.str());
    }
}

// At every checkpoint, no data or index file of the directory holds bytes that were not flushed:
// the size of each file then is its size when it was last flushed (files there before the stage
// count as flushed). Small fragments make every stage roll over, so full fragments are covered.
class Unflushed {
public:
    // Takes the sizes found now as flushed, so it has to be built before the stage under test
    // starts writing.
    Unflushed(const std::string& dir, const std::string& basename)
        : dir_(dir), chk_(chk_path(dir, basename) + ".tmp"), basename_(basename) {
        for (const auto& f : files()) flushed_[f] = size(f);
    }
    // Receives the flushed paths in order. A data file flushed at 4096 bytes and grown to 6000 by
    // the next checkpoint lands in bad. The size is kept under the flushed name, so a flush under
    // a temporary name does not cover the file it is renamed to.
    void at(const std::string& path) {
        if (fs::path(path) == fs::path(chk_)) {
            ++checkpoints;
            for (const auto& f : files()) {
                // For a file with no flush on record the map yields 0, so a new file with content
                // is reported and an empty one is not.
                if (size(f) != flushed_[f]) bad.push_back(f.filename().string());
            }
        } else if (fs::path(path).parent_path() == fs::path(dir_)) {
            flushed_[fs::path(path)] = size(path);
        }
    }
    std::size_t checkpoints = 0;
    std::vector<std::string> bad;  // files with bytes a checkpoint saw unflushed

private:
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            const auto ext = e.path().extension();
            const bool ours = e.path().filename().string().rfind(basename_, 0) == 0;
            if (ours && (ext == ".zds" || ext == ".zdm" || ext == ".iqs" || ext == ".iqm")) out.push_back(e.path());
        }
        return out;
    }
    // Gives 0 for a file that is gone or unreadable instead of throwing out of the flush callback.
    static std::uintmax_t size(const fs::path& p) {
        std::error_code ec;
        const auto n = fs::file_size(p, ec);
        return ec ? 0 : n;
    }
    std::string dir_, chk_, basename_;
    std::map<fs::path, std::uintmax_t> flushed_;
};

TEST(Durability, NoCheckpointSeesUnflushedBytesEvenWhenFragmentsRollOver) {
    {
        SCOPED_TRACE("stage TWO");
        test::TempDir root;
        const auto job = test::make_stage_one_job(root.path());
        const auto record = test::run_stage_one(job);
        Unflushed check(job.prep, record->basename);
        // The callback refers to check, which is declared first so that it is destroyed after the
        // trace.
        test::SyncTrace trace([&](const std::string& p) { check.at(p); });
        Tile0Merger merger(job.prep, job.prep, record, 4096);
        StageProgress progress;
        merger.process(progress);
        EXPECT_EQ(check.checkpoints, 2u);
        EXPECT_TRUE(fs::exists(zds_path(job.prep, record->basename, 2, false))) << "fragments rolled over";
        // Compared with an empty list rather than tested with empty(), so a failure prints the
        // file names.
        EXPECT_EQ(check.bad, std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("stage THREE");
        test::TempDir dir;
        const auto record = test::collection_record(8, 8);
        test::write_merged_collection(dir.str(), record, test::noise_tiles(24, 3, 8, 8));
        Unflushed check(dir.str(), record->basename);
        test::SyncTrace trace([&](const std::string& p) { check.at(p); });
        // A tile of 8 x 8 pixels at 9 bytes takes 576 bytes, so 20.5 tiles make 11808 bytes,
        // passed in units of 1e9 bytes. The half tile leaves slack for the rounding to float. The
        // small last argument makes the fragments roll over.
        TilerN tiler(record, dir.str(), static_cast<float>(20.5 * 8 * 8 * 9 / 1e9), 2048);
        StageProgress progress;
        tiler.process(progress);
        EXPECT_GE(check.checkpoints, 3u);
        EXPECT_TRUE(fs::exists(zds_path(dir.str(), record->basename, 2, false))) << "fragments rolled over";
        EXPECT_EQ(check.bad, std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace zelvane

// What the merge relies on of the services it uses: stage ONE's output and checkpoint, the
// fragmented index loaders and the logger it writes to.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/logger_registry.hpp"
#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/index_files.hpp"
#include "tile_store/tile_chunk.hpp"
#include "level_n/level_n_checkpoint.hpp"
#include "merge_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

TEST(MergeContracts, StageOneOutputIsWhatTheMergeReads) {
    test::TempDir dir;
    const test::StageOneJob job = test::make_stage_one_job(dir.path());
    const auto r = test::run_stage_one(job);
    const std::string zdm = zdm_path(job.prep, r->basename, true);
    const std::string iqm = iqm_path(job.prep, r->basename, true);
    // The details hold the hashes of the fragmented index files, and so does stage ONE's checkpoint.
    EXPECT_EQ(r->zdmHash, blake3_file_hex(zdm));
    EXPECT_EQ(r->iqmHash, blake3_file_hex(iqm));
    const auto chk = load_merge_checkpoint(job.prep, r, test::logger_for_tests());
    EXPECT_EQ(chk.found, MergeCheckpointRead::Found::STAGE_ONE);
    EXPECT_EQ(chk.state.fragmentedZdmHash, r->zdmHash);
    EXPECT_EQ(chk.state.fragmentedIqmHash, r->iqmHash);
    // Level 0 only; every chunk is a tile chunk of the record's key whose BLAKE3 is its hash.
    const auto records = loadFragmentedZDM(zdm, nullptr, r->zdmHash);
    ASSERT_FALSE(records->empty());
    for (const auto& m : *records) {
        EXPECT_EQ(m->tz, 0);
        EXPECT_EQ(m->fz, 0);
        const auto bytes = read_chunk(zds_path(job.prep, r->basename, m->file, true), m->startBytes, m->sizeBytes,
                                      m->hash.data());
        const DecodedTileChunk d = decode_tile_chunk(bytes.data(), bytes.size());
        EXPECT_EQ(d.ti, m->ti);
        EXPECT_EQ(d.fi, m->fi);
        EXPECT_GT(d.scale, 0.0f);
        EXPECT_EQ(d.mean.rows, r->tileSize.height);
        EXPECT_EQ(d.mean.cols, r->tileSize.width);
        EXPECT_EQ(d.mask.size(), d.mean.size());
    }
    const auto iq = loadFragmentedIQM(iqm, nullptr, r->iqmHash);
    ASSERT_FALSE(iq->empty());
    for (const auto& q : *iq) {
        const auto bytes = read_chunk(iqs_path(job.prep, r->basename, q->file, true), q->startByte, q->sizeBytes,
                                      q->hash.data());
        EXPECT_EQ(decode_iq_tile_chunk(bytes.data(), bytes.size()).ci, q->ci);
    }
}

TEST(MergeContracts, FragmentedLoadersKeepEveryCopyInFileOrder) {
    test::TempDir dir;
    test::HandFragments h(dir.path(), true);
    const cv::Mat v(4, 8, CV_32F, cv::Scalar(1.0)), m(4, 8, CV_8U, cv::Scalar(255));
    h.add(2, 0, v, m);
    h.add(1, 5, v, m);
    h.add(1, 5, v * 2, m);  // the second copy of (1, 5)
    h.add(1, -1, v, m);
    h.addIQ(0, 0, 1, 0, 1);
    h.addIQ(0, 0, 0, 3, 2);
    h.addIQ(0, 0, 1, 0, 3);
    h.finish();
    const auto zdm = loadFragmentedZDM(zdm_path(h.prep, h.record->basename, true), nullptr, h.record->zdmHash);
    std::vector<std::pair<std::int64_t, std::int64_t>> keys;
    std::vector<std::uint64_t> starts;
    for (const auto& r : *zdm) {
        keys.push_back({r->ti, r->fi});
        starts.push_back(r->startBytes);
    }
    // (tz, fz, ti, fi) order, equal keys in the order they were written.
    EXPECT_EQ(keys, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, -1}, {1, 5}, {1, 5}, {2, 0}}));
    EXPECT_LT(starts[1], starts[2]);
    const auto iqm = loadFragmentedIQM(iqm_path(h.prep, h.record->basename, true), nullptr, h.record->iqmHash);
    std::vector<std::int64_t> fes;
    std::vector<std::uint64_t> iqStarts;
    for (const auto& q : *iqm) {
        fes.push_back(q->fes);
        iqStarts.push_back(q->startByte);
    }
    EXPECT_EQ(fes, (std::vector<std::int64_t>{0, 1, 1}));  // (fes, ci, ti, fi) order
    EXPECT_LT(iqStarts[1], iqStarts[2]);
    // A changed index is refused by its expected hash.
    EXPECT_THROW(loadFragmentedZDM(zdm_path(h.prep, h.record->basename, true), nullptr, std::string(64, '0')),
                 std::runtime_error);
    // A file that cannot be read hashes to an empty text.
    EXPECT_EQ(blake3_file_hex((dir.path() / "missing").string()), "");
}

TEST(MergeContracts, TheStageLoggerIsRegistered) {
    const auto logger = get_logger("Stage2", "");
    ASSERT_TRUE(logger);
    test::LogCapture capture("Stage2", spdlog::level::debug);
    logger->debug("probe");
    EXPECT_TRUE(capture.contains("probe"));
}

}  // namespace
}  // namespace zelvane

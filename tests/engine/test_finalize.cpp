/*
 * Runs the engine's finalisation on a small merged collection and checks what it leaves behind.
 * The fixture builds the prep directory and puts the cloud record, a test may damage or extend
 * them, and finalize_and_cleanup is then called directly, without a running job. Results are
 * judged by the public and prep directories, the stored cloud item, the log and the step read back
 * from the checkpoint. The fixture's record is handed to finalisation as a shared object, so a
 * test that finalises twice must mind which hashes it then holds. Step 0 here means that
 * publication is not yet recorded, and a completed run ends at step 2.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>

#include "checkpoint_generated.h"
#include "cloud/zdc_cloud_item.hpp"
#include "data/collection_files.hpp"
#include "data/file_naming.hpp"
#include "data/index_files.hpp"
#include "engine/engine.hpp"
#include "support/engine_cloud.hpp"
#include "support/engine_job.hpp"
#include "support/log_capture.hpp"
#include "support/merged_collection.hpp"
#include "support/open_engine.hpp"
#include "support/sync_trace.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// A merged collection of 6 tiles in three fragments in prep, a stage-one leftover in
// "fragmented", its ".uuid" and its cloud record: what stage THREE hands to finalisation.
class Finalize : public ::testing::Test {
protected:
    // Plays the steps that would come before finalisation in a job. A fatal failure here keeps the
    // test body from running, so no test works on a half-built collection.
    void SetUp() override {
        if (!test::EngineCloud::get().ok()) GTEST_FAIL() << test::EngineCloud::get().moto.why_not_running();
        auth = test::EngineCloud::get().login();
        ASSERT_TRUE(auth);
        engine = std::make_unique<test::OpenEngine>(auth);
        engine->collections_table = test::EngineCloud::get().new_table();
        engine->prep_dir = (root / "prep").string();
        engine->public_dir = (root / "public").string();
        fs::create_directories(root / "public");
        record = test::collection_record(16, 16, "final");
        record->uuid = "12345678-1234-1234-1234-123456789abc";
        engine->collection_id = record->basename;
        const auto tiles = test::noise_tiles(6, 1, 16, 16);
        // Two tiles a fragment.
        std::size_t biggest = 0;
        // The size limit follows from the largest chunk: if that were 300 bytes the limit would be
        // 601, so any two chunks fit in one fragment, and 6 tiles at two a fragment give the 3
        // fragments asserted below.
        for (const auto& t : tiles) biggest = std::max(biggest, test::level0_chunk(t).size());
        fragments = test::write_merged_collection(engine->prep_dir, record, tiles, 2 * biggest + 1);
        ASSERT_EQ(fragments, 3u);
        // The stream is a temporary that closes at the end of the statement, so the text is
        // written out before finalisation looks for it.
        std::ofstream(uuid_path(engine->prep_dir, record->basename)) << record->uuid;
        fs::create_directories(root / "prep" / "fragmented");
        // One leftover begins with the collection's id and must be removed. The other has the id
        // only after an "x" and must stay, which tells a prefix match from a search anywhere in
        // the name.
        std::ofstream(root / "prep" / "fragmented" / (record->basename + "-0.zds")) << "x";
        std::ofstream(root / "prep" / "fragmented" / ("x" + record->basename + ".zdm")) << "x";
        // Finalisation's own put is refused when the table holds no record of the collection, so
        // one has to be stored first.
        ASSERT_TRUE(engine->put_collection_item(record));
    }
    std::string pub(const std::string& name) const { return (root / "public" / name).string(); }
    // IQ on, with two IQ tiles in one prep fragment and their index (IQ chunks are opaque bytes to
    // finalisation).
    void add_iq_tiles() {
        record->enableIQ = true;
        auto set = std::make_shared<IQMetadatumSet>();
        std::vector<std::uint8_t> data;
        for (std::uint8_t k = 0; k < 2; ++k) {
            const std::vector<std::uint8_t> chunk(100, static_cast<std::uint8_t>(k + 1));
            Digest32 h{};
            blake3_hash(chunk.data(), chunk.size(), h);
            // data.size() is read before the chunk is appended, so it is the chunk's start offset:
            // 0 for the first tile and 100 for the second. The hash covers just that chunk's 100
            // bytes.
            set->insert(std::make_shared<IQMetadatum>(k, 0, 0, 0, data.size(), chunk.size(), 0, h.data()));
            data.insert(data.end(), chunk.begin(), chunk.end());
        }
        std::ofstream(iqs_path(engine->prep_dir, record->basename, 0, false), std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        // Saving the index also fills record->iqmHash, so the record names the index that was just
        // written.
        ASSERT_TRUE(saveIQM(iqm_path(engine->prep_dir, record->basename, false), set, test::logger_for_tests(),
                            &record->iqmHash));
    }
    // Every file of the public directory with its hash.
    std::map<std::string, std::string> public_files() const {
        // Keyed by name, so two snapshots compare equal with == whatever order the directory is
        // walked in. A changed byte shows as a changed hash, a missing or extra file as a missing
        // or extra key.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(root / "public")) {
            out[e.path().filename().string()] = blake3_file_hex(e.path().string());
        }
        return out;
    }
    // Reads the step from the checkpoint in prep, or gives -1 when there is none that can be
    // loaded or it belongs to another stage. The checkpoint is read in place from the local
    // buffer, so the step is taken out before the buffer goes.
    int checkpoint_step() {
        std::vector<std::uint8_t> plain;
        const auto* chk = load_checkpoint_file(engine->prep_dir, record, plain, test::logger_for_tests());
        if (chk == nullptr || chk->kind() != fb::chk::CheckpointKind::Finalize || chk->finalize() == nullptr) return -1;
        return chk->finalize()->step();
    }

    // The order of these members matters: config takes its paths from root, so root is built
    // first. Destruction runs in reverse, so the engine is gone before its configuration and its
    // directories are.
    test::TempDir root;
    test::EngineConfigScope config{root / "share", root / "data"};
    std::shared_ptr<AnonAwsAuthenticator> auth;
    std::unique_ptr<test::OpenEngine> engine;
    std::shared_ptr<ZDCMetadata> record;
    std::uint64_t fragments = 0;
};

// Follows one collection through a complete run, then runs finalisation again on the published
// result.
TEST_F(Finalize, PublishesRecordsAndCleansUp) {
    test::LogCapture log("Engine", spdlog::level::trace);
    const std::string id = record->basename;
    engine->finalize_and_cleanup(record);
    for (std::uint64_t n = 0; n < fragments; ++n) {
        EXPECT_TRUE(fs::exists(zds_path(engine->public_dir, id, n, false)));
        EXPECT_FALSE(fs::exists(zds_path(engine->prep_dir, id, n, false)));
    }
    EXPECT_EQ(engine->finalize_progress.file_count.load(), 3u);
    // The index counts from zero, so after 3 fragments it rests on 2 while the count says 3.
    EXPECT_EQ(engine->finalize_progress.file_index.load(), 2u);
    // After the run the record holds the hash of the public index, which is the one a reader of
    // the published collection has to check against.
    EXPECT_EQ(blake3_file_hex(zdm_path(engine->public_dir, id, false)), record->zdmHash);
    EXPECT_TRUE(fs::exists(zdm_path(engine->prep_dir, id, false))) << "the prep index stays";
    EXPECT_TRUE(fs::exists(uuid_path(engine->public_dir, id)));
    EXPECT_FALSE(fs::exists(uuid_path(engine->prep_dir, id)));
    EXPECT_FALSE(fs::exists(root / "prep" / "fragmented" / (id + "-0.zds")));
    EXPECT_TRUE(fs::exists(root / "prep" / "fragmented" / ("x" + id + ".zdm"))) << "only names that begin with it";
    EXPECT_EQ(checkpoint_step(), 2);
    // The clear details are what the record's hash names.
    const auto got = test::EngineCloud::get().table_client().get_item(engine->collections_table,
                                                                      {{"collection_id",
                                                                        cloud::AttributeValue::s(id)}});
    ASSERT_TRUE(got && got.value().found);
    // Hashing the published details file ties the cloud item to the exact bytes on disk, and
    // loading it afterwards shows that it in turn names the public index.
    EXPECT_EQ(got.value().item.at("plain_zdc_hash").get_s(), blake3_file_hex(zdc_path(engine->public_dir, id)));
    const auto clear = load_collection_details(zdc_path(engine->public_dir, id), test::logger_for_tests(), nullptr,
                                               nullptr);
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->metadata->zdmHash, record->zdmHash);
    EXPECT_TRUE(log.contains("prep 0 exists. Move to public"));
    EXPECT_TRUE(log.contains("Saved .zdc metadata to DynamoDB in finalize"));

    // A second run finds everything published already and gives the same files.
    const std::string zdc_before = blake3_file_hex(zdc_path(engine->public_dir, id));
    // The fragments have left prep by now, so this run can only succeed by accepting the public
    // ones. The log line for fragment 2 shows that the last one was skipped and not moved.
    engine->finalize_and_cleanup(record);
    EXPECT_TRUE(log.contains("pub 2 exists and prep does not exist. Skip"));
    EXPECT_EQ(blake3_file_hex(zdc_path(engine->public_dir, id)), zdc_before);
}

TEST_F(Finalize, FragmentsCountFromTheHighestNumber) {
    // The last record in index order lies in fragment 0: fragments 1 and 2 must still move.
    const std::string id = record->basename;
    auto records = loadZDM(zdm_path(engine->prep_dir, id, false), false, test::logger_for_tests(), 0, "");
    // Before the swap the first record points into fragment 0 and the last into fragment 2.
    // Afterwards a count taken from the last record would be 0 + 1 = 1, while the highest number
    // anywhere still gives 2 + 1 = 3.
    auto first = *records->begin();
    auto last = *records->rbegin();
    // File, offset, size and hash describe one chunk together, so all four are exchanged. Each
    // record then still matches the bytes it points to, and the chunk check passes.
    std::swap(first->file, last->file);
    std::swap(first->startBytes, last->startBytes);
    std::swap(first->sizeBytes, last->sizeBytes);
    std::swap(first->hash, last->hash);
    // The index has changed, so the record's hash is renewed with it. Otherwise the run would end
    // in the hash mismatch that the failure cases below provoke.
    ASSERT_TRUE(saveZDM(zdm_path(engine->prep_dir, id, false), records, test::logger_for_tests(), &record->zdmHash));
    engine->finalize_and_cleanup(record);
    for (std::uint64_t n = 0; n < fragments; ++n)
        EXPECT_TRUE(fs::exists(zds_path(engine->public_dir, id, n, false))) << n;
    EXPECT_EQ(engine->finalize_progress.file_count.load(), 3u);
}

TEST_F(Finalize, FailuresStopBeforeTheRecordIsPut) {
    const std::string id = record->basename;
    // One way to spoil the input and a part of the error text it must cause. The damage is a
    // function because it has to happen inside the loop, after the good state has been saved.
    struct Case {
        const char* what;
        std::function<void()> damage;
        const char* error;
    };
    const Case cases[] = {
        {"a changed chunk",
         [&] {
             std::fstream f(zds_path(engine->prep_dir, id, 1, false), std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(40);
             f.put('\x5a');
         },
         ".zds hashes failed validation"},
        {"a fragment in neither place", [&] { fs::remove(zds_path(engine->prep_dir, id, 2, false)); },
         ".zds hashes failed validation"},
        {"an index that is not the stored one", [&] { record->zdmHash = std::string(64, '0'); }, "Hash mismatch"},
        {"no .uuid", [&] { fs::remove(uuid_path(engine->prep_dir, id)); }, "UUID file does not exist"},
        {"a changed IQ chunk",
         [&] {
             add_iq_tiles();
             std::fstream f(iqs_path(engine->prep_dir, id, 0, false), std::ios::in | std::ios::out | std::ios::binary);
             // Offset 150 lies in the second chunk, which covers bytes 100 to 199 and holds only
             // the value 2, so the written byte is a real change.
             f.seekp(150);
             f.put('\x5a');
         },
         ".iqs hashes failed validation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only prep is copied, before the damage, because the public directory starts empty in
        // each case. The index hash lives in the record and not in prep, so it is saved
        // separately.
        test::TempDir copy;
        fs::copy(root / "prep", copy.path() / "prep", fs::copy_options::recursive);
        const std::string hash = record->zdmHash;
        c.damage();
        try {
            engine->finalize_and_cleanup(record);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        // A step of 0 also shows that the run got as far as writing its first checkpoint before it
        // failed.
        EXPECT_EQ(checkpoint_step(), 0) << "never marked published";
        EXPECT_TRUE(public_files().empty()) << "nothing reached the public directory";
        const auto got = test::EngineCloud::get().table_client().get_item(engine->collections_table,
                                                                          {{"collection_id",
                                                                            cloud::AttributeValue::s(id)}});
        EXPECT_FALSE(got.value().item.count("plain_zdc_hash")) << "nothing put";
        // Undoes what the cases change in memory: one overwrites the index hash and the IQ case
        // turns IQ on. Left as they were, they would make the following cases fail for the wrong
        // reason.
        record->zdmHash = hash;
        record->enableIQ = false;
        // Prep is removed before it is copied back, so that files a case added, such as the IQ
        // fragment and the checkpoint of the failed run, do not reach the next case.
        fs::remove_all(root / "prep");
        fs::remove_all(root / "public");
        fs::create_directories(root / "public");
        fs::copy(copy.path() / "prep", root / "prep", fs::copy_options::recursive);
    }
    // A put refused by its condition: no record of the collection.
    engine->collections_table = test::EngineCloud::get().new_table();
    test::LogCapture log("Engine", spdlog::level::trace);
    // The prep files are whole again here, so the checks on them pass and the error comes from the
    // put into the new, empty table.
    EXPECT_THROW(engine->finalize_and_cleanup(record), std::runtime_error);
    EXPECT_TRUE(log.contains("during finalize: Conditional check failed"));
    EXPECT_EQ(checkpoint_step(), 0);
    EXPECT_FALSE(fs::exists(uuid_path(engine->public_dir, id))) << "the collection is not announced";
}

TEST_F(Finalize, IQTilesAreCheckedAndPublished) {
    add_iq_tiles();
    const std::string id = record->basename;
    engine->finalize_and_cleanup(record);
    EXPECT_EQ(blake3_file_hex(iqm_path(engine->public_dir, id, false)), record->iqmHash);
    EXPECT_TRUE(fs::exists(iqs_path(engine->public_dir, id, 0, false)));
    EXPECT_FALSE(fs::exists(iqs_path(engine->prep_dir, id, 0, false)));
}

// A finalisation that runs again (after a kill) finds public fragments with bytes after their
// last chunk: it cuts them back, and publishes exactly what the first run did.
TEST_F(Finalize, ARunAgainCutsBytesAfterTheLastChunkOfPublicFragments) {
    add_iq_tiles();
    const std::string id = record->basename;
    // Keeps the details as they stand before the first run, since that run leaves the record with
    // the public index's hash. The fields below are set one by one so that the second run does not
    // depend on what the copy constructor carries over.
    const auto prep_record = std::make_shared<ZDCMetadata>(*record);
    prep_record->zdmHash = record->zdmHash;
    prep_record->iqmHash = record->iqmHash;
    prep_record->uuid = record->uuid;
    prep_record->encryption_key = record->encryption_key;
    prep_record->encryption_iv = record->encryption_iv;
    engine->finalize_and_cleanup(record);
    const auto first = public_files();
    for (const std::string& path :
         {zds_path(engine->public_dir, id, 1, false), zds_path(engine->public_dir, id, 2, false),
          iqs_path(engine->public_dir, id, 0, false)}) {
        // Appends 26 bytes, the number that the log lines below must report. Fragment 0 is left
        // alone, so whole and overlong fragments are met in the same run.
        std::ofstream(path, std::ios::binary | std::ios::app) << "bytes after the last chunk";
    }
    test::LogCapture log("Engine", spdlog::level::trace);
    engine->finalize_and_cleanup(prep_record);  // as a resumed job has it: the prep details
    // Compares names and hashes of the whole directory, so the details file and both indexes must
    // come out byte for byte the same as well.
    EXPECT_EQ(public_files(), first);
    EXPECT_TRUE(log.contains("pub 1 holds 26 bytes after its last tile: cut back to"));
    EXPECT_TRUE(log.contains("iq pub 0 holds 26 bytes after its last tile"));
}

// The published step is durable in order: the public index and both directories reach the disk
// before the checkpoint that says the collection is published, and the checkpoint's directory
// after it.
TEST_F(Finalize, PublishedFilesReachTheDiskBeforeThePublishedStep) {
    const std::string id = record->basename;
    // The moves into public (the ".uuid" last) are durable only once the directory is flushed
    // after them.
    bool public_flushed_after_moves = false;
    // The callback looks at the disk at the moment of a flush. It sets the flag only if the public
    // directory is flushed while the ".uuid" is already there and the checkpoint still says step
    // 0, which the list of paths alone could not show.
    test::SyncTrace trace([&](const std::string& path) {
        if (fs::path(path) == fs::path(engine->public_dir) && fs::exists(uuid_path(engine->public_dir, id)) &&
            checkpoint_step() == 0) {
            public_flushed_after_moves = true;
        }
    });
    engine->finalize_and_cleanup(record);
    EXPECT_TRUE(public_flushed_after_moves);
    const auto paths = trace.paths();
    // A checkpoint is written under a temporary name and then renamed, so its flushes appear in
    // the trace with this suffix.
    const std::string chk = chk_path(engine->prep_dir, id) + ".tmp";
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] == chk) at.push_back(i);
    }
    ASSERT_EQ(at.size(), 3u) << "steps 0, 1 and 2";
    // The rename is durable only when the directory holding it is flushed, so that flush must be
    // the very next entry after the checkpoint's own.
    for (const std::size_t i : at) {
        ASSERT_LT(i + 1, paths.size());
        EXPECT_EQ(fs::path(paths[i + 1]), fs::path(engine->prep_dir)) << "the renamed checkpoint's directory";
    }
    // The flushes strictly between the first two checkpoints. With checkpoints at entries 0, 9 and
    // 14, for example, this takes entries 1 to 8.
    const std::vector<std::string> window(paths.begin() + static_cast<long>(at[0]) + 1,
                                          paths.begin() + static_cast<long>(at[1]));
    // Compares as paths and not as text, so a doubled separator makes no difference.
    const auto flushed = [&](const std::string& p) {
        return std::find_if(window.begin(), window.end(),
                            [&](const std::string& w) { return fs::path(w) == fs::path(p); }) != window.end();
    };
    EXPECT_TRUE(flushed(zdm_path(engine->public_dir, id, false)));
    EXPECT_TRUE(flushed(zdc_path(engine->public_dir, id) + ".tmp"));
    EXPECT_TRUE(flushed(engine->public_dir));
    EXPECT_TRUE(flushed(engine->prep_dir));
}

}  // namespace
}  // namespace zelvane

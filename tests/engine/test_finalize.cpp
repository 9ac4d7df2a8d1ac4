#include <gtest/gtest.h>

#include <filesystem>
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
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// A merged collection of 6 tiles in three fragments in prep, a stage-one leftover in
// "fragmented", its ".uuid" and its cloud record: what stage THREE hands to finalisation.
class Finalize : public ::testing::Test {
protected:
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
        for (const auto& t : tiles) biggest = std::max(biggest, test::level0_chunk(t).size());
        fragments = test::write_merged_collection(engine->prep_dir, record, tiles, 2 * biggest + 1);
        ASSERT_EQ(fragments, 3u);
        std::ofstream(uuid_path(engine->prep_dir, record->basename)) << record->uuid;
        fs::create_directories(root / "prep" / "fragmented");
        std::ofstream(root / "prep" / "fragmented" / (record->basename + "-0.zds")) << "x";
        std::ofstream(root / "prep" / "fragmented" / ("x" + record->basename + ".zdm")) << "x";
        ASSERT_TRUE(engine->put_collection_item(record));
    }
    std::string pub(const std::string& name) const { return (root / "public" / name).string(); }
    int checkpoint_step() {
        std::vector<std::uint8_t> plain;
        const auto* chk = load_checkpoint_file(engine->prep_dir, record, plain, test::logger_for_tests());
        if (chk == nullptr || chk->kind() != fb::chk::CheckpointKind::Finalize || chk->finalize() == nullptr) return -1;
        return chk->finalize()->step();
    }

    test::TempDir root;
    test::EngineConfigScope config{root / "share", root / "data"};
    std::shared_ptr<AnonAwsAuthenticator> auth;
    std::unique_ptr<test::OpenEngine> engine;
    std::shared_ptr<ZDCMetadata> record;
    std::uint64_t fragments = 0;
};

TEST_F(Finalize, PublishesRecordsAndCleansUp) {
    test::LogCapture log("Engine", spdlog::level::trace);
    const std::string id = record->basename;
    engine->finalize_and_cleanup(record);
    for (std::uint64_t n = 0; n < fragments; ++n) {
        EXPECT_TRUE(fs::exists(zds_path(engine->public_dir, id, n, false)));
        EXPECT_FALSE(fs::exists(zds_path(engine->prep_dir, id, n, false)));
    }
    EXPECT_EQ(engine->finalize_progress.file_count.load(), 3u);
    EXPECT_EQ(engine->finalize_progress.file_index.load(), 2u);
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
    EXPECT_EQ(got.value().item.at("plain_zdc_hash").get_s(), blake3_file_hex(zdc_path(engine->public_dir, id)));
    const auto clear = load_collection_details(zdc_path(engine->public_dir, id), test::logger_for_tests(), nullptr,
                                               nullptr);
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->metadata->zdmHash, record->zdmHash);
    EXPECT_TRUE(log.contains("prep 0 exists. Move to public"));
    EXPECT_TRUE(log.contains("Saved .zdc metadata to DynamoDB in finalize"));

    // A second run finds everything published already and gives the same files.
    const std::string zdc_before = blake3_file_hex(zdc_path(engine->public_dir, id));
    engine->finalize_and_cleanup(record);
    EXPECT_TRUE(log.contains("pub 2 exists and prep does not exist. Skip"));
    EXPECT_EQ(blake3_file_hex(zdc_path(engine->public_dir, id)), zdc_before);
}

TEST_F(Finalize, FragmentsCountFromTheHighestNumber) {
    // The last record in index order lies in fragment 0: fragments 1 and 2 must still move.
    const std::string id = record->basename;
    auto records = loadZDM(zdm_path(engine->prep_dir, id, false), false, test::logger_for_tests(), 0, "");
    auto first = *records->begin();
    auto last = *records->rbegin();
    std::swap(first->file, last->file);
    std::swap(first->startBytes, last->startBytes);
    std::swap(first->sizeBytes, last->sizeBytes);
    std::swap(first->hash, last->hash);
    ASSERT_TRUE(saveZDM(zdm_path(engine->prep_dir, id, false), records, test::logger_for_tests(), &record->zdmHash));
    engine->finalize_and_cleanup(record);
    for (std::uint64_t n = 0; n < fragments; ++n)
        EXPECT_TRUE(fs::exists(zds_path(engine->public_dir, id, n, false))) << n;
    EXPECT_EQ(engine->finalize_progress.file_count.load(), 3u);
}

TEST_F(Finalize, FailuresStopBeforeTheRecordIsPut) {
    const std::string id = record->basename;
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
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
        EXPECT_EQ(checkpoint_step(), 0) << "never marked published";
        const auto got = test::EngineCloud::get().table_client().get_item(engine->collections_table,
                                                                          {{"collection_id",
                                                                            cloud::AttributeValue::s(id)}});
        EXPECT_FALSE(got.value().item.count("plain_zdc_hash")) << "nothing put";
        record->zdmHash = hash;
        fs::remove_all(root / "prep");
        fs::remove_all(root / "public");
        fs::create_directories(root / "public");
        fs::copy(copy.path() / "prep", root / "prep", fs::copy_options::recursive);
    }
    // A put refused by its condition: no record of the collection.
    engine->collections_table = test::EngineCloud::get().new_table();
    test::LogCapture log("Engine", spdlog::level::trace);
    EXPECT_THROW(engine->finalize_and_cleanup(record), std::runtime_error);
    EXPECT_TRUE(log.contains("during finalize: Conditional check failed"));
    EXPECT_EQ(checkpoint_step(), 0);
}

}  // namespace
}  // namespace zelvane

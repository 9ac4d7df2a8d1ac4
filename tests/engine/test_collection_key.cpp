/*
 * Runs whole engine jobs against a cloud table and checks where a collection's key comes from:
 * made new, read back through the local ".uuid" file, or adopted from an existing record. A job is
 * cut short at a named step, then the table record and the files in the prep directory are
 * compared with each other. Later runs in a test build on the files and the record that earlier
 * ones left, so the order of the runs matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cloud/zdc_cloud_item.hpp"
#include "data/collection_files.hpp"
#include "data/file_naming.hpp"
#include "data/zdc_metadata.hpp"
#include "engine/engine.hpp"
#include "support/engine_cloud.hpp"
#include "support/engine_job.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Gives a test its own temporary share and data directories and a new table. Members are built in
// declaration order: root first, then the configuration scope and job files that lie under it.
class CollectionKey : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_FAIL leaves SetUp at once, and googletest then skips the test body, so a cloud
        // that is not running shows up as its own failure instead of a crash on a null auth.
        if (!test::EngineCloud::get().ok()) GTEST_FAIL() << test::EngineCloud::get().moto.why_not_running();
        auth = test::EngineCloud::get().login();
        ASSERT_TRUE(auth);
        table = test::EngineCloud::get().new_table();
        // A copy is prepared only to learn the collection id in advance. The engine gets the
        // unprepared parameters and arrives at the same id, which lets the tests name its files
        // and its record.
        JobParams p = job.params;
        p.files = job.files;
        p.prepare();
        id = p.collection_id;
    }
    // Runs a job that stops itself at `stop_at` (never when empty); the final state.
    JobState run(const std::string& stop_at) {
        // A new Engine for every run keeps nothing in memory from the one before, so whatever a
        // second run knows it has read from disk or from the table.
        Engine e(auth);
        e.collections_table = table;
        // Set before start(), as the steps are reported while the job runs. The hook refers to e
        // and stop_at, which is why run() waits for the job to end before it returns.
        e.step_hook = [&](std::string_view step) {
            if (step == stop_at) e.request_stop(StopReason::USER_REQUEST);
        };
        // IDLE stands for a job that start() refused, which keeps it apart from STOPPED and
        // FAILED.
        if (!e.start(job.files, job.params)) return JobState::IDLE;
        while (e.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return e.get_state();
    }
    cloud::AttributeMap record() {
        const auto got = test::EngineCloud::get().table_client().get_item(table, {{"collection_id",
                                                                                   cloud::AttributeValue::s(id)}});
        EXPECT_TRUE(got) << got.message();
        return got.value().item;
    }
    std::string uuid_file() {
        // Only the first line is read; a file that does not exist gives an empty string.
        std::ifstream in(uuid_path(prep.string(), id));
        std::string s;
        std::getline(in, s);
        return s;
    }

    test::TempDir root;
    test::EngineConfigScope config{root / "share", root / "data"};
    test::EngineJobFiles job = test::make_engine_job(root / "data" / "downloads");
    fs::path prep = root / "data" / "prep";
    std::shared_ptr<AnonAwsAuthenticator> auth;
    std::string table;
    std::string id;
};

// The first run stops right after storing the key, leaving the prep files and the table record.
// The second has to resume from these and go on to stage one without making another key.
TEST_F(CollectionKey, MadeOnceStoredAsHexAndFoundAgain) {
    {
        // The capture ends with this block, so the later one holds the second run's lines alone.
        // Otherwise the check that "Starting with no checkpoint" is absent would find the first
        // run's line.
        test::LogCapture log("Engine", spdlog::level::trace);
        EXPECT_EQ(run("key_stored"), JobState::STOPPED);
        EXPECT_TRUE(log.contains("Failed to load existing encryption key, start over"));
        EXPECT_TRUE(log.contains("Starting with no checkpoint"));
        EXPECT_TRUE(log.contains("Saved .zdc details to DynamoDB"));
    }
    for (const auto& path : {zdc_path(prep.string(), id), uuid_path(prep.string(), id), chk_path(prep.string(), id)}) {
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    const auto item = record();
    ASSERT_TRUE(item.count("metadata"));
    const auto& m = item.at("metadata").get_m();
    const std::string key = m.at("encryption_key").get_s();
    const std::string iv = m.at("encryption_iv").get_s();
    // Two hex digits to a byte: 64 digits are a 32-byte key and 32 digits a 16-byte IV.
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(iv.size(), 32u);
    EXPECT_EQ(item.at("uuid").get_s(), uuid_file());
    // The prep details open with the stored key and IV.
    AesKey k{};
    hex_to_key(k, key);
    const AesIv v = hex_to_iv(iv);
    EXPECT_TRUE(load_collection_details(zdc_path(prep.string(), id), test::logger_for_tests(), k.data(), v.data()));

    // This run stops at a later step, past the point where a key would have been made, so an
    // unchanged key in the record shows that the stored one was used.
    test::LogCapture log("Engine", spdlog::level::trace);
    EXPECT_EQ(run("stage_one_done"), JobState::STOPPED);
    EXPECT_TRUE(log.contains("chkpt found. Resuming PrepZdc")) << log.text();
    EXPECT_FALSE(log.contains("Starting with no checkpoint"));
    EXPECT_EQ(record().at("metadata").get_m().at("encryption_key").get_s(), key) << "the key is kept";
}

// With a record in the table and nothing on disk, the job has to take over the record's uuid and
// key together: the uuid names the record, and the prep files must open with the key held there.
TEST_F(CollectionKey, AnExistingRecordIsAdoptedWhole) {
    // A record made by an earlier run whose local files are gone.
    auto other = std::make_shared<ZDCMetadata>(IQFileList{}, false, false, false, 0, 1.0, 1.0, 2, 1, TileSize{4, 4});
    other->basename = id;
    // The test makes the key itself, so it can later try to open the prep details with a key the
    // engine can have got from the record alone.
    ASSERT_TRUE(generate_key_iv(other->encryption_key, other->encryption_iv));
    const std::string uuid = "12345678-1234-1234-1234-123456789abc";
    cloud::AttributeMap details;
    cloud::zdc_to_dynamo(*other, details);
    cloud::PutItemRequest put;
    put.table = table;
    put.item = {{"uuid", cloud::AttributeValue::s(uuid)},
                {"collection_id", cloud::AttributeValue::s(id)},
                {"metadata", cloud::AttributeValue::m(details)}};
    ASSERT_TRUE(test::EngineCloud::get().table_client().put_item(put));

    test::LogCapture log("Engine", spdlog::level::trace);
    EXPECT_EQ(run("key_stored"), JobState::STOPPED);
    EXPECT_TRUE(log.contains("already exists in DynamoDB"));
    EXPECT_EQ(uuid_file(), uuid) << "the record's uuid, with its key";
    // Opening the details with the record's key shows that the engine wrote them under that key
    // and not under a new one.
    EXPECT_TRUE(load_collection_details(zdc_path(prep.string(), id), test::logger_for_tests(),
                                        other->encryption_key.data(), other->encryption_iv.data()));
    // And the next job finds it all again.
    EXPECT_EQ(run("stage_one_done"), JobState::STOPPED);
}

// Four situations share one prep directory in sequence: a ".uuid" without a record, a malformed
// ".uuid", an unknown checkpoint kind and a valid kind. The first two fail the job although a new
// key could have been made.
TEST_F(CollectionKey, BadRecordsAndCheckpointsFailTheJob) {
    // A ".uuid" whose record is missing.
    fs::create_directories(prep);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // job reads it.
    std::ofstream(uuid_path(prep.string(), id)) << "12345678-1234-1234-1234-123456789abc";
    {
        test::LogCapture log("Engine", spdlog::level::trace);
        EXPECT_EQ(run(""), JobState::FAILED);
        EXPECT_TRUE(log.contains("item not found"));
    }
    // A ".uuid" that is not one.
    std::ofstream(uuid_path(prep.string(), id)) << "../../etc";
    EXPECT_EQ(run(""), JobState::FAILED);
    // Removed so that the next run makes a new key instead of failing on the malformed text.
    fs::remove(uuid_path(prep.string(), id));

    // A checkpoint kind this system never writes.
    EXPECT_EQ(run("key_stored"), JobState::STOPPED);
    std::string uuid;
    AesKey k{};
    AesIv v{};
    // This engine is not started; it is used only to read the stored uuid, key and IV back.
    Engine e(auth);
    e.collections_table = table;
    ASSERT_TRUE(e.load_existing_encryption_key(prep.string(), id, uuid, k, v));
    auto m = std::make_shared<ZDCMetadata>(IQFileList{}, false, false, false, 0, 1.0, 1.0, 2, 1, TileSize{4, 4});
    m->basename = id;
    // The checkpoints below carry the collection's own name, key and IV, so the failing and the
    // resuming run differ only in the kind that is saved.
    m->encryption_key = k;
    m->encryption_iv = v;
    save_simple_checkpoint(prep.string(), m, 7, test::logger_for_tests());
    {
        test::LogCapture log("Engine", spdlog::level::trace);
        EXPECT_EQ(run(""), JobState::FAILED);
        EXPECT_TRUE(log.contains("Impossible condition"));
    }
    // The same metadata saved as kind 255 resumes at InitZdc, which shows that the kind 7 alone
    // caused the failure above.
    save_simple_checkpoint(prep.string(), m, 255, test::logger_for_tests());
    test::LogCapture log("Engine", spdlog::level::trace);
    EXPECT_EQ(run("stage_one_done"), JobState::STOPPED);
    EXPECT_TRUE(log.contains("chkpt found. Resuming InitZdc"));
}

TEST_F(CollectionKey, NoKeyNoRecord) {
    Engine e(auth);
    e.collections_table = table;
    // Replaces the source of key and IV with one that reports failure. The job has to stop there,
    // before anything is written to the table or to the ".uuid" file.
    e.key_source = [](AesKey&, AesIv&) { return false; };
    test::LogCapture log("Engine", spdlog::level::trace);
    ASSERT_TRUE(e.start(job.files, job.params));
    while (e.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(e.get_state(), JobState::FAILED);
    EXPECT_TRUE(log.contains("Failed to generate the collection key"));
    const auto got = test::EngineCloud::get().table_client().get_item(table, {{"collection_id",
                                                                               cloud::AttributeValue::s(id)}});
    // The lookup itself succeeds; that there is no such record is told by found, so the two have
    // to be checked separately.
    ASSERT_TRUE(got);
    EXPECT_FALSE(got.value().found) << "nothing put without a key";
    EXPECT_FALSE(fs::exists(uuid_path(prep.string(), id)));
}

TEST_F(CollectionKey, WithoutTheCloudNothingIsStored) {
    Engine e(nullptr);
    e.collections_table = table;
    // A null authenticator does not make start() refuse: the job is accepted and fails while it
    // runs, leaving no ".uuid" behind.
    ASSERT_TRUE(e.start(job.files, job.params));
    while (e.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(e.get_state(), JobState::FAILED);
    EXPECT_FALSE(fs::exists(uuid_path(prep.string(), id)));
}

}  // namespace
}  // namespace zelvane

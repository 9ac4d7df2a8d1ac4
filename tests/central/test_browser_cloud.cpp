// The browser with the real anonymous sign-in against the local cloud: the list object fetched
// through the authenticator's storage client, and collections in preparation marked through the
// engine's key lookup in the collection-records table.
#include <fstream>

#include "central/browser_fixture.hpp"
#include "cloud/build_settings.hpp"
#include "cloud/storage_client.hpp"
#include "data/collection_files.hpp"
#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/utilities.hpp"
#include "data/zdc_metadata.hpp"
#include "support/engine_cloud.hpp"
#include "support/log_capture.hpp"

namespace zelvane {
namespace {

using test::archive_file;

class BrowserCloud : public test::BrowserConfig {
protected:
    void SetUp() override {
        BrowserConfig::SetUp();
        // The cloud is one shared instance for these tests, so a failed start is reported by each
        // of them.
        if (!test::EngineCloud::get().ok()) GTEST_FAIL() << test::EngineCloud::get().moto.why_not_running();
        auth = test::EngineCloud::get().login();
        ASSERT_TRUE(auth);
        // A table of its own for each test keeps the key records of one test from being found by
        // another.
        table = test::EngineCloud::get().new_table();
    }
    // Writes a collection in preparation as the browser finds it on disk: the details file and the
    // uuid file. With record set, its key also goes into the table; without it the files look the
    // same but the key lookup must fail.
    std::shared_ptr<ZDCMetadata> prep_collection(const std::string& raw_name, bool record) {
        const auto prep = config->server.local_backends[0].prep_path();
        // The raw file's name is what later ties the collection to an archive file.
        auto m = std::make_shared<ZDCMetadata>(IQFileList{{raw_name, md5_string_hex(raw_name)}}, false, false, false, 0,
                                               1000.0, 1.0, 1024, 0, TileSize{256, 256});
        m->uuid = generate_uuid();
        EXPECT_TRUE(generate_key_iv(m->encryption_key, m->encryption_iv));
        EXPECT_TRUE(write_collection_details(prep.string(), m, spdlog::get("ZelCentral"), true));
        std::ofstream(uuid_path(prep.string(), m->basename)) << m->uuid << "\n";
        if (record) {
            Engine e(auth);
            // Must be set before the put, so that the record lands in this test's table.
            e.collections_table = table;
            EXPECT_TRUE(e.put_collection_item(m));
        }
        return m;
    }
    std::shared_ptr<AnonAwsAuthenticator> auth;
    std::string table;
};

TEST_F(BrowserCloud, PrepCollectionsWithTheirKeyAreEarlierJobs) {
    prep_collection("p1.raw", true);
    const auto unrecorded = prep_collection("p2.raw", false);
    test::LogCapture log("ZelCentral", spdlog::level::debug);
    ZelCentral central(auth);
    // The lookup has to use the table that prep_collection wrote to, or p1's key would not be
    // found either.
    central.engine.collections_table = table;
    auto set = std::make_shared<ODAFileSet>();
    set->insert(std::make_shared<OpenDataArchiveFile>(archive_file("A", 1, 1, 1, "p1.raw")));
    auto p2 = std::make_shared<OpenDataArchiveFile>(archive_file("A", 1, 2, 1, "p2.raw"));
    // Gives p2 an index different from p1's, which keeps its default.
    p2->index = 1;
    set->insert(p2);
    central.populate_oda_objects(set);
    // Copies the set out of the temporary list pointer, so the iterators below stay valid. The
    // entries are still the shared file objects.
    const auto files = *(*central.objects())[0]->files;
    ASSERT_EQ(files.size(), 2u);
    // p1 starts at 1 and p2 at 2 in the same band, so the first entry is p1 and the last is p2.
    // Only p1 has a key on record.
    EXPECT_TRUE((*files.begin())->in_previous_job) << log.text();
    EXPECT_FALSE((*files.rbegin())->in_previous_job);
    EXPECT_TRUE(log.contains("Failed to load encryption key for " +
                             zdc_path(config->server.local_backends[0].prep_path().string(), unrecorded->basename)));
}

TEST_F(BrowserCloud, BucketListThroughTheSignIn) {
    const auto& cloud = test::EngineCloud::get();
    cloud::ClientConfiguration c;
    c.endpoint_override = cloud.moto.endpoint();
    // This client only prepares the bucket. The query itself must get its client from the
    // signed-in authenticator, since no storage source is set here.
    cloud::StorageClient admin(c, std::make_shared<cloud::StaticCredentialsProvider>(
                                      cloud::Credentials{"testing", "testing", "", false, {}}));
    const std::string bucket = cloud::build_settings::download_bucket;
    // The result is not checked; if the bucket could not be used, the asserted put below would
    // fail.
    admin.create_bucket(bucket);
    const auto bytes = build_archive_list(
        {archive_file("A", 1400, 0, 300, "a.raw"), archive_file("B", 1400, 0, 300, "b.raw")});
    cloud::PutObjectRequest put;
    put.bucket = bucket;
    put.key = "oda_file_lists/oda_files_valid.fb";
    put.body.assign(bytes.begin(), bytes.end());
    // The query needs this sum: it decides whether to fetch, and the download is checked against
    // it.
    put.metadata["md5"] = md5_hex(bytes.data(), bytes.size());
    ASSERT_TRUE(admin.put_object(put));

    // Sends the request to the bucket, so a local list can't satisfy the test.
    config->server.zelvane_public.local = "prevent";
    ZelCentral central(auth);
    run_query(central);
    ASSERT_TRUE(central.objects());
    EXPECT_EQ(central.objects()->size(), 2u);
}

}  // namespace
}  // namespace zelvane

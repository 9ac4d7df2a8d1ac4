// Whole jobs (download only) against the local cloud and the tests' own web server: the permission
// switch, the throttling function's replies and a low-disk stop, each ending the job in its state,
// and the job-progress record the job leaves in the cloud table.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "auth/anon_aws_authenticator.hpp"
#include "cloud/build_settings.hpp"
#include "cloud/storage_client.hpp"
#include "cloud/table_client.hpp"
#include "download_fixture.hpp"
#include "engine/engine.hpp"
#include "support/boto3_script.hpp"
#include "support/engine_cloud.hpp"
#include "support/engine_job.hpp"
#include "support/log_capture.hpp"
#include "support/moto_server.hpp"
#include "support/open_engine.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// One row of the table. The fixture's SetUp plants the switch object and the function's reply, the
// test body applies the stall and the disk limit, and the last two fields are what the job must
// then show.
struct ControlCase {
    const char* name;
    std::optional<std::string> switch_body;  // none: no switch object
    const char* function_reply;              // the first reply of the throttling function
    bool stall;                              // the raw file never finishes (only a stop ends it)
    float min_disk_gb;
    JobState state;
    // Looked for as a substring of the captured log, so a row may give only part of the line.
    const char* log_line;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ControlCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

// The backslashes are literal characters of the raw string. The text is pasted between the quotes
// of a JSON string in SetUp, so its own quotes must arrive already escaped; one decoding there
// turns \"status\" into "status".
const char* success_sticky = R"({\"payload\": {\"status\": \"success\"}, \"sticky\": true})";

// Only the first row lets both files finish. The others stall the second file, so the job cannot
// complete before its control ends it, and the final state does not depend on which came first.
// The three switch texts show that the match is exact: "PROCEED" with one line feed passes, with
// none or two it is refused.
const ControlCase kCases[] = {
    {"allowed", "PROCEED\n", success_sticky, false, 1.0f, JobState::COMPLETED,
     "Processing disabled. Download completed."},
    {"switch without its line feed", "PROCEED", success_sticky, true, 1.0f, JobState::PREVENT_VOV_DOWNLOADS,
     "ALLOW_VOV_DOWNLOADS switch found, but value is incorrect. Download not allowed to proceed"},
    {"switch with a second line feed", "PROCEED\n\n", success_sticky, true, 1.0f, JobState::PREVENT_VOV_DOWNLOADS,
     "ALLOW_VOV_DOWNLOADS switch found, but value is incorrect"},
    {"no switch object", std::nullopt, success_sticky, true, 1.0f, JobState::PREVENT_VOV_DOWNLOADS,
     "PREVENT_VOV_DOWNLOADS switch. Download not allowed"},
    {"throttled with a message", "PROCEED\n", R"({\"payload\": {\"status\": \"busy\", \"message\": \"too many\"}})",
     true, 1.0f, JobState::THROTTLE_VOV_DOWNLOADS, "Failed to get message from Lambda function: too many"},
    {"status not a text", "PROCEED\n", R"({\"payload\": {\"status\": 5}})", true, 1.0f,
     JobState::THROTTLE_VOV_DOWNLOADS, "Failed to get status from Lambda function: status not string"},
    {"no message", "PROCEED\n", R"({\"payload\": {\"status\": \"busy\"}})", true, 1.0f,
     JobState::THROTTLE_VOV_DOWNLOADS, "Failed to get message from Lambda function: no message"},
    {"a reply that does not parse", "PROCEED\n", R"({\"payload\": \"<html>oops\"})", true, 1.0f,
     JobState::THROTTLE_VOV_DOWNLOADS, "Failed to get status from Lambda function: no status"},
    {"low disk space", "PROCEED\n", success_sticky, true, 1e9f, JobState::LOW_DISK_SPACE, "Low disk space"},
};

// GoogleTest builds a new fixture for each row, and none of the members is static, so the servers,
// tables, switch and directories of one row cannot affect the next.
class EngineDownloads : public ::testing::TestWithParam<ControlCase> {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing server is
        // reported once, with its reason, and not as a skipped test.
        if (!moto.running()) GTEST_FAIL() << moto.why_not_running();
        cloud::ClientConfiguration c;
        c.endpoint_override = moto.endpoint();
        c.request_timeout_ms = 20000;
        auto creds = std::make_shared<cloud::StaticCredentialsProvider>(
            cloud::Credentials{"testing", "testing", "", false, {}});
        table = std::make_unique<cloud::TableClient>(c, creds);
        ASSERT_TRUE(table->create_table("Collections", "collection_id"));
        ASSERT_TRUE(table->create_table("EngineProgress", "uuid"));
        cloud::StorageClient storage(c, creds);
        ASSERT_TRUE(storage.create_bucket(cloud::build_settings::download_bucket));
        const auto& p = GetParam();
        // A row without a body leaves the key absent, which is a different case from an object
        // whose text is wrong.
        if (p.switch_body) {
            cloud::PutObjectRequest put;
            put.bucket = cloud::build_settings::download_bucket;
            put.key = "ALLOW_VOV_DOWNLOADS";
            put.body = *p.switch_body;
            ASSERT_TRUE(storage.put_object(put));
        }
        // Doubled braces are fmt's escape for literal ones; the single pair between the quotes
        // takes the reply. This must be in place before the job starts and asks the function.
        ASSERT_LT(moto.post("/moto-api/static/lambda-simple/response",
                            fmt::format(R"({{"results": ["{}"], "region": "us-east-1"}})", p.function_reply)),
                  300);
        AnonAwsSettings s;
        s.client_config = c;
        s.account_id = "123456789012";
        s.identity_pool_id = test::make_identity_pool(moto.endpoint());
        auth = std::make_shared<AnonAwsAuthenticator>("", s);
        auth->login(AnonAwsCredentials("anonymous"), YAML::Node());
        // The loop ends when the login is over, whether it worked or not, so the state still has
        // to be checked after it.
        while (auth->get_login_state() == LoginState::LOGGING_IN)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(auth->get_login_state(), LoginState::LOGGED_IN);
    }

    // Two raw files of the job, served by the web server (the second stalls when asked).
    ODAFileSet job_files(bool stall) {
        ODAFileSet files;
        for (int i = 0; i < 2; ++i) {
            const std::string name = fmt::format("blc00_guppi_59000_0000{}.raw", i);
            web.add_file(name, test::make_body(200'000, static_cast<unsigned>(i)));
            if (stall && i == 1) {
                // The handler runs during the job, long after this function has returned, so it
                // captures the body by value. The file was added first, so the link, size and hash
                // given to the job still describe the whole body and not the stalled transfer.
                auto body = web.bodies[name];
                web.route("/files/" + name, [body](const test::HttpRequest& r, test::HttpConnection& c, int) {
                    test::serve_bytes(r, c, *body, test::ServeFaults::stall(1000));
                });
            }
            auto f = std::make_shared<OpenDataArchiveFile>();
            const auto src = web.source(name);
            f->index = static_cast<std::uint64_t>(i);
            f->downlink_link = src.link;
            f->md5_sum = src.md5;
            f->size_bytes = src.size;
            f->object = "TEST";
            f->center_frequency = 1500.0;
            f->bandwidth = 8.0;
            f->tbin = 1e-6;
            // The files follow each other without a gap: the first covers 1000.0 to 1001.0 and the
            // second starts at 1001.0.
            f->start_utc = 1000.0 + i;
            f->duration = 1.0;
            files.insert(f);
        }
        return files;
    }

    // Members are destroyed in reverse order, so the cloud server declared first outlives the
    // table client and the authenticator that talk to it.
    test::MotoServer moto;
    std::unique_ptr<cloud::TableClient> table;
    std::shared_ptr<AnonAwsAuthenticator> auth;
    test::TempDir root;
    // Built from root, so it must stay declared after it.
    test::EngineConfigScope config{root / "share", root / "data"};
    test::DownloadFixture web;
};

TEST_P(EngineDownloads, TheJobEndsInTheStateOfItsControls) {
    const auto& p = GetParam();
    // Must be set before the job starts. The row with 1e9 GB asks for more than a real disk has
    // free, so it stops on whatever machine runs it; the rows with 1 GB need that much free space
    // to reach their own state.
    Config::get_config_struct()->server.engine.min_disk_space_GB = p.min_disk_gb;
    test::LogCapture log("Engine", spdlog::level::info);
    // Declared after the log capture, so the engine is gone before the capture is.
    test::OpenEngine e(auth);
    e.collections_table = "Collections";
    JobParams params;
    params.download_only = true;
    params.desired_bin_size = 0.5f;
    const ODAFileSet files = job_files(p.stall);
    ASSERT_TRUE(e.start(files, params));
    // Read as the window does every frame, beside the transfers (and under the thread sanitizer).
    while (e.is_running()) {
        (void)e.frame_progress();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(e.get_state(), p.state) << job_state_name(e.get_state());
    EXPECT_TRUE(log.contains(p.log_line)) << log.text();
    // Holds for the completed row too: a job that only downloads has no later stage to enter.
    EXPECT_EQ(e.get_stage(), JobStage::DOWNLOAD);

    // The job-progress record holds the request and the job's last state.
    std::string uuid;
    {
        // The job's data is shared under this mutex. The block ends before the table request, so
        // the lock is not held across network traffic.
        std::lock_guard lock(e.progress_mutex);
        uuid = e.job.uuid;
    }
    // Read once with no retry, so the final state has to be in the table by the time is_running()
    // turns false.
    const auto item = table->get_item("EngineProgress", {{"uuid", cloud::AttributeValue::s(uuid)}});
    ASSERT_TRUE(item) << item.message();
    ASSERT_TRUE(item.value().found);
    const auto& it = item.value().item;
    EXPECT_EQ(it.at("state").get_s(), job_state_name(p.state));
    EXPECT_EQ(it.at("stage").get_s(), "DOWNLOAD");
    // A stop by one of these controls is not a failure: the state and the log carry the reason,
    // and the error text stays empty.
    EXPECT_EQ(it.at("error_msg").get_s(), "");
    EXPECT_LE(std::stoll(it.at("duration").get_n()), 30);
    const auto& jp = it.at("job_params").get_m();
    // Numbers come back as text, here with six decimals. 0.5 is exact in binary, so comparing the
    // strings is reliable.
    EXPECT_EQ(jp.at("desired_bin_size").get_n(), "0.500000");
    EXPECT_TRUE(jp.at("download_only").get_bool());
    EXPECT_EQ(jp.at("uuid").get_s(), uuid);
    const auto& listed = jp.at("files").get_l();
    // Fatal, because the loop below indexes the list by position.
    ASSERT_EQ(listed.size(), 2u);
    std::size_t i = 0;
    // The record must list the files in the iteration order of the set that was passed to start().
    for (const auto& f : files) {
        EXPECT_EQ(listed[i].get_m().at("download_link").get_s(), f->downlink_link);
        EXPECT_EQ(listed[i].get_m().at("md5_sum").get_s(), f->md5_sum);
        ++i;
    }
    // Only here are both files whole on disk; in the other rows the second one stalls.
    if (p.state == JobState::COMPLETED) {
        for (const auto& f : files)
            EXPECT_EQ(md5_file_hex((root / "data" / "downloads" / f->file_name()).string()), f->md5_sum);
    }
}

// Test names may hold only letters, digits and underscores, so "no switch object" becomes
// "no_switch_object". Row names must still differ after this replacement.
INSTANTIATE_TEST_SUITE_P(Controls, EngineDownloads, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string n;
    for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
});

// A failed job's cause reaches its job-progress record: the text is set before the state whose
// change writes the record.
TEST(EngineFailures, TheCauseReachesTheProgressRecord) {
    auto& cloud = test::EngineCloud::get();
    if (!cloud.ok()) GTEST_FAIL() << cloud.moto.why_not_running();
    const auto auth = cloud.login();
    ASSERT_TRUE(auth);
    struct Case {
        const char* name;
        bool same_names;   // two files of one name: the job thread catches the stage's exception
        const char* text;  // the record's error text begins with it ("" any text)
    };
    const Case cases[] = {
        {"an exception", true, ""},
        {"an HTTP error", false, "A 404 HTTP error occurred while downloading"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root;
        test::EngineConfigScope config{root / "share", root / "data"};
        test::DownloadFixture web;
        ODAFileSet files;
        for (int i = 0; i < 2; ++i) {
            auto f = std::make_shared<OpenDataArchiveFile>();
            f->index = static_cast<std::uint64_t>(i);
            // With equal names the links are /dir0/same.raw and /dir1/same.raw, which differ only
            // in the directory. Otherwise the index is appended, giving /dir0/gone.raw0 and
            // /dir1/gone.raw1, so the names do not clash and the job gets as far as asking for
            // files the server was not given.
            f->downlink_link = web.server().url(fmt::format("/dir{}/{}", i, c.same_names ? "same.raw" : "gone.raw"));
            if (!c.same_names) f->downlink_link += std::to_string(i);
            f->md5_sum = std::string(32, '0');
            f->size_bytes = 1000;
            f->object = "TEST";
            f->center_frequency = 1500.0;
            f->bandwidth = 8.0;
            f->tbin = 1e-6;
            f->start_utc = 1000.0 + i;
            f->duration = 1.0;
            files.insert(f);
        }
        test::OpenEngine e(auth);
        e.collections_table = cloud.new_table();
        JobParams params;
        params.download_only = true;
        ASSERT_TRUE(e.start(files, params));
        while (e.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(e.get_state(), JobState::FAILED);
        const std::string text = e.get_error_msg();
        ASSERT_FALSE(text.empty());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. An empty prefix matches any text, which leaves the check above, that the text is
        // not empty, to cover the exception row.
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        std::string uuid;
        {
            std::lock_guard lock(e.progress_mutex);
            uuid = e.job.uuid;
        }
        const auto item = cloud.table_client().get_item("EngineProgress", {{"uuid", cloud::AttributeValue::s(uuid)}});
        ASSERT_TRUE(item) << item.message();
        ASSERT_TRUE(item.value().found);
        EXPECT_EQ(item.value().item.at("state").get_s(), "FAILED");
        // Compared with the engine's whole text, not just the prefix, so a cut or later changed
        // message would show.
        EXPECT_EQ(item.value().item.at("error_msg").get_s(), text);
    }
}

// A late low-disk verdict never turns a finished job into a failed one.
TEST(EngineProgressState, ACompletedJobStaysCompleted) {
    test::TempDir root;
    test::EngineConfigScope config{root / "share", root / "data"};
    // Built with a null argument and no cloud server, as only the state transitions are tested
    // here.
    EngineProgress progress(nullptr);
    progress.set_state(JobState::RUNNING);
    // The result tells whether the state was changed: a running job accepts the verdict.
    EXPECT_TRUE(progress.set_state_unless_completed(JobState::LOW_DISK_SPACE));
    EXPECT_EQ(progress.get_state(), JobState::LOW_DISK_SPACE);
    // Plain set_state has no such guard, so it can move the job on from LOW_DISK_SPACE to
    // COMPLETED.
    progress.set_state(JobState::COMPLETED);
    EXPECT_FALSE(progress.set_state_unless_completed(JobState::LOW_DISK_SPACE));
    EXPECT_EQ(progress.get_state(), JobState::COMPLETED);
}

}  // namespace
}  // namespace zelvane

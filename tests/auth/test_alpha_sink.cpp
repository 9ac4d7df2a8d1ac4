// The log upload against the local cloud: what is kept, what is sent and when, and what never is.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "auth/alpha_sink.hpp"
#include "auth/anon_aws_authenticator.hpp"
#include "cloud/build_settings.hpp"
#include "cloud/identity_client.hpp"
#include "cloud/storage_client.hpp"
#include "support/boto3_script.hpp"
#include "support/moto_server.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace zelvane {
namespace {

// Each test gets its own fixture object, so its own server object, settings and identity pool. The
// bodies follow one path: sign in, attach the sink, log through named spdlog loggers, wait for the
// sink, then list the bucket.
class LogUpload : public ::testing::Test {
protected:
    // The endpoint is set first because the pool and the bucket are both made through it. A fatal
    // failure here makes gtest skip the test body, so no test runs without a server.
    void SetUp() override {
        if (!moto.running()) GTEST_FAIL() << moto.why_not_running();
        settings.client_config.endpoint_override = moto.endpoint();
        settings.account_id = "123456789012";
        settings.identity_pool_id = test::make_identity_pool(moto.endpoint());
        // The bucket must exist before anything is listed: uploads() asks for it by the same name,
        // and listing a missing bucket raises an error in the script instead of giving an empty
        // list.
        test::boto3(moto.endpoint(),
                    std::string("c('s3').create_bucket(Bucket='") + cloud::build_settings::log_bucket + "')");
    }

    // login only starts the sign-in, so this polls until the state leaves LOGGING_IN. A failed
    // login is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
    // value, and the authenticator is returned even then.
    std::shared_ptr<AnonAwsAuthenticator> signed_in() {
        auto auth = std::make_shared<AnonAwsAuthenticator>("", settings);
        auth->login(AnonAwsCredentials("anonymous"), YAML::Node());
        while (auth->get_login_state() == LoginState::LOGGING_IN)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(auth->get_login_state(), LoginState::LOGGED_IN);
        return auth;
    }

    // The uploaded objects, oldest first (by whole seconds: ties keep no order): key and body.
    std::vector<std::pair<std::string, std::string>> uploads() {
        // The script prints one JSON array of [key, body] pairs. S3 leaves 'Contents' out of the
        // reply for an empty bucket, hence the default of an empty list.
        const std::string out = test::boto3(
            moto.endpoint(),
            std::string("import json\ns3 = c('s3')\nb = '") + cloud::build_settings::log_bucket +
                "'\nobjs = sorted(s3.list_objects_v2(Bucket=b).get('Contents', []), key=lambda o: o['LastModified'])\n"
                "print(json.dumps([[o['Key'], s3.get_object(Bucket=b, Key=o['Key'])['Body'].read().decode()] for o in "
                "objs]))");
        std::vector<std::pair<std::string, std::string>> result;
        // With exceptions turned off, output that is not JSON parses to a discarded value, which
        // is not an array: the test then fails showing the script's raw output, and the caller
        // gets an empty list.
        const auto j = nlohmann::json::parse(out, nullptr, false);
        EXPECT_TRUE(j.is_array()) << out;
        if (!j.is_array()) return result;
        for (const auto& e : j) result.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
        return result;
    }

    test::MotoServer moto;
    AnonAwsSettings settings;
};

// getline drops the newline and adds no empty entry for a final one, so "a\nb\n" counts as two
// lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

TEST_F(LogUpload, AnErrorSendsTheLastHundredLines) {
    auto auth = signed_in();
    const auto sink = attach_alpha_sink(auth);
    EXPECT_EQ(attach_alpha_sink(auth), sink) << "attached once";
    auto log = spdlog::get("Engine");
    log->trace("a trace line is not kept");
    for (int i = 1; i <= 150; ++i) log->debug("debug line {}", i);
    log->warn("a warning is kept and sends nothing");
    // Waiting before the bucket is listed matters for the empty case too: an upload still under
    // way would otherwise be missed and the check would pass by luck.
    sink->wait_idle();
    EXPECT_TRUE(uploads().empty());

    log->error("the error");
    sink->wait_idle();
    auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    const auto lines = lines_of(sent[0].second);
    // 150 debug lines, the warning and the error make 152 kept candidates. The last 100 are debug
    // 53 to 150 (98 lines, indexes 0 to 97), the warning at 98 and the error at 99.
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_NE(lines.front().find("debug line 53"), std::string::npos) << lines.front();
    EXPECT_NE(lines[97].find("debug line 150"), std::string::npos);
    EXPECT_NE(lines[98].find("a warning is kept"), std::string::npos);
    EXPECT_NE(lines.back().find("[error] the error"), std::string::npos);
    EXPECT_EQ(sent[0].second.find("trace line"), std::string::npos);
    // rfind with position 0 can match only at the start, so this tests the key's prefix.
    EXPECT_EQ(sent[0].first.rfind("logs/zelvane/2.2.0/", 0), 0u) << sent[0].first;

    // The next error sends only what came after the first. The local cloud lists LastModified in
    // whole seconds, so two uploads of one second tie in the listing: they are told apart by what
    // they hold.
    spdlog::get("Stage1")->critical("second");
    sink->wait_idle();
    sent = uploads();
    ASSERT_EQ(sent.size(), 2u);
    const auto first = std::find_if(sent.begin(), sent.end(), [](const auto& u) {
        return u.second.find("[error] the error") != std::string::npos;
    });
    ASSERT_NE(first, sent.end());
    EXPECT_EQ(lines_of(first->second).size(), 100u) << "the first upload as it was";
    // With exactly two uploads, the other one is at index 1 when the first was found at 0, and at
    // index 0 otherwise.
    const auto& second = sent[first == sent.begin() ? 1 : 0];
    EXPECT_EQ(lines_of(second.second).size(), 1u) << second.second;
    EXPECT_NE(second.second.find("second"), std::string::npos);

    // A flush with nothing kept sends nothing.
    log->flush();
    sink->wait_idle();
    EXPECT_EQ(uploads().size(), 2u);
}

TEST_F(LogUpload, NothingIsSentWithoutASignInAndTheSinkKeepsNoneAlive) {
    auto waiting = std::make_shared<AnonAwsAuthenticator>("", settings);  // never logged in
    const auto sink = attach_alpha_sink(waiting);
    spdlog::get("Engine")->error("dropped: not signed in");
    sink->wait_idle();
    EXPECT_TRUE(uploads().empty());

    // The test holds the one shared_ptr it made, so once that is reset the weak pointer expires
    // only if the sink keeps no owning reference. The wait above comes first so that no work on
    // the earlier error is still using the sign-in.
    const std::weak_ptr<AnonAwsAuthenticator> weak = waiting;
    waiting.reset();
    EXPECT_TRUE(weak.expired()) << "the sink holds the sign-in weakly";
    spdlog::get("Engine")->error("dropped: the sign-in is gone");
    sink->wait_idle();

    // A retried login hands the one sink its new sign-in.
    auto auth = signed_in();
    EXPECT_EQ(attach_alpha_sink(auth), sink);
    spdlog::get("Engine")->error("sent");
    sink->wait_idle();
    const auto sent = uploads();
    // Three errors were logged but one object arrives: the two logged without a usable sign-in are
    // neither uploaded at the time nor saved for the next upload.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.find("dropped"), std::string::npos) << "lines handed over earlier are gone";
    EXPECT_NE(lines_of(sent[0].second).back().find("[error] sent"), std::string::npos);
}

TEST_F(LogUpload, WithoutTheOptionNothingIsSent) {
    // The option is the attachment: an error with no sink attached reaches no bucket.
    auto auth = signed_in();
    spdlog::get("Engine")->error("no upload");
    // There is no sink to wait on here, so a fixed pause gives a wrongly started upload time to
    // show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(uploads().empty());
}

TEST_F(LogUpload, CredentialsNeverLeaveInALogObject) {
    auto auth = signed_in();
    const auto sink = attach_alpha_sink(auth);
    const auto c = auth->get_credentials_provider()->get_credentials();
    ASSERT_TRUE(c);
    // The secrets are logged at error level so that the same line that holds them also triggers
    // the upload.
    spdlog::get("Engine")->error("oops {} {}", c.value().secret_access_key, c.value().session_token);
    sink->wait_idle();
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.find(c.value().secret_access_key), std::string::npos);
    // The marker shows that the line was sent with its secret replaced, not that the whole line
    // was dropped.
    EXPECT_NE(sent[0].second.find("[redacted]"), std::string::npos);
}

TEST(LogObjectKey, TimeInUtc) {
    // 2026-01-12 09:30:15 UTC
    const std::string uuid = "0123abcd-0000-4000-8000-00000000abcd";
    EXPECT_EQ(log_object_key(1768210215, uuid), "logs/zelvane/2.2.0/20260112_093015-" + uuid + ".txt");
}

}  // namespace zelvane

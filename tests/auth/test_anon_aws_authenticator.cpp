/*
 * Drives the anonymous sign-in through its states against a local moto server: LOGGED_OUT,
 * LOGGING_IN, then LOGGED_IN or LOGIN_FAILED. login only starts the work, so the tests poll
 * get_login_state for the result before they ask for clients. Calls that do not fit the current
 * state are reported in the log, and the tests read that captured text to see which path a call
 * took. The fixture supplies working settings, which the failure cases copy and break one at a
 * time. The last test needs no server and covers refused credentials and objects destroyed without
 * a login.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "auth/anon_aws_authenticator.hpp"
#include "cloud/function_client.hpp"
#include "cloud/identity_client.hpp"
#include "cloud/storage_client.hpp"
#include "cloud/table_client.hpp"
#include "support/boto3_script.hpp"
#include "support/log_capture.hpp"
#include "support/moto_server.hpp"

namespace zelvane {
namespace {

// Polls the state the way the window does, once per (short) frame.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Hits do not overlap, as the search resumes after the whole match. The searched text must not
    // be empty: an empty one would match at the same place forever.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Returns the first state that is not LOGGING_IN, so it must follow login: on an object never
// logged in it returns LOGGED_OUT at once. It has no time limit of its own and relies on the
// sign-in to end.
LoginState wait_for_result(AnonAwsAuthenticator& auth) {
    for (;;) {
        const LoginState s = auth.get_login_state();
        if (s != LoginState::LOGGING_IN) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class AnonLogin : public ::testing::Test {
protected:
    void SetUp() override {
        if (!moto.running()) GTEST_FAIL() << moto.why_not_running();
        settings.client_config.endpoint_override = moto.endpoint();
        settings.client_config.request_timeout_ms = 20000;
        settings.account_id = "123456789012";
        settings.identity_pool_id = test::make_identity_pool(moto.endpoint());
        // Identity pool ids have the form region:uuid, so text without a colon is not an id, and
        // the assertion stops the test showing what came back instead.
        ASSERT_NE(settings.identity_pool_id.find(':'), std::string::npos) << settings.identity_pool_id;
    }
    test::MotoServer moto;
    AnonAwsSettings settings;
};

TEST_F(AnonLogin, LoggedInOnlyWithFetchedCredentialsThenClientsWork) {
    // The capture is set up before the authenticator exists and at trace level, so that even its
    // lowest-level lines are there to check.
    test::LogCapture log("AnonAwsAuth", spdlog::level::trace);
    auto auth = std::make_shared<AnonAwsAuthenticator>("", settings);
    EXPECT_EQ(auth->get_login_state(), LoginState::LOGGED_OUT);
    // Before a login the client getters return null and log the reason; they do not throw or start
    // a sign-in.
    EXPECT_FALSE(auth->get_s3_client());
    EXPECT_FALSE(auth->get_lambda_client());
    EXPECT_TRUE(log.contains("Not logged in!"));
    auth->logout();
    EXPECT_TRUE(log.contains("Already logged out!"));

    auth->login(AnonAwsCredentials("anonymous"), YAML::Node());
    // This second call comes while the first sign-in is still running. It must be ignored, not
    // start another one, which the fetch count of 1 below confirms.
    auth->login(AnonAwsCredentials("anonymous"), YAML::Node());
    ASSERT_EQ(wait_for_result(*auth), LoginState::LOGGED_IN) << log.text();
    EXPECT_TRUE(log.contains("Login from logged out state"));
    EXPECT_TRUE(log.contains("Already trying to login!"));
    EXPECT_EQ(auth->get_username(), "anonymous");
    const auto provider = auth->get_credentials_provider();
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->fetches(), 1) << "the credentials were fetched before LOGGED_IN";

    auth->login(AnonAwsCredentials("anonymous"), YAML::Node());
    EXPECT_TRUE(log.contains("Already logged in!"));
    // Logging out is refused for anonymous credentials, so the state stays LOGGED_IN and the
    // clients below can still be obtained.
    auth->logout();
    EXPECT_TRUE(log.contains("Can't log out of anonymous credentials!"));
    EXPECT_EQ(auth->get_login_state(), LoginState::LOGGED_IN);

    const auto s3 = auth->get_s3_client();
    const auto table = auth->get_dynamodb_client();
    ASSERT_TRUE(s3 && table);
    ASSERT_TRUE(s3->create_bucket("auth-bucket"));
    ASSERT_TRUE(table->create_table("auth-table", "id"));
    const auto lambda = auth->get_lambda_client();
    ASSERT_TRUE(lambda);
    EXPECT_EQ(auth->get_lambda_client(), lambda) << "made once";
    EXPECT_TRUE(lambda->invoke("fn", "{}"));

    // Credentials about to expire are fetched again by the next request.
    provider->expire_now();
    cloud::PutItemRequest put;
    put.table = "auth-table";
    put.item = {{"id", cloud::AttributeValue::s("1")}};
    // The table client was made before the expiry, yet its request raises the count from 1 to 2:
    // it shares the provider and needs no rebuilding when the credentials are renewed.
    EXPECT_TRUE(table->put_item(put));
    EXPECT_EQ(provider->fetches(), 2);

    // Nothing of the credentials reaches the log.
    const auto creds = provider->get_credentials();
    ASSERT_TRUE(creds);
    // Checked last, so the captured log already covers the login, the renewal and the client
    // requests.
    EXPECT_FALSE(log.contains(creds.value().secret_access_key));
    EXPECT_FALSE(log.contains(creds.value().session_token));
    EXPECT_FALSE(log.contains(settings.identity_pool_id));
    EXPECT_FALSE(log.contains(provider->identity_id()));
}

TEST_F(AnonLogin, FailuresEndInLoginFailedAndMayBeRetried) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing. Each edit
        // works on a copy of the fixture's settings, so one case cannot affect the next.
        void (*edit)(AnonAwsSettings&);
    };
    const Case cases[] = {
        {"no such pool",
         [](AnonAwsSettings& s) { s.identity_pool_id = "us-east-1:11111111-2222-3333-4444-555555555555"; }},
        {"unreachable service",
         [](AnonAwsSettings& s) {
             // Nothing is expected to listen on port 1 of the local host, so the connection is
             // refused quickly, and a single attempt avoids retry delays.
             s.client_config.endpoint_override = "http://127.0.0.1:1";
             s.client_config.max_attempts = 1;
         }},
        {"deadline passed", [](AnonAwsSettings& s) { s.login_deadline = std::chrono::milliseconds(0); }},
        {"set-up refused", [](AnonAwsSettings& s) { s.account_id = "short"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case keeps the worker count below to this case's two logins.
        test::LogCapture log("AnonAwsAuth", spdlog::level::trace);
        AnonAwsSettings s = settings;
        c.edit(s);
        AnonAwsAuthenticator auth("", s);
        auth.login(AnonAwsCredentials("anonymous"), YAML::Node());
        EXPECT_EQ(wait_for_result(auth), LoginState::LOGIN_FAILED);
        EXPECT_FALSE(auth.get_dynamodb_client());
        // LOGIN_FAILED is not final: login is accepted again from it, while from LOGGED_IN or
        // LOGGING_IN it is ignored.
        auth.login(AnonAwsCredentials("anonymous"), YAML::Node());
        EXPECT_TRUE(log.contains("Retry login"));
        EXPECT_EQ(wait_for_result(auth), LoginState::LOGIN_FAILED);
        // The retry is a second sign-in, not the first failure read again.
        EXPECT_EQ(count_of(log.text(), "Running login worker..."), 2u) << log.text();
    }
    // A deadline passed shows the timeout line.
    test::LogCapture log("AnonAwsAuth", spdlog::level::trace);
    // The table above checks only the final state of this case; here the message is checked as
    // well.
    AnonAwsSettings s = settings;
    s.login_deadline = std::chrono::milliseconds(0);
    AnonAwsAuthenticator auth("", s);
    auth.login(AnonAwsCredentials("anonymous"), YAML::Node());
    EXPECT_EQ(wait_for_result(auth), LoginState::LOGIN_FAILED);
    EXPECT_TRUE(log.contains("Timeout connecting to S3!"));
}

// A valid BaseCredentials that is not an AnonAwsCredentials, to reach the type check inside login.
struct OtherCredentials : BaseCredentials {
    OtherCredentials() : BaseCredentials("x") {}
    std::string password() const override { return "p"; }
};

TEST(AnonLoginLife, OtherCredentialsRefusedAndDestructionWithoutLogin) {
    AnonAwsSettings s;
    s.client_config.endpoint_override = "http://127.0.0.1:1";
    {
        AnonAwsAuthenticator auth("", s);
        // login takes the base type by reference, and a failed reference cast throws
        // std::bad_cast. The check comes before any state change, so the object stays LOGGED_OUT.
        EXPECT_THROW(auth.login(OtherCredentials(), YAML::Node()), std::bad_cast);
        EXPECT_EQ(auth.get_login_state(), LoginState::LOGGED_OUT) << "a refused call changes nothing";
    }
    // Made and destroyed at once, many times, side by side.
    for (int i = 0; i < 20; ++i) {
        // With no login there is no sign-in to wait for, so construction followed at once by
        // destruction must neither hang nor crash, also with two objects alive together.
        AnonAwsAuthenticator a("", s);
        AnonAwsAuthenticator b("named", s);
    }
}

}  // namespace
}  // namespace zelvane

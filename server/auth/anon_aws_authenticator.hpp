#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/logger.h>

#include "auth/base_authenticator.hpp"
#include "cloud/client_configuration.hpp"

namespace zelvane {

namespace cloud {
class IdentityClient;
class AnonymousCredentialsProvider;
class StorageClient;
class TableClient;
class FunctionClient;
}  // namespace cloud

// Where and how the anonymous sign-in reaches the cloud. The defaults are the build's settings;
// tests point client_config at the local cloud.
struct AnonAwsSettings {
    AnonAwsSettings();
    std::string account_id;        // 12 characters; never logged
    std::string identity_pool_id;  // never logged
    cloud::ClientConfiguration client_config;
    // The identity and its first temporary credentials must arrive within this time.
    std::chrono::milliseconds login_deadline{30000};
};

// The shared anonymous sign-in: an unauthenticated identity of the pool whose temporary
// credentials sign every request of the storage, table and function clients it hands out. The
// credentials are fetched again shortly before they expire, on the next request that needs them.
//
// Threads: construction starts a set-up thread; login() only starts a worker (it never waits on
// the network or the set-up), which waits for the set-up, fetches the identity and credentials
// and only then reports LOGGED_IN. Getters may be called from any thread.
class AnonAwsAuthenticator : public BaseAuthenticator {
public:
    explicit AnonAwsAuthenticator(const std::string& name);
    AnonAwsAuthenticator(const std::string& name, AnonAwsSettings settings);
    ~AnonAwsAuthenticator() override;
    AnonAwsAuthenticator(const AnonAwsAuthenticator&) = delete;
    AnonAwsAuthenticator& operator=(const AnonAwsAuthenticator&) = delete;

    // Throws std::bad_cast for credentials other than AnonAwsCredentials (nothing changes then).
    void login(const BaseCredentials& credentials, const YAML::Node& options) override;
    void logout() override;
    LoginState get_login_state() override;

    // Empty (with the warning "Not logged in!") unless logged in. Never throw.
    std::shared_ptr<cloud::StorageClient> get_s3_client();
    std::shared_ptr<cloud::TableClient> get_dynamodb_client();
    std::shared_ptr<cloud::FunctionClient> get_lambda_client();
    // The credentials source of the clients (tests look at its refreshes); empty before login.
    std::shared_ptr<cloud::AnonymousCredentialsProvider> get_credentials_provider();
    std::string get_username();

private:
    void setup_api();
    void login_worker(YAML::Node options);
    void fail_login();

    std::shared_ptr<spdlog::logger> logger;
    std::mutex state_mutex;
    LoginState login_state = LoginState::LOGGED_OUT;
    AnonAwsCredentials stored_credentials{"anonymous"};
    std::string username;
    AnonAwsSettings settings;

    std::thread setup_thread;
    std::thread worker;
    // 1 while the set-up runs, 2 once it is done, 3 when it failed; waited for by the worker.
    std::mutex api_mutex;
    std::condition_variable api_cv;
    std::atomic<int> aws_api_state{1};

    std::shared_ptr<cloud::ClientConfiguration> client_config;
    std::shared_ptr<cloud::IdentityClient> cognito_client;
    std::shared_ptr<cloud::AnonymousCredentialsProvider> cred_provider;
    std::shared_ptr<cloud::StorageClient> s3_client;
    std::shared_ptr<cloud::TableClient> dynamodb_client;
    std::shared_ptr<cloud::FunctionClient> lambda_client;
};

}  // namespace zelvane

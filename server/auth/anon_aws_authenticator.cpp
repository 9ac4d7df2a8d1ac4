/*
 * Signs in anonymously on background threads and hands out cloud clients once that has worked. The
 * constructor's thread builds the client configuration and the identity client and reports the
 * outcome in aws_api_state. The worker started by login() waits for that outcome, fetches
 * credentials, builds the storage and table clients and publishes them under state_mutex together
 * with LOGGED_IN. The client getters test the state under the same mutex, and the function client
 * is built on its first request. A failure ends in LOGIN_FAILED, from which login() may be called
 * again.
 */
#include "auth/anon_aws_authenticator.hpp"

#include <exception>
#include <typeinfo>

#include "cloud/build_settings.hpp"
#include "cloud/function_client.hpp"
#include "cloud/identity_client.hpp"
#include "cloud/storage_client.hpp"
#include "cloud/table_client.hpp"
#include "config/logger_registry.hpp"

namespace zelvane {

AnonAwsSettings::AnonAwsSettings()
    : account_id(cloud::build_settings::account_id), identity_pool_id(cloud::build_settings::identity_pool_id) {
    client_config.region = "us-east-1";
    client_config.request_timeout_ms = 3000;
    client_config.connect_timeout_ms = 1000;
    client_config.max_attempts = 3;
}

AnonAwsAuthenticator::AnonAwsAuthenticator(const std::string& name_) : AnonAwsAuthenticator(name_, AnonAwsSettings()) {}

AnonAwsAuthenticator::AnonAwsAuthenticator(const std::string& name_, AnonAwsSettings settings_)
    : BaseAuthenticator(name_), logger(get_logger("AnonAwsAuth", name_)), settings(std::move(settings_)) {
    // Started in the body, once every member is initialised: setup_api() uses the mutex, the
    // condition variable and the client pointers, which are declared after the thread itself.
    setup_thread = std::thread([this] { setup_api(); });
}

AnonAwsAuthenticator::~AnonAwsAuthenticator() {
    logger->debug("AnonAwsAuthenticator destructor");
    // Both threads work on this object through `this`, so they must end before its members go. The
    // joins come before state_mutex is taken, because the worker locks it to publish its result
    // and would otherwise never finish.
    if (setup_thread.joinable()) setup_thread.join();
    if (worker.joinable()) worker.join();
    logger->debug("AnonAwsAuthenticator destructor complete");
    std::lock_guard lock(state_mutex);
    login_state = LoginState::LOGGED_OUT;
    s3_client.reset();
    dynamodb_client.reset();
    lambda_client.reset();
    cred_provider.reset();
    cognito_client.reset();
    client_config.reset();
}

void AnonAwsAuthenticator::setup_api() {
    // Starts as failure, so that refused settings and exceptions both report 3 and only a finished
    // set-up reports 2.
    int result = 3;
    try {
        logger->debug("Init AWS API");
        auto config = std::make_shared<cloud::ClientConfiguration>(settings.client_config);
        // The pool and account ids are build settings: refuse ones that cannot be right rather
        // than send them (their values are never logged).
        if (settings.account_id.size() != 12 || settings.identity_pool_id.find(':') == std::string::npos) {
            logger->error("Invalid identity pool settings");
        } else {
            logger->debug("Allocate cognito identity client");
            auto identity = std::make_shared<cloud::IdentityClient>(*config);
            logger->debug("Allocated cognito identity client");
            // Written without a lock: the worker reads these two pointers only after it has seen
            // state 2, which is stored after them.
            client_config = std::move(config);
            cognito_client = std::move(identity);
            result = 2;
        }
    } catch (const std::exception& e) {
        logger->error("AWS API set-up failed: {}", e.what());
    } catch (...) {
        logger->error("AWS API set-up failed");
    }
    {
        // The value is atomic, yet the lock is needed: without it the store and the notification
        // could fall between the worker's test of the state and its going to sleep, and the worker
        // would wait for ever.
        std::lock_guard lock(api_mutex);
        aws_api_state.store(result);
    }
    api_cv.notify_all();
}

void AnonAwsAuthenticator::login(const BaseCredentials& credentials, const YAML::Node& options) {
    // Checked first, so that a refused call leaves the state as it was.
    const auto& anonymous = dynamic_cast<const AnonAwsCredentials&>(credentials);
    {
        // The state is tested and changed under one lock, so of two simultaneous calls only one
        // gets to start a worker.
        std::lock_guard lock(state_mutex);
        switch (login_state) {
            case LoginState::LOGGING_IN: logger->warn("Already trying to login!"); return;
            case LoginState::LOGGED_IN: logger->warn("Already logged in!"); return;
            case LoginState::LOGIN_FAILED: logger->info("Retry login"); break;
            case LoginState::LOGGED_OUT: logger->info("Login from logged out state"); break;
        }
        login_state = LoginState::LOGGING_IN;
        // The worker takes the user name from this copy, since the caller's credentials may be
        // gone by the time it runs.
        stored_credentials = AnonAwsCredentials(anonymous.username());
    }
    // A previous worker has already reported LOGIN_FAILED: it is at its very end.
    if (worker.joinable()) worker.join();
    // Assigning to a thread that is still joinable would end the process, hence the join before.
    // The closure holds its own YAML::Node, so the caller's reference need not outlive this call.
    worker = std::thread([this, options] { login_worker(options); });
}

// Locks state_mutex itself, so it must be called without it. The catch blocks of login_worker()
// may do so because unwinding has released the lock of the try block by then. The configuration
// and the identity client are kept for the next attempt.
void AnonAwsAuthenticator::fail_login() {
    std::lock_guard lock(state_mutex);
    cred_provider.reset();
    s3_client.reset();
    dynamodb_client.reset();
    lambda_client.reset();
    login_state = LoginState::LOGIN_FAILED;
}

void AnonAwsAuthenticator::login_worker(YAML::Node /*options*/) {
    try {
        std::string user;
        {
            std::lock_guard lock(state_mutex);
            user = stored_credentials.username();
        }
        logger->debug("Running login worker...");
        logger->debug("Using creds  {}", user);
        const auto start = std::chrono::steady_clock::now();
        // The time spent waiting for the set-up counts too: with the default of 30000 ms, a set-up
        // of 10 s leaves 20 s for the credentials.
        const auto deadline = start + settings.login_deadline;
        {
            std::unique_lock lock(api_mutex);
            api_cv.wait(lock, [this] { return aws_api_state.load() != 1; });
        }
        // The set-up runs once per object, so after a failed one each later login ends here as
        // well.
        if (aws_api_state.load() != 2) {
            logger->error("Login failed: the cloud client set-up failed");
            fail_login();
            return;
        }
        logger->debug("Allocate credential provider");
        logger->debug("create cred_provider");
        auto provider = std::make_shared<cloud::AnonymousCredentialsProvider>(cognito_client, settings.account_id,
                                                                              settings.identity_pool_id);
        // The identity and its temporary credentials are fetched now: a login that reports
        // success has working credentials.
        const auto credentials = provider->get_credentials();
        // Tested only after the fetch has returned: the deadline does not interrupt a slow call,
        // but credentials that arrive after 31 s of 30 are refused.
        if (std::chrono::steady_clock::now() > deadline) {
            logger->error("Timeout connecting to S3!");
            fail_login();
            return;
        }
        if (!credentials) {
            logger->error("Failed to get anonymous credentials: {}", credentials.message());
            fail_login();
            return;
        }
        logger->debug("create s3 client");
        // Both clients stay in locals until they exist, so a constructor that throws publishes
        // nothing, and the getters are not held up while they are built.
        auto s3 = std::make_shared<cloud::StorageClient>(*client_config, provider);
        logger->debug("Allocated S3 client");
        logger->debug("Allocate DynamoDB client");
        auto table = std::make_shared<cloud::TableClient>(*client_config, provider);
        logger->debug("get username");
        logger->debug("set login_state");
        std::lock_guard lock(state_mutex);
        cred_provider = std::move(provider);
        s3_client = std::move(s3);
        dynamodb_client = std::move(table);
        username = stored_credentials.username();
        login_state = LoginState::LOGGED_IN;
        logger->debug("login complete!");
    } catch (const std::exception& e) {
        logger->error("Login failed: {}", e.what());
        fail_login();
    } catch (...) {
        logger->error("Login failed");
        fail_login();
    }
}

// Changes neither the state nor the clients, whatever the state is: an anonymous sign-in lasts
// until the object is destroyed.
void AnonAwsAuthenticator::logout() {
    std::lock_guard lock(state_mutex);
    if (login_state != LoginState::LOGGED_OUT) {
        logger->info("Can't log out of anonymous credentials!");
    } else {
        logger->warn("Already logged out!");
    }
}

LoginState AnonAwsAuthenticator::get_login_state() {
    std::lock_guard lock(state_mutex);
    return login_state;
}

std::shared_ptr<cloud::StorageClient> AnonAwsAuthenticator::get_s3_client() {
    std::lock_guard lock(state_mutex);
    if (login_state != LoginState::LOGGED_IN) {
        logger->warn("Not logged in!");
        return {};
    }
    return s3_client;
}

std::shared_ptr<cloud::TableClient> AnonAwsAuthenticator::get_dynamodb_client() {
    std::lock_guard lock(state_mutex);
    if (login_state != LoginState::LOGGED_IN) {
        logger->warn("Not logged in!");
        return {};
    }
    return dynamodb_client;
}

std::shared_ptr<cloud::FunctionClient> AnonAwsAuthenticator::get_lambda_client() {
    std::lock_guard lock(state_mutex);
    if (login_state != LoginState::LOGGED_IN) {
        logger->warn("Not logged in!");
        return {};
    }
    try {
        // Made under the lock, so simultaneous first calls share one client. If the constructor
        // throws, the pointer stays empty, the caller gets an empty result and the next call tries
        // again.
        if (!lambda_client) lambda_client = std::make_shared<cloud::FunctionClient>(*client_config, cred_provider);
    } catch (const std::exception& e) {
        logger->error("Failed to make the function client: {}", e.what());
    }
    return lambda_client;
}

std::shared_ptr<cloud::AnonymousCredentialsProvider> AnonAwsAuthenticator::get_credentials_provider() {
    std::lock_guard lock(state_mutex);
    // Needs no state test: the provider is set in the same locked step as LOGGED_IN and cleared by
    // fail_login().
    return cred_provider;
}

std::string AnonAwsAuthenticator::get_username() {
    std::lock_guard lock(state_mutex);
    return username;
}

}  // namespace zelvane

#pragma once
// The local cloud as the engine sees it: one emulator per test executable, an identity pool, a
// signed-in authenticator and a collection-records table of the test's own.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "auth/anon_aws_authenticator.hpp"
#include "cloud/build_settings.hpp"
#include "cloud/storage_client.hpp"
#include "cloud/table_client.hpp"
#include "support/boto3_script.hpp"
#include "support/moto_server.hpp"

namespace zelvane::test {

struct EngineCloud {
    MotoServer moto;
    std::string pool;

    static EngineCloud& get() {
        static EngineCloud cloud;
        return cloud;
    }
    EngineCloud() {
        if (!moto.running()) return;
        pool = make_identity_pool(moto.endpoint());
        allow_downloads();
    }
    // The download controls of the maker's account: the permission switch reads "PROCEED\n" and
    // the throttling function answers "success" to every message.
    void allow_downloads() {
        cloud::ClientConfiguration c;
        c.endpoint_override = moto.endpoint();
        c.request_timeout_ms = 20000;
        cloud::StorageClient s(c, std::make_shared<cloud::StaticCredentialsProvider>(
                                      cloud::Credentials{"testing", "testing", "", false, {}}));
        s.create_bucket(cloud::build_settings::download_bucket);
        cloud::PutObjectRequest put;
        put.bucket = cloud::build_settings::download_bucket;
        put.key = "ALLOW_VOV_DOWNLOADS";
        put.body = "PROCEED\n";
        s.put_object(put);
        cloud::TableClient(c, std::make_shared<cloud::StaticCredentialsProvider>(
                                  cloud::Credentials{"testing", "testing", "", false, {}}))
            .create_table("EngineProgress", "uuid");
        moto.post(
            "/moto-api/static/lambda-simple/response",
            R"({"results": ["{\"payload\": {\"status\": \"success\"}, \"sticky\": true}"], "region": "us-east-1"})");
    }
    bool ok() const { return moto.running() && pool.find(':') != std::string::npos; }

    AnonAwsSettings settings() const {
        AnonAwsSettings s;
        s.client_config.endpoint_override = moto.endpoint();
        s.client_config.request_timeout_ms = 20000;
        s.account_id = "123456789012";
        s.identity_pool_id = pool;
        return s;
    }
    // A signed-in authenticator (empty when the login failed).
    std::shared_ptr<AnonAwsAuthenticator> login() const {
        auto auth = std::make_shared<AnonAwsAuthenticator>("", settings());
        auth->login(AnonAwsCredentials("anonymous"), YAML::Node());
        while (auth->get_login_state() == LoginState::LOGGING_IN)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (auth->get_login_state() != LoginState::LOGGED_IN) return nullptr;
        return auth;
    }
    cloud::TableClient table_client() const {
        cloud::ClientConfiguration c;
        c.endpoint_override = moto.endpoint();
        c.request_timeout_ms = 20000;
        return cloud::TableClient(c, std::make_shared<cloud::StaticCredentialsProvider>(
                                         cloud::Credentials{"testing", "testing", "", false, {}}));
    }
    // A new, empty collection-records table keyed by collection_id; its name.
    std::string new_table() const {
        static std::atomic<int> n{0};
        const std::string name = "Collections" + std::to_string(::getpid()) + "x" + std::to_string(n++);
        table_client().create_table(name, "collection_id");
        return name;
    }
};

}  // namespace zelvane::test

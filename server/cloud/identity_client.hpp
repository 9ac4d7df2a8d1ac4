#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/client_configuration.hpp"
#include "cloud/credentials.hpp"
#include "cloud/outcome.hpp"

namespace zelvane::cloud {

// The identity service (Cognito identity pools): the two unsigned JSON 1.1 calls of an anonymous
// identity. Safe to share between threads.
class IdentityClient {
public:
    explicit IdentityClient(ClientConfiguration config);

    // GetId: the identity id for an account and pool.
    Outcome<std::string> get_id(const std::string& account_id, const std::string& identity_pool_id) const;
    // GetCredentialsForIdentity: temporary credentials with their expiry.
    Outcome<Credentials> get_credentials_for_identity(const std::string& identity_id) const;

    const ClientConfiguration& config() const { return config_; }

private:
    Outcome<std::string> call(const char* target, const std::string& body) const;

    ClientConfiguration config_;
    std::string endpoint_;
};

// Credentials of an anonymous identity of a pool: the identity id is asked for once, the
// credentials are cached and asked for again shortly before they expire.
class AnonymousCredentialsProvider : public CredentialsProvider {
public:
    AnonymousCredentialsProvider(std::shared_ptr<IdentityClient> client, std::string account_id,
                                 std::string identity_pool_id);

    Outcome<Credentials> get_credentials() override;
    // The identity id once known (empty before the first successful call).
    std::string identity_id();
    // How many times credentials were fetched.
    int fetches();
    // Makes the cached credentials count as expired (for tests of the refresh).
    void expire_now();

private:
    std::shared_ptr<IdentityClient> client_;
    std::string account_id_;
    std::string pool_id_;
    std::mutex mutex_;
    std::string identity_id_;
    Credentials cached_;
    bool have_ = false;
    int fetches_ = 0;
    std::chrono::system_clock::time_point obtained_{};
};

}  // namespace zelvane::cloud

#pragma once

#include <chrono>
#include <string>

#include "cloud/outcome.hpp"

namespace zelvane::cloud {

// Temporary or static credentials for signing. Never logged.
struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;  // empty for long-term keys
    bool expires = false;
    std::chrono::system_clock::time_point expiration{};
};

class CredentialsProvider {
public:
    virtual ~CredentialsProvider() = default;
    // Valid credentials, refreshed when they are about to expire. Safe to call from any thread.
    virtual Outcome<Credentials> get_credentials() = 0;
};

class StaticCredentialsProvider : public CredentialsProvider {
public:
    explicit StaticCredentialsProvider(Credentials credentials) : credentials_(std::move(credentials)) {}
    Outcome<Credentials> get_credentials() override { return credentials_; }

private:
    Credentials credentials_;
};

}  // namespace zelvane::cloud

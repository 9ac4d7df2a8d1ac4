/*
 * Obtains temporary credentials for an anonymous identity and serves them from a cache until they
 * near expiry. A call to get_credentials first learns the identity id, then trades it for a set of
 * credentials; both steps are JSON calls through perform_json_call, with replies checked before
 * they are read. The cache, the id and the fetch count share one mutex, while the client
 * underneath keeps only its configuration and endpoint.
 */
#include "cloud/identity_client.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "cloud/http_transport.hpp"
#include "cloud/json_reply.hpp"

namespace zelvane::cloud {

// The endpoint is resolved from config_, as the parameter has been moved from by then, so config_
// must stay declared before endpoint_.
IdentityClient::IdentityClient(ClientConfiguration config)
    : config_(std::move(config)), endpoint_(resolve_endpoint(config_, "COGNITO_IDENTITY", "cognito-identity")) {}

// Leaves sign_service and credentials at their defaults, so the request goes out unsigned. It has
// to: these calls are how the first credentials are obtained.
Outcome<std::string> IdentityClient::call(const char* target, const std::string& body) const {
    JsonCall call;
    call.endpoint = endpoint_;
    call.json_version = "1.1";
    call.target_prefix = "AWSCognitoIdentityService";
    call.max_response_bytes = 64 * 1024;  // an identity id or one set of credentials
    return perform_json_call(config_, call, target, body);
}

Outcome<std::string> IdentityClient::get_id(const std::string& account_id, const std::string& identity_pool_id) const {
    if (identity_pool_id.empty()) return CloudError{ErrorKind::INVALID_ARGUMENT, 0, "", "no identity pool id"};
    nlohmann::json body = {{"IdentityPoolId", identity_pool_id}};
    if (!account_id.empty()) body["AccountId"] = account_id;
    auto r = call("GetId", body.dump());
    if (!r) return r.error();
    const auto j = parse_reply(r.value());
    // A discarded value from parse_reply is not an object, so bad JSON ends here too. The contains
    // test must precede the lookup, because operator[] on a const json requires the key to exist.
    if (!j.is_object() || !j.contains("IdentityId") || !j["IdentityId"].is_string()) {
        return CloudError{ErrorKind::INVALID_RESPONSE, 200, "", "GetId reply holds no IdentityId"};
    }
    return j["IdentityId"].get<std::string>();
}

Outcome<Credentials> IdentityClient::get_credentials_for_identity(const std::string& identity_id) const {
    if (identity_id.empty()) return CloudError{ErrorKind::INVALID_ARGUMENT, 0, "", "no identity id"};
    auto r = call("GetCredentialsForIdentity", nlohmann::json{{"IdentityId", identity_id}}.dump());
    if (!r) return r.error();
    const auto j = parse_reply(r.value());
    const auto bad = [] {
        return CloudError{ErrorKind::INVALID_RESPONSE, 200, "", "GetCredentialsForIdentity reply holds no credentials"};
    };
    if (!j.is_object() || !j.contains("Credentials") || !j["Credentials"].is_object()) return bad();
    const auto& c = j["Credentials"];
    // All three strings are checked before any is copied, so a partial set counts as an invalid
    // reply.
    for (const char* k : {"AccessKeyId", "SecretKey", "SessionToken"}) {
        if (!c.contains(k) || !c[k].is_string()) return bad();
    }
    Credentials out;
    out.access_key_id = c["AccessKeyId"].get<std::string>();
    out.secret_access_key = c["SecretKey"].get<std::string>();
    out.session_token = c["SessionToken"].get<std::string>();
    if (c.contains("Expiration") && c["Expiration"].is_number()) {
        // Epoch seconds, possibly fractional.
        const double s = c["Expiration"].get<double>();
        if (std::isfinite(s) && s > 0 && s < 1e11) {
            out.expires = true;
            out.expiration = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(s)));
        }
    }
    return out;
}

AnonymousCredentialsProvider::AnonymousCredentialsProvider(std::shared_ptr<IdentityClient> client,
                                                           std::string account_id, std::string identity_pool_id)
    : client_(std::move(client)), account_id_(std::move(account_id)), pool_id_(std::move(identity_pool_id)) {}

std::string AnonymousCredentialsProvider::identity_id() {
    std::lock_guard lock(mutex_);
    return identity_id_;
}

int AnonymousCredentialsProvider::fetches() {
    std::lock_guard lock(mutex_);
    return fetches_;
}

void AnonymousCredentialsProvider::expire_now() {
    std::lock_guard lock(mutex_);
    // get_credentials returns a set that does not expire without looking at its expiration, so the
    // flag must be set along with the time.
    cached_.expires = true;
    cached_.expiration = std::chrono::system_clock::now();
}

// The lock is held across the network calls: threads arriving during a refresh wait, then find the
// new set in the cache instead of fetching their own.
Outcome<Credentials> AnonymousCredentialsProvider::get_credentials() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::system_clock::now();
    if (have_) {
        if (!cached_.expires) return cached_;
        // Refreshed a while before the expiry: five minutes, or a third of a short validity.
        const auto validity = cached_.expiration - obtained_;
        // A set valid for 60 minutes has a margin of min(5, 20) = 5 and is served until minute 55;
        // one valid for 9 minutes has a margin of 3 and is served until minute 6.
        const auto margin = std::min<std::chrono::system_clock::duration>(std::chrono::minutes(5), validity / 3);
        if (now < cached_.expiration - margin) return cached_;
    }
    // The id is kept even when the credentials call below fails, so the next attempt skips GetId.
    if (identity_id_.empty()) {
        auto id = client_->get_id(account_id_, pool_id_);
        // The kind becomes CREDENTIALS whatever went wrong; the status, code and message still
        // tell the cause.
        if (!id) return CloudError{ErrorKind::CREDENTIALS, id.error().http_status, id.error().code, id.message()};
        identity_id_ = id.value();
    }
    auto c = client_->get_credentials_for_identity(identity_id_);
    if (!c) return CloudError{ErrorKind::CREDENTIALS, c.error().http_status, c.error().code, c.message()};
    cached_ = c.value();
    // This time was read before the requests, so the validity computed from it includes their
    // duration.
    obtained_ = now;
    ++fetches_;
    have_ = true;
    return cached_;
}

}  // namespace zelvane::cloud

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/client_configuration.hpp"
#include "cloud/credentials.hpp"
#include "cloud/outcome.hpp"

namespace zelvane::cloud {

struct HttpRequest {
    std::string method = "GET";  // GET, HEAD, PUT, POST
    std::string url;             // full URL; path and query already encoded (query sorted)
    std::vector<std::pair<std::string, std::string>> headers;  // all signed when signing
    std::string_view body;                                     // not copied: must outlive the call
    // Signing: the credential-scope service ("s3", "dynamodb", "lambda"); empty sends the request
    // unsigned. credentials must then be set.
    std::string sign_service;
    const Credentials* credentials = nullptr;
    // Short name of the operation for log lines, e.g. "GetObject".
    std::string operation;
    // The largest reply body the call can need; a longer one fails with TooLarge, so a hostile or
    // broken server cannot make a call hold more than this.
    std::uint64_t max_response_bytes = 64 * 1024;
    // The call's total deadline in milliseconds; 0 takes the configuration's call_deadline_ms.
    long deadline_ms = 0;
};

struct HttpResponse {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The value of a header (name in lower case), empty when absent.
    const std::string& header(const std::string& name) const;
};

// One request with the configured time-outs and retries; a fresh curl handle for each attempt,
// so this is safe to call from many threads at once. An outcome with a value means a reply was
// received (any HTTP status); error replies are left to the caller to interpret, except that
// retryable ones (5xx, 429, throttling codes) are retried first, after the reply's Retry-After when
// it has one within the retry bound. Every attempt and wait lies within the call's deadline.
Outcome<HttpResponse> perform_request(const ClientConfiguration& config, const HttpRequest& request);

// One call of a JSON-protocol service (the identity and table services): `body` POSTed to
// `endpoint` + "/" as "application/x-amz-json-{json_version}" with the target
// "{target_prefix}.{operation}", signed for `sign_service` when it is not empty (credentials then
// set); the reply's body on status 200, else the service's error.
struct JsonCall {
    std::string endpoint;
    const char* json_version = "1.0";
    std::string target_prefix;
    std::uint64_t max_response_bytes = 64 * 1024;
    std::string sign_service;
    const Credentials* credentials = nullptr;
};
Outcome<std::string> perform_json_call(const ClientConfiguration& config, const JsonCall& call, const char* operation,
                                       const std::string& body);

// While a scope lives, every request made on its thread ends early once the flag is set (or the
// test answers true): a transfer in progress is aborted (within about a second, curl's progress
// interval), no retry or back-off follows, and the outcome is a Network error "request
// cancelled". The owner of a worker thread can so stop and join it promptly even while it waits on
// the network. Scopes do not nest; the flag must outlive the scope. The test is called often (on
// curl's progress calls) from the scope's thread: it must be cheap and never block.
class CancelScope {
public:
    explicit CancelScope(const std::atomic<bool>& flag);
    explicit CancelScope(std::function<bool()> cancelled);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    std::function<bool()> test_;
};
// True when the calling thread's scope flag is set.
bool request_cancelled();

// Helpers shared by the clients.
std::string sha256_hex(std::string_view data);
std::string base64_encode(std::string_view data);
// Decodes standard base64 (padding optional); false on a character outside the alphabet.
bool base64_decode(std::string_view text, std::string& out);
// RFC 3986 percent-encoding of everything but the unreserved characters (and '/' when keep_slash).
std::string uri_encode(std::string_view text, bool keep_slash);
std::string to_lower(std::string_view text);

// The error of a non-2xx reply: code and message from an XML (<Code>, <Message>) or JSON
// ("__type", "message"/"Message") body, kind from the status and code.
CloudError error_from_response(const HttpResponse& response);

}  // namespace zelvane::cloud

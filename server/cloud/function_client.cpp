/*
 * Invokes a named function synchronously and unpacks its reply. The endpoint is fixed at
 * construction; each call then checks the name, fetches credentials, sends a signed POST through
 * perform_request and returns either the result or a CloudError.
 */
#include "cloud/function_client.hpp"

#include "cloud/http_transport.hpp"

namespace zelvane::cloud {

// The endpoint is resolved from config_, not from the parameter, which has been moved from by
// then; config_ must therefore stay declared before endpoint_.
FunctionClient::FunctionClient(ClientConfiguration config, std::shared_ptr<CredentialsProvider> credentials)
    : config_(std::move(config)),
      credentials_(std::move(credentials)),
      endpoint_(resolve_endpoint(config_, "LAMBDA", "lambda")) {}

Outcome<InvokeResult> FunctionClient::invoke(const std::string& function_name, const std::string& json_payload,
                                             bool log_tail, long deadline_ms) const {
    // The name goes into the URL path unescaped, so only characters that need no encoding are let
    // through; a '/' or ':' is refused.
    const bool plain = !function_name.empty() && function_name.size() <= 140 &&
                       function_name.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") == std::string::npos;
    if (!plain) return CloudError{ErrorKind::INVALID_ARGUMENT, 0, "", "function name must be a plain name"};
    auto creds = credentials_->get_credentials();
    // The kind is replaced by CREDENTIALS, so a caller can tell missing credentials from a call
    // the service refused.
    if (!creds) return CloudError{ErrorKind::CREDENTIALS, 0, creds.error().code, creds.message()};
    HttpRequest req;
    req.operation = "Invoke";
    req.method = "POST";
    req.url = endpoint_ + "/2015-03-31/functions/" + function_name + "/invocations";
    req.headers.emplace_back("content-type", "application/json");
    req.headers.emplace_back("x-amz-invocation-type", "RequestResponse");
    if (log_tail) req.headers.emplace_back("x-amz-log-type", "Tail");
    req.body = json_payload;
    req.sign_service = "lambda";
    // Only borrowed: creds must live until perform_request returns.
    req.credentials = &creds.value();
    // The program's function answers with a small JSON status.
    req.max_response_bytes = 1 << 20;
    req.deadline_ms = deadline_ms;
    auto r = perform_request(config_, req);
    if (!r) return r.error();
    const HttpResponse& resp = r.value();
    if (resp.status < 200 || resp.status >= 300) return error_from_response(resp);
    InvokeResult out;
    out.status = resp.status;
    out.payload = resp.body;
    // A function that itself failed still answers with a 2xx status, so callers must look at
    // function_error as well as at the outcome.
    out.function_error = resp.header("x-amz-function-error");
    const std::string& log = resp.header("x-amz-log-result");
    if (!log.empty() && !base64_decode(log, out.log_result)) {
        return CloudError{ErrorKind::INVALID_RESPONSE, resp.status, "", "log result is not base64"};
    }
    return out;
}

}  // namespace zelvane::cloud

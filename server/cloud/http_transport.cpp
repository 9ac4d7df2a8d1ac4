/*
 * Sends the cloud layer's HTTP requests with libcurl, signs them when asked and turns failures
 * into CloudError. perform_request runs the attempts under one deadline; each attempt has its own
 * curl handle and a Transfer that the body and header callbacks fill. The curl code, the status
 * and Retry-After then decide whether to wait and try again, with error_from_response classifying
 * the reply. Cancelling is per thread: a CancelScope sets thread-local pointers that are polled
 * before an attempt, during the transfer and during the waits. The encoding helpers at the end
 * keep no state.
 */
#include "cloud/http_transport.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "cloud/cloud_log.hpp"
#include "cloud/json_reply.hpp"
#include "config/logger_registry.hpp"
#include "data/utilities.hpp"

namespace zelvane::cloud {

namespace {

// Thread-local, so a scope cancels only requests made on its own thread. Both pointers are
// borrowed: what they point to must outlive the scope's use.
thread_local const std::atomic<bool>* cancel_flag = nullptr;
thread_local const std::function<bool()>* cancel_test = nullptr;

bool cancel_scope_active() { return cancel_flag != nullptr || cancel_test != nullptr; }

// curl also calls this while no data moves, so a stalled transfer can be cancelled without waiting
// for a timeout.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return request_cancelled() ? 1 : 0;  // non-zero aborts the transfer
}

// curl's global set-up has to precede the first handle; call_once makes threads that start
// together wait for a single initialisation.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one attempt write to. Each attempt gets a fresh one, so a partial body
// from a failed attempt never mixes with the next.
struct Transfer {
    HttpResponse response;
    std::uint64_t limit = 0;
    // Tells the abort made by on_body from other failures, since curl reports only a write error
    // for it.
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Tested before appending, so the body never exceeds the limit, while a body of exactly the
    // limit passes: with a limit of 10 and 8 bytes held, 2 more fit and 3 abort.
    if (t->response.body.size() + n > t->limit) {
        t->too_large = true;
        return 0;  // aborts the transfer
    }
    t->response.body.append(data, n);
    return n;
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// curl hands over one header line per call, without a terminating null, hence the view with an
// explicit length. Names are stored in lower case, so lookups must use lower case; a repeated
// header keeps its last value.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();  // a new block (after 100 Continue or a redirect reply)
        return n;
    }
    const auto colon = line.find(':');
    // The blank line that ends a header block has no colon and is passed over here.
    if (colon == std::string_view::npos) return n;
    t->response.headers[to_lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    return n;
}

// The wait a reply asks for in Retry-After (delta seconds or an HTTP date), in milliseconds; -1
// when there is none that can be read.
long long retry_after_ms(const HttpResponse& response) {
    const std::string& v = response.header("retry-after");
    if (v.empty()) return -1;
    if (v.find_first_not_of("0123456789") == std::string::npos) {
        // Ten digits or more could overflow, so they count as an endless wait, which ends the
        // retries in perform_request.
        if (v.size() > 9) return std::numeric_limits<long long>::max();
        return std::stoll(v) * 1000;
    }
    const time_t when = curl_getdate(v.c_str(), nullptr);
    if (when == -1) return -1;
    const long long now = static_cast<long long>(std::time(nullptr));
    // A date already past gives 0, a permitted retry, and not a negative number that would read as
    // no header.
    return std::max(0LL, (static_cast<long long>(when) - now) * 1000);
}

// Failures that another attempt may get past. The timeout code also covers the stall limit, which
// curl reports the same way. Others, such as a failed certificate check, end the call at once.
bool retryable_curl(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE: return true;
        default: return false;
    }
}

// Compares whole codes, so the code must already be stripped of prefix and suffix, as
// error_from_response does. Throttling can arrive with status 400, which the status alone would
// not mark as retryable.
bool is_throttling_code(const std::string& code) {
    static const char* const codes[] = {"Throttling",
                                        "ThrottlingException",
                                        "ThrottledException",
                                        "RequestLimitExceeded",
                                        "ProvisionedThroughputExceededException",
                                        "TooManyRequestsException",
                                        "RequestThrottled",
                                        "RequestThrottledException",
                                        "SlowDown",
                                        "TransactionInProgressException"};
    return std::any_of(std::begin(codes), std::end(codes), [&](const char* c) { return code == c; });
}

// A plain text search for the first such element, not an XML parse: entities stay undecoded and a
// tag with attributes is not found. "<Code>SlowDown</Code>" with name "Code" gives "SlowDown"; a
// missing tag gives an empty text.
std::string xml_element(const std::string& body, const char* name) {
    const std::string open = std::string("<") + name + ">";
    const std::string close = std::string("</") + name + ">";
    const auto b = body.find(open);
    if (b == std::string::npos) return {};
    const auto s = b + open.size();
    const auto e = body.find(close, s);
    if (e == std::string::npos) return {};
    return body.substr(s, e - s);
}

// Frees the handle and the header list on every way out of attempt. The list must last until the
// transfer is over, because curl keeps the pointer and does not copy it.
struct CurlHandle {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        if (headers != nullptr) curl_slist_free_all(headers);
        if (h != nullptr) curl_easy_cleanup(h);
    }
};

// One attempt of at most timeout_ms in all. Returns the curl result; fills the transfer.
CURLcode attempt(const ClientConfiguration& config, const HttpRequest& request, long timeout_ms, Transfer& t,
                 std::string& curl_message) {
    CurlHandle c;
    if (c.h == nullptr) {
        curl_message = "curl_easy_init failed";
        return CURLE_FAILED_INIT;
    }
    // Starts empty, so a non-empty text after the transfer means that curl wrote a specific
    // message.
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = c.h;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // curl supports other schemes, file among them; an endpoint taken from the configuration or
    // environment may use only these two.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which would not work reliably with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // A redirect is not followed but handed back to the caller as a reply with its 3xx status.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // The path goes out exactly as built (no dot segments are ever squashed into another bucket's).
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // The minimum of 1 matters here and in the next option: curl reads 0 as its default connect
    // timeout, and as no limit at all for the whole transfer.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, std::min(config.connect_timeout_ms, timeout_ms)));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, timeout_ms));
    // Stall limit: fewer than 1 byte per second for the whole window aborts the transfer.
    const long stall_s = std::max(1L, (config.request_timeout_ms + 999) / 1000);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The window is in whole seconds: 3000 ms gives 3, 3001 ms gives 4.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_s);
    if (!config.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, config.user_agent.c_str());
    // curl calls the progress function only when NOPROGRESS is 0; without a scope there is nothing
    // to poll.
    if (cancel_scope_active()) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    for (const auto& [name, value] : request.headers) {
        // "name;" is curl's form for a header with an empty value; "name:" would remove it.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        // curl copies the text into the list, so the temporary line may go away.
        c.headers = curl_slist_append(c.headers, line.c_str());
    }
    std::string sigv4;
    if (!request.sign_service.empty() && request.credentials != nullptr) {
        // Temporary credentials are accepted only together with their session token, so it travels
        // as a header of its own.
        if (!request.credentials->session_token.empty()) {
            const std::string line = "x-amz-security-token: " + request.credentials->session_token;
            c.headers = curl_slist_append(c.headers, line.c_str());
        }
        // curl computes the signature itself, with the user name as key id and the password as
        // secret. Region and service are spelled out, as in "aws:amz:us-east-1:lambda", because
        // curl would otherwise take them from the host name, which an overridden endpoint need not
        // contain.
        sigv4 = "aws:amz:" + config.region + ":" + request.sign_service;
        curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
        curl_easy_setopt(h, CURLOPT_USERNAME, request.credentials->access_key_id.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, request.credentials->secret_access_key.c_str());
    }
    if (c.headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headers);

    if (request.method == "HEAD") {
        // Without this curl would wait for the body that Content-Length announces but a HEAD reply
        // never sends.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        // curl does not copy the body, so the request must stay unchanged until the transfer ends.
        // The explicit size lets the body hold null bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        // The body options make curl send a POST; for a method such as PUT only the verb is
        // replaced.
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

    const CURLcode rc = curl_easy_perform(h);
    // Read after a failure too, so that a reply cut off for its size still reports its status; it
    // is 0 when no reply came.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
    // curl's text may quote the URL, whose key came from outside.
    if (rc != CURLE_OK) curl_message = escape_text(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
    return rc;
}

}  // namespace

CancelScope::CancelScope(const std::atomic<bool>& flag) { cancel_flag = &flag; }
CancelScope::CancelScope(std::function<bool()> cancelled) : test_(std::move(cancelled)) {
    // An empty function leaves the pointer null, since calling it would throw. The pointer leads
    // into this object, which must stay in place while requests run.
    if (test_) cancel_test = &test_;
}
// Clears both pointers and restores nothing, so a thread may have only one scope at a time.
CancelScope::~CancelScope() {
    cancel_flag = nullptr;
    cancel_test = nullptr;
}
// Relaxed order is enough, because the flag is only polled and no other data is read on the
// strength of it.
bool request_cancelled() {
    if (cancel_flag != nullptr && cancel_flag->load(std::memory_order_relaxed)) return true;
    return cancel_test != nullptr && (*cancel_test)();
}

const std::string& HttpResponse::header(const std::string& name) const {
    // Static, so that a reference can be returned for a missing header; callers cannot tell
    // missing from empty.
    static const std::string empty;
    const auto it = headers.find(name);
    return it == headers.end() ? empty : it->second;
}

// Success means only that a reply arrived: a 404, or a 503 that outlasted the retries, comes back
// as a value, so callers must check the status. Errors are kept for cancelling, oversized replies
// and transfers that failed.
Outcome<HttpResponse> perform_request(const ClientConfiguration& config, const HttpRequest& request) {
    using Clock = std::chrono::steady_clock;
    global_init();
    const auto logger = cloud_logger();
    const int attempts = std::max(1, config.max_attempts);
    const long total_ms = std::max(1L, request.deadline_ms > 0 ? request.deadline_ms : config.call_deadline_ms);
    const auto deadline = Clock::now() + std::chrono::milliseconds(total_ms);
    // Falls to zero or below once the deadline has passed, hence the minimum of 1 where it becomes
    // a timeout.
    const auto left_ms = [&] {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    };
    const long max_delay_ms = std::max(1L, config.retry_max_delay_ms);
    long delay_ms = std::max(0L, config.retry_base_delay_ms);
    CloudError last;
    const CloudError cancelled{ErrorKind::NETWORK, 0, "", "request cancelled"};
    for (int i = 1; i <= attempts; ++i) {
        if (request_cancelled()) return cancelled;
        Transfer t;
        t.limit = request.max_response_bytes;
        std::string curl_message;
        const CURLcode rc = attempt(config, request, std::max(1L, left_ms()), t, curl_message);
        long wait_ms = delay_ms;
        if (rc == CURLE_OK) {
            const long s = t.response.status;
            // A 503, a 429 or a 400 with a throttling code may be retried, while a 200 or a plain
            // 404 returns at once. The body is parsed for its code only when a 4xx status has not
            // settled the matter.
            if (!(s >= 500 || s == 429 || (s >= 400 && is_throttling_code(error_from_response(t.response).code)))) {
                return std::move(t.response);
            }
            // A retryable reply: the last one is the call's answer.
            const long long asked = retry_after_ms(t.response);
            if (i == attempts || asked > max_delay_ms || (asked >= 0 && asked > left_ms())) {
                return std::move(t.response);
            }
            // Retry-After can lengthen the back-off but not shorten it: with a delay of 50 ms, a
            // request for 1 s waits 1000 and a request for 0 still waits 50. The cast fits, as the
            // value is at most max_delay_ms here.
            if (asked >= 0) wait_ms = std::max(wait_ms, static_cast<long>(asked));
            if (wait_ms >= left_ms()) return std::move(t.response);  // no time for another attempt
            last = error_from_response(t.response);
        } else if (t.too_large) {
            // Not retried, since the same request would most likely bring the same oversized
            // reply.
            return CloudError{ErrorKind::TOO_LARGE, t.response.status, "",
                              "reply larger than " + std::to_string(request.max_response_bytes) + " bytes"};
        } else if (rc == CURLE_ABORTED_BY_CALLBACK && request_cancelled()) {
            return cancelled;
        } else {
            // The status stays 0 for a failed transfer, which is how the debug line below knows to
            // print the message instead.
            last = CloudError{rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::TIMEOUT : ErrorKind::NETWORK, 0, "",
                              curl_message};
            if (!retryable_curl(rc) || i == attempts) break;
        }
        if (wait_ms >= left_ms()) break;  // the deadline ends the call
        if (logger->should_log(spdlog::level::debug)) {
            logger->debug("{} attempt {} of {} failed ({}), retrying", request.operation, i, attempts,
                          last.http_status != 0 ? "HTTP " + std::to_string(last.http_status) : last.message);
        }
        // The wait in short slices, so that a cancel does not wait for it.
        for (long slept = 0; slept < wait_ms && !request_cancelled(); slept += 20) {
            // A wait of 50 ms sleeps 20, 20 and 10. A cancel ends the loop after the current
            // slice, and the check at the top of the next attempt reports it.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20L, wait_ms - slept)));
        }
        // With a base of 50 and a cap of 2000 the delays run 50, 100, 200 and so on up to 2000.
        // The minimum of 1 lets a base of 0 grow.
        delay_ms = std::min(std::max(1L, delay_ms * 2), max_delay_ms);
    }
    return last;
}

CloudError error_from_response(const HttpResponse& response) {
    CloudError e;
    e.http_status = response.status;
    const std::string& b = response.body;
    // The first byte that is not blank decides the format, whatever the content type says: '<' is
    // read as XML, '{' as JSON, and other bodies give no code or message.
    const auto first = b.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && b[first] == '<') {
        e.code = xml_element(b, "Code");
        e.message = xml_element(b, "Message");
    } else if (first != std::string::npos && b[first] == '{') {
        const auto j = parse_reply(b);
        if (j.is_object()) {
            // The names are tried in this order and the first one holding a string wins.
            for (const char* k : {"__type", "code", "Code", "Type"}) {
                if (auto it = j.find(k); it != j.end() && it->is_string()) {
                    e.code = it->get<std::string>();
                    break;
                }
            }
            for (const char* k : {"message", "Message", "errorMessage"}) {
                if (auto it = j.find(k); it != j.end() && it->is_string()) {
                    e.message = it->get<std::string>();
                    break;
                }
            }
        }
    }
    // Only a fallback, for replies whose body gave no code, such as one without a body.
    if (const auto& t = response.header("x-amzn-errortype"); !t.empty() && e.code.empty()) e.code = t;
    // "ns#ThrottlingException:detail" loses ":detail" here and "ns#" in the next step. The colon
    // goes first, so a '#' in the part behind it is not taken for the end of the prefix.
    if (const auto colon = e.code.find(':'); colon != std::string::npos) e.code.resize(colon);
    if (const auto hash = e.code.rfind('#'); hash != std::string::npos) e.code.erase(0, hash + 1);
    // Both end up in log lines and error texts: a server's bytes never reach them raw, nor more
    // than a short prefix of them.
    e.code = log_excerpt(e.code, 128);
    e.message = log_excerpt(e.message, 512);
    // The message is never left empty: it becomes the code or, failing that, a text such as "HTTP
    // 503".
    if (e.message.empty()) e.message = e.code.empty() ? "HTTP " + std::to_string(response.status) : e.code;

    const std::string& c = e.code;
    // The order of the tests matters: a known code outranks the status, so a throttling code sent
    // with status 403 is THROTTLING and not ACCESS_DENIED.
    if (c.find("ConditionalCheckFailed") != std::string::npos) {
        e.kind = ErrorKind::CONDITIONAL_CHECK_FAILED;
    } else if (is_throttling_code(c) || response.status == 429) {
        e.kind = ErrorKind::THROTTLING;
    } else if (response.status == 404 || c == "NoSuchKey" || c == "NoSuchBucket" || c == "ResourceNotFoundException" ||
               c == "NotFound") {
        e.kind = ErrorKind::NOT_FOUND;
    } else if (response.status == 403 || c == "AccessDenied" || c == "AccessDeniedException" ||
               c == "SignatureDoesNotMatch" || c == "InvalidSignatureException" || c == "UnrecognizedClientException" ||
               c == "InvalidAccessKeyId" || c == "ExpiredToken" || c == "ExpiredTokenException" ||
               c == "NotAuthorizedException" || c == "MissingAuthenticationTokenException") {
        e.kind = ErrorKind::ACCESS_DENIED;
    } else {
        e.kind = ErrorKind::SERVICE;
    }
    return e;
}

// Gives 64 lower-case digits for the 32 bytes of the digest, high half of each byte first, so 0xAF
// becomes "af".
std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string base64_encode(std::string_view data) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each group of three bytes, a started one included: 4 bytes give (4 + 2)
    // / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        // The casts matter where char is signed: a byte of 0x80 or more would otherwise extend its
        // sign over the neighbouring bits.
        const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                           (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    // One byte left over fills two characters, so "M" becomes "TQ=="; two fill three, so "Ma"
    // becomes "TWE=".
    if (i + 1 == data.size()) {
        const unsigned v = static_cast<unsigned char>(data[i]) << 16;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Skips line breaks and accepts missing padding. After false, out may hold the bytes decoded so
// far.
bool base64_decode(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned acc = 0;
    int bits = 0;
    size_t pad = 0;
    for (char ch : text) {
        int v;
        if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
        else if (ch == '+') v = 62;
        else if (ch == '/') v = 63;
        else if (ch == '=') {
            ++pad;
            continue;
        } else if (ch == '\r' || ch == '\n') continue;
        else return false;
        if (pad != 0) return false;  // data after padding
        // For "TQ" the values 19 and 16 make 19 * 64 + 16 = 1232 with 12 bits; shifting out the 4
        // spare bits gives 77, which is "M". Older bits may run off the top, as only the lowest 12
        // are ever needed.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return pad <= 2;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3 / 2);
    // Works byte by byte as unsigned, so each byte of a multi-byte UTF-8 character gets its own
    // escape and the index into hex stays in range. "a b/c" becomes "a%20b%2Fc", or "a%20b/c" when
    // slashes are kept.
    for (unsigned char ch : text) {
        if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
            ch == '_' || ch == '.' || ch == '~' || (keep_slash && ch == '/')) {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// unchanged.
std::string to_lower(std::string_view text) {
    std::string out(text);
    for (auto& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

// Every operation posts to the root path; the x-amz-target header, the prefix and the operation
// joined by a dot, selects what is done.
Outcome<std::string> perform_json_call(const ClientConfiguration& config, const JsonCall& call, const char* operation,
                                       const std::string& body) {
    HttpRequest req;
    req.operation = operation;
    req.method = "POST";
    req.url = call.endpoint + "/";
    req.headers.emplace_back("content-type", std::string("application/x-amz-json-") + call.json_version);
    req.headers.emplace_back("x-amz-target", call.target_prefix + "." + operation);
    req.body = body;
    req.sign_service = call.sign_service;
    // Borrowed for the length of the call. If it is null, or the service name is empty, attempt
    // sends the request unsigned.
    req.credentials = call.credentials;
    req.max_response_bytes = call.max_response_bytes;
    auto r = perform_request(config, req);
    if (!r) return r.error();
    // Replies that were still failing after the last attempt arrive here as values and become
    // errors.
    if (r.value().status != 200) return error_from_response(r.value());
    return std::move(r.value().body);
}

}  // namespace zelvane::cloud

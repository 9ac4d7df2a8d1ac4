// The cloud transport against a local server that misbehaves on purpose: error replies, stalls,
// trickles, cut-off bodies, oversized replies, and the endpoint variables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "cloud/function_client.hpp"
#include "cloud/identity_client.hpp"
#include "cloud/json_reply.hpp"
#include "cloud/storage_client.hpp"
#include "cloud/table_client.hpp"
#include "support/http_test_server.hpp"

namespace zelvane::cloud {
namespace {

using test::HttpConnection;
using test::HttpTestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::shared_ptr<CredentialsProvider> creds() {
    return std::make_shared<StaticCredentialsProvider>(Credentials{"AKIDEXAMPLE", "secret", "", false, {}});
}

ClientConfiguration config_for(const HttpTestServer& server) {
    ClientConfiguration c;
    c.endpoint_override = server.url("");
    c.max_attempts = 3;
    c.retry_base_delay_ms = 1;
    c.retry_max_delay_ms = 2000;
    c.request_timeout_ms = 10000;
    c.call_deadline_ms = 20000;
    return c;
}

// A server whose first `failures` replies are `failure`, then 200 with "ok".
struct FlakyServer {
    FlakyServer(int failures, std::function<void(HttpConnection&)> failure)
        : server([this, failures, failure](const test::HttpRequest&, HttpConnection& conn) {
              if (seen++ < failures) {
                  failure(conn);
              } else {
                  conn.send_reply(200, "ok");
              }
          }) {}
    std::atomic<int> seen{0};
    HttpTestServer server;
};

TEST(TransportFaults, ServerErrorsAndThrottlingAreRetried) {
    struct Case {
        const char* name;
        std::function<void(HttpConnection&)> reply;
    };
    const Case cases[] = {
        {"503", [](HttpConnection& c) { c.send_reply(503, "<Error><Code>ServiceUnavailable</Code></Error>"); }},
        {"500", [](HttpConnection& c) { c.send_reply(500, "<Error><Code>InternalError</Code></Error>"); }},
        {"429", [](HttpConnection& c) { c.send_reply(429, ""); }},
        {"throttling code",
         [](HttpConnection& c) {
             c.send_reply(400, R"({"__type":"com.amazon.coral.availability#ThrottlingException"})");
         }},
        {"SlowDown", [](HttpConnection& c) { c.send_reply(503, "<Error><Code>SlowDown</Code></Error>"); }},
        {"cut off mid-body",
         [](HttpConnection& c) {
             c.send_head(200, 1000);
             c.write(std::string(100, 'x'));
             c.drop();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlakyServer flaky(2, c.reply);
        StorageClient s(config_for(flaky.server), creds());
        const auto r = s.get_object("bucket", "key");
        ASSERT_TRUE(r) << r.message();
        EXPECT_EQ(r.value().body, "ok");
        EXPECT_EQ(flaky.seen.load(), 3) << "two failures, then the answer";
    }
    // Attempts are bounded: the last reply is the answer.
    FlakyServer always(100,
                       [](HttpConnection& c) { c.send_reply(503, "<Error><Code>ServiceUnavailable</Code></Error>"); });
    const auto r = StorageClient(config_for(always.server), creds()).get_object("bucket", "key");
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().http_status, 503);
    EXPECT_EQ(always.seen.load(), 3);
    // A client error is the answer at once.
    FlakyServer denied(100, [](HttpConnection& c) { c.send_reply(403, "<Error><Code>AccessDenied</Code></Error>"); });
    EXPECT_EQ(StorageClient(config_for(denied.server), creds()).get_object("bucket", "key").kind(),
              ErrorKind::ACCESS_DENIED);
    EXPECT_EQ(denied.seen.load(), 1);
}

TEST(TransportFaults, RetryAfterIsHonouredWithinTheRetryBound) {
    // Asked to wait one second: the next attempt comes no sooner.
    FlakyServer soon(1, [](HttpConnection& c) { c.send_reply(503, "", {{"Retry-After", "1"}}); });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(StorageClient(config_for(soon.server), creds()).get_object("bucket", "key"));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(soon.seen.load(), 2);
    // Asked to wait beyond the bound (or the deadline): no further attempt, the reply is the answer.
    for (const char* after : {"3", "86400", "Wed, 21 Oct 2099 07:28:00 GMT"}) {
        SCOPED_TRACE(after);
        FlakyServer later(1, [after](HttpConnection& c) { c.send_reply(503, "", {{"Retry-After", after}}); });
        const auto r = StorageClient(config_for(later.server), creds()).get_object("bucket", "key");
        EXPECT_EQ(r.error().http_status, 503);
        EXPECT_EQ(later.seen.load(), 1);
    }
    // An unreadable value falls back to the usual back-off.
    FlakyServer odd(1, [](HttpConnection& c) { c.send_reply(503, "", {{"Retry-After", "soon"}}); });
    EXPECT_TRUE(StorageClient(config_for(odd.server), creds()).get_object("bucket", "key"));
    EXPECT_EQ(odd.seen.load(), 2);
}

// A reply that stops, and one that trickles just fast enough to pass the stall limit: both end.
TEST(TransportFaults, StallsAndTricklesEnd) {
    HttpTestServer stalls([](const test::HttpRequest&, HttpConnection& c) {
        c.send_head(200, 1000);
        c.write(std::string(10, 's'));
        c.wait_for(std::chrono::seconds(30));
    });
    ClientConfiguration config = config_for(stalls);
    config.request_timeout_ms = 1000;
    config.max_attempts = 1;
    const auto stalled = StorageClient(config, creds()).get_object("bucket", "key");
    EXPECT_EQ(stalled.kind(), ErrorKind::TIMEOUT) << stalled.message();

    // 4 bytes every 0.5 s passes a 1 byte/s stall limit; the call's deadline ends it.
    const std::string body(24, 't');
    HttpTestServer trickles([&](const test::HttpRequest& req, HttpConnection& c) {
        test::serve_bytes(req, c, body, test::ServeFaults::trickle(4, std::chrono::milliseconds(500)));
    });
    config = config_for(trickles);
    config.request_timeout_ms = 3000;
    config.call_deadline_ms = 1500;
    config.max_attempts = 3;
    const auto trickled = StorageClient(config, creds()).get_object("bucket", "key");
    EXPECT_EQ(trickled.kind(), ErrorKind::TIMEOUT) << trickled.message();
    EXPECT_EQ(trickles.request_count(), 1u) << "no attempt after the deadline";
    // A call that needs longer sets its own deadline.
    const auto patient = StorageClient(config, creds()).get_object("bucket", "key", 1000, 30000);
    ASSERT_TRUE(patient) << patient.message();
    EXPECT_EQ(patient.value().body, body);
}

// Each call holds at most what it can need, whatever the server sends.
TEST(TransportFaults, OversizedRepliesAreRefused) {
    std::atomic<std::size_t> size{0};
    HttpTestServer big([&](const test::HttpRequest&, HttpConnection& c) {
        c.send_reply(200, std::string(size.load(), '{'), {{"Content-Type", "application/x-amz-json-1.1"}});
    });
    const ClientConfiguration config = config_for(big);
    size = 100 * 1024;
    EXPECT_EQ(IdentityClient(config).get_id("1", "us-east-1:p").kind(), ErrorKind::TOO_LARGE);
    EXPECT_EQ(StorageClient(config, creds()).head_object("bucket", "k").kind(), ErrorKind::NONE)
        << "no body is read for a head request";
    EXPECT_EQ(StorageClient(config, creds()).get_object("bucket", "k", 50 * 1024).kind(), ErrorKind::TOO_LARGE);
    size = 2 << 20;
    EXPECT_EQ(TableClient(config, creds()).get_item("t", {{"id", AttributeValue::s("1")}}).kind(),
              ErrorKind::TOO_LARGE);
    EXPECT_EQ(FunctionClient(config, creds()).invoke("f", "{}").kind(), ErrorKind::TOO_LARGE);
}

// The service's error texts reach the log escaped.
TEST(TransportFaults, ErrorTextsFromTheServerAreEscaped) {
    HttpTestServer s([](const test::HttpRequest&, HttpConnection& c) {
        c.send_reply(
            403, "<Error><Code>Access\nDenied</Code><Message>line one\n2026 [error] forged\x1b[2J</Message></Error>");
    });
    const auto r = StorageClient(config_for(s), creds()).get_object("bucket", "k");
    EXPECT_EQ(r.error().message, "line one\\x0a2026 [error] forged\\x1b[2J");
    EXPECT_EQ(r.error().code, "Access\\x0aDenied");
}

// Replies nested absurdly deep are refused before they are parsed, and a service's long error
// text reaches the log only as a short prefix.
TEST(TransportFaults, DeepRepliesAreRefusedAndLongTextsCut) {
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    EXPECT_EQ(json_nesting_depth(deep, 64), 65u) << "counting stops past the bound";
    struct DepthCase {
        std::string text;
        std::size_t depth;
    };
    const DepthCase depths[] = {
        {"", 0},
        {"{}", 1},
        {R"({"a": [1, {"b": []}]})", 4},
        {R"(["[[[[", "\"[[["])", 1},  // brackets inside strings, an escaped quote
        {std::string(64, '[') + std::string(64, ']'), 64},
        {"]]]][", 1},
    };
    for (const auto& c : depths) EXPECT_EQ(json_nesting_depth(c.text, 1000), c.depth) << c.text;
    std::string why;
    EXPECT_TRUE(parse_reply(std::string(64, '[') + std::string(64, ']'), &why).is_array());
    EXPECT_TRUE(parse_reply(std::string(65, '[') + std::string(65, ']'), &why).is_discarded());
    EXPECT_EQ(why, "nested deeper than 64 levels");
    EXPECT_TRUE(parse_reply("{oops", &why).is_discarded());
    EXPECT_EQ(why, "not JSON");

    // Every client that reads a JSON reply: a deep one is an invalid reply, not a parse of it.
    const std::string deep_small = std::string(10'000, '[') + std::string(10'000, ']');  // within every cap
    HttpTestServer s([&](const test::HttpRequest&, HttpConnection& c) { c.send_reply(200, deep_small); });
    const auto item = TableClient(config_for(s), creds()).get_item("t", {{"id", AttributeValue::s("1")}});
    EXPECT_EQ(item.kind(), ErrorKind::INVALID_RESPONSE);
    EXPECT_NE(item.message().find("nested deeper than 64 levels"), std::string::npos) << item.message();
    EXPECT_EQ(IdentityClient(config_for(s)).get_id("123456789012", "us-east-1:x").kind(), ErrorKind::INVALID_RESPONSE);

    // An error reply: deep JSON gives no code or message from its body; a long message is cut.
    HttpTestServer e([&](const test::HttpRequest& r, HttpConnection& c) {
        if (r.path().rfind("/deep/", 0) == 0) return void(c.send_reply(400, deep));
        c.send_reply(400, R"({"__type": "ValidationException", "message": ")" + std::string(100'000, 'm') + R"("})");
    });
    const auto long_text = StorageClient(config_for(e), creds()).get_object("bucket", "k");
    EXPECT_EQ(long_text.error().code, "ValidationException");
    EXPECT_LT(long_text.message().size(), 600u);
    EXPECT_EQ(long_text.message().rfind(std::string(512, 'm') + "... (", 0), 0u);
    const auto deep_error = StorageClient(config_for(e), creds()).get_object("deep", "k");
    EXPECT_EQ(deep_error.error().http_status, 400);
    EXPECT_EQ(deep_error.error().code, "");
    EXPECT_EQ(log_excerpt(std::string(300, 'x') + "\n", 4), "xxxx... (297 more bytes)");
    EXPECT_EQ(log_excerpt("a\nb"), "a\\x0ab");
}

// Without an override, AWS_ENDPOINT_URL_<SERVICE> and then AWS_ENDPOINT_URL choose the endpoint.
TEST(TransportFaults, EndpointVariables) {
    std::atomic<int> a_hits{0}, b_hits{0};
    HttpTestServer a([&](const test::HttpRequest&, HttpConnection& c) {
        ++a_hits;
        c.send_reply(200, "{}");
    });
    HttpTestServer b([&](const test::HttpRequest&, HttpConnection& c) {
        ++b_hits;
        c.send_reply(200, "{}");
    });
    ClientConfiguration config;
    config.max_attempts = 1;
    setenv("AWS_ENDPOINT_URL", b.url("/").c_str(), 1);
    unsetenv("AWS_ENDPOINT_URL_S3");
    EXPECT_TRUE(StorageClient(config, creds()).get_object("bucket", "k"));
    EXPECT_EQ(b_hits.load(), 1);
    setenv("AWS_ENDPOINT_URL_S3", a.url("").c_str(), 1);
    setenv("AWS_ENDPOINT_URL_DYNAMODB", "", 1);  // empty: not set
    EXPECT_TRUE(StorageClient(config, creds()).get_object("bucket", "k"));
    EXPECT_TRUE(TableClient(config, creds()).get_item("t", {{"id", AttributeValue::s("1")}}));
    EXPECT_TRUE(FunctionClient(config, creds()).invoke("f", "{}"));
    EXPECT_EQ(a_hits.load(), 1) << "storage follows its own variable";
    EXPECT_EQ(b_hits.load(), 3) << "the others follow the general one";
    EXPECT_EQ(a.requests().at(0).path(), "/bucket/k");
    EXPECT_EQ(resolve_endpoint(config, "LAMBDA", "lambda"), b.url(""));
    unsetenv("AWS_ENDPOINT_URL");
    unsetenv("AWS_ENDPOINT_URL_S3");
    unsetenv("AWS_ENDPOINT_URL_DYNAMODB");
    EXPECT_EQ(resolve_endpoint(config, "S3", "s3"), "https://s3.us-east-1.amazonaws.com");
    config.endpoint_override = a.url("/");
    setenv("AWS_ENDPOINT_URL_S3", b.url("").c_str(), 1);
    EXPECT_EQ(resolve_endpoint(config, "S3", "s3"), a.url("")) << "the override wins";
    unsetenv("AWS_ENDPOINT_URL_S3");
}

}  // namespace
}  // namespace zelvane::cloud

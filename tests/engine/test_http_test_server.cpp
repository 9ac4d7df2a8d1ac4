/*
 * Checks the local HTTP server that other tests can lean on, using libcurl as an independent
 * client. Handlers choose a normal reply or a fault by the request's path, and the helper hands
 * back curl's result code, the HTTP status and whatever part of the body arrived, since a broken
 * transfer is judged by all of these.
 */
#include <gtest/gtest.h>

#include <string>

#include <curl/curl.h>

#include "support/http_test_server.hpp"

namespace zelvane::test {
namespace {

struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// A failed transfer is returned and not reported, because several tests expect one. The status
// stays 0 when no response line was received.
Reply get(const std::string& url, const char* range = nullptr, long timeout_ms = 5000) {
    Reply r;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (range != nullptr) curl_easy_setopt(h, CURLOPT_RANGE, range);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            // Curl ends the transfer with a write error unless the callback returns the full size
            // it was given. The plus sign above turns the lambda into a plain function pointer,
            // which a variadic call needs.
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
    r.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_cleanup(h);
    return r;
}

TEST(HttpTestServer, RangesAndFaults) {
    const std::string body = "0123456789abcdefghij";
    HttpTestServer server([&](const HttpRequest& req, HttpConnection& conn) {
        if (req.path() == "/f") return serve_bytes(req, conn, body);
        if (req.path() == "/drop") return serve_bytes(req, conn, body, ServeFaults::drop(5));
        if (req.path() == "/stall") return serve_bytes(req, conn, body, ServeFaults::stall(3));
        if (req.path() == "/slow")
            return serve_bytes(req, conn, body, ServeFaults::trickle(4, std::chrono::milliseconds(1)));
        conn.send_reply(500, "boom");
    });
    EXPECT_EQ(get(server.url("/f")).body, body);
    auto r = get(server.url("/f"), "5-9");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "56789");
    // The body has 20 bytes, at offsets 0 to 19: "15-" gives the last five, "-3" the final three,
    // and "20-" starts just past the end, hence 416.
    EXPECT_EQ(get(server.url("/f"), "15-").body, "fghij");
    EXPECT_EQ(get(server.url("/f"), "-3").body, "hij");
    EXPECT_EQ(get(server.url("/f"), "20-").status, 416);
    EXPECT_EQ(get(server.url("/slow")).body, body);
    r = get(server.url("/drop"));
    EXPECT_EQ(r.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(r.body, "01234");
    // The stalled reply would not end by itself, so a short timeout ends it after the 3 bytes that
    // were sent.
    r = get(server.url("/stall"), nullptr, 300);
    EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(r.body, "012");
    EXPECT_EQ(get(server.url("/other")).status, 500);
    const auto reqs = server.requests();
    ASSERT_GE(reqs.size(), 3u);
    // The calls run one after another, so entry 1 is the second request made, the one for "5-9".
    EXPECT_EQ(reqs[1].header("range"), "bytes=5-9");
}

TEST(HttpTestServer, StopEndsAStalledReply) {
    HttpTestServer server(
        [](const HttpRequest& req, HttpConnection& conn) { serve_bytes(req, conn, "abcdef", ServeFaults::stall(1)); });
    // The client's own limit is a minute, so a quick end of this test is the server's doing and
    // not a client timeout.
    std::thread client([&] { get(server.url("/x"), nullptr, 60000); });
    while (server.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server.stop();  // returns although the handler was stalling
    client.join();
}

}  // namespace
}  // namespace zelvane::test

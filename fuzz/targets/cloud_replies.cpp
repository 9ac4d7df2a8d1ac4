// Replies of the cloud services as our clients read them: the identity service's ids and
// credentials, table items, function payloads with their error and log headers, and the storage
// service's objects, heads and errors. A loopback server answers every request with the input:
// its first byte picks the status, its second the extra headers, the rest is the body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cloud/function_client.hpp"
#include "cloud/identity_client.hpp"
#include "cloud/storage_client.hpp"
#include "cloud/table_client.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace zelvane;

std::mutex reply_mutex;
int reply_status = 200;
std::string reply_body;
std::vector<std::pair<std::string, std::string>> reply_headers;

// One request at a time on 127.0.0.1 (the clients make one connection a request): read the
// request, send the reply of the moment, close. Runs for the life of the process.
int replier_port() {
    static const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            fuzz::fail("cannot listen on 127.0.0.1");
        }
        std::thread([fd] {
            for (;;) {
                const int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) continue;
                std::string request;
                char buf[4096];
                std::size_t need = std::string::npos;
                while (need == std::string::npos || request.size() < need) {
                    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    request.append(buf, static_cast<std::size_t>(n));
                    const auto end = request.find("\r\n\r\n");
                    if (need == std::string::npos && end != std::string::npos) {
                        std::size_t length = 0;
                        const auto at = request.find("ontent-Length: ");
                        if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + 15, 12));
                        need = end + 4 + length;
                    }
                }
                std::string reply;
                {
                    std::lock_guard lock(reply_mutex);
                    reply = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", reply_status,
                                        reply_body.size());
                    for (const auto& [k, v] : reply_headers) reply += k + ": " + v + "\r\n";
                    reply += "\r\n" + reply_body;
                }
                for (std::size_t sent = 0; sent < reply.size();) {
                    const ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
                ::close(c);
            }
        }).detach();
        return static_cast<int>(ntohs(addr.sin_port));
    }();
    return port;
}

cloud::ClientConfiguration config() {
    cloud::ClientConfiguration c;
    c.endpoint_override = "http://127.0.0.1:" + std::to_string(replier_port());
    c.max_attempts = 1;  // a retried 5xx would only repeat the same reply
    c.connect_timeout_ms = 1000;
    c.request_timeout_ms = 2000;
    return c;
}

// A header value from the body's first bytes, without the line breaks that would end it.
std::string header_text(const std::string& body) {
    std::string v = body.substr(0, 120);
    for (char& ch : v) {
        if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ensure_loggers();
    if (size < 2) return 0;
    static const int statuses[] = {200, 200, 200, 200, 400, 403, 404, 409, 413, 429, 500, 503};
    static const auto creds = std::make_shared<cloud::StaticCredentialsProvider>(
        cloud::Credentials{"AKIDFUZZ", "fuzz-secret", "fuzz-token", false, {}});
    static const cloud::IdentityClient identity(config());
    static const cloud::TableClient table(config(), creds);
    static const cloud::FunctionClient function(config(), creds);
    static const cloud::StorageClient storage(config(), creds);
    {
        std::lock_guard lock(reply_mutex);
        reply_status = statuses[data[0] % (sizeof statuses / sizeof statuses[0])];
        reply_body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
        reply_headers.clear();
        const std::uint8_t flags = data[1];
        if (flags & 1) reply_headers.emplace_back("X-Amz-Function-Error", (flags & 2) ? "Unhandled" : "Handled");
        if (flags & 4) reply_headers.emplace_back("X-Amz-Log-Result", header_text(reply_body));
        if (flags & 8) reply_headers.emplace_back("x-amz-meta-md5", header_text(reply_body));
        if (flags & 16) reply_headers.emplace_back("Retry-After", header_text(reply_body).substr(0, 3));
        if (flags & 32) reply_headers.emplace_back("Content-Type", "application/x-amz-json-1.1");
        if (flags & 64) reply_headers.emplace_back("ETag", header_text(reply_body));
    }
    (void)identity.get_id("123456789012", "us-east-1:00000000-0000-0000-0000-000000000000");
    (void)identity.get_credentials_for_identity("us-east-1:00000000-0000-0000-0000-000000000001");
    (void)table.get_item("Collections", {{"collection_id", cloud::AttributeValue::s(std::string(32, 'a'))}});
    (void)function.invoke("throttle_vov_download_func", "{}");
    (void)storage.get_object("bucket", "key");
    (void)storage.head_object("bucket", "key");
    return 0;
}

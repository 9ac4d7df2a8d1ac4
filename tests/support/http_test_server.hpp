#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zelvane::test {

// One request as the client sent it. Header names are lower case.
struct HttpRequest {
    std::string method;
    std::string target;  // path and query, as sent
    std::map<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
    std::string path() const { return target.substr(0, target.find('?')); }
};

// A single byte range "bytes=a-b", "bytes=a-" or "bytes=-n" resolved against a body of `size`
// bytes: [first, last] inclusive. Empty when there is no Range header or it has another form;
// `unsatisfiable` when it starts at or past the end.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool unsatisfiable = false;
};
std::optional<ByteRange> parse_range(const std::string& header, std::uint64_t size);

struct ServeFaults;

// The server side of one connection, handed to a handler. Handlers write raw bytes, so they can
// send any status, cut a body short, stall or trickle.
class HttpConnection {
public:
    // Writes every byte; false when the peer is gone or the server is stopping.
    bool write(const void* data, std::size_t size);
    bool write(std::string_view text) { return write(text.data(), text.size()); }
    // The status line and headers; Content-Length when given (then the connection may be kept).
    bool send_head(int status, std::uint64_t content_length,
                   const std::vector<std::pair<std::string, std::string>>& headers = {});
    // A whole reply with a small body.
    bool send_reply(int status, std::string_view body,
                    const std::vector<std::pair<std::string, std::string>>& headers = {});
    // Sends `size` bytes of the file from `offset` with sendfile.
    bool send_file_bytes(int fd, std::uint64_t offset, std::uint64_t size);
    // Ends the connection at once (no more replies on it).
    void drop();
    // Waits up to `d`; returns early, false, when the server stops.
    bool wait_for(std::chrono::milliseconds d);
    bool stopping() const;

    // After a reply without Content-Length, or after drop(), the connection is not reused.
    bool keep_alive = true;

private:
    friend class HttpTestServer;
    friend void serve_bytes(const HttpRequest&, HttpConnection&, std::string_view, const ServeFaults&);
    friend void serve_file(const HttpRequest&, HttpConnection&, const std::string&, const ServeFaults&);
    HttpConnection(int fd, class HttpTestServer* server) : fd_(fd), server_(server) {}
    int fd_;
    HttpTestServer* server_;
    bool dropped_ = false;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

// Ways of cutting short or slowing down a served body (see serve_bytes).
struct ServeFaults {
    std::optional<std::uint64_t> drop_after;     // close the connection after this many body bytes
    std::size_t trickle_bytes = 0;               // send the body in pieces of this size ...
    std::chrono::milliseconds trickle_pause{0};  // ... with this pause after each piece
    std::optional<std::uint64_t> stall_after;    // stop sending (but keep the connection) after this many

    static ServeFaults drop(std::uint64_t after) {
        ServeFaults f;
        f.drop_after = after;
        return f;
    }
    static ServeFaults stall(std::uint64_t after) {
        ServeFaults f;
        f.stall_after = after;
        return f;
    }
    static ServeFaults trickle(std::size_t bytes, std::chrono::milliseconds pause) {
        ServeFaults f;
        f.trickle_bytes = bytes;
        f.trickle_pause = pause;
        return f;
    }
};

// Serves `body` honouring a single Range header (200, 206 or 416 with Content-Range), with faults.
void serve_bytes(const HttpRequest& req, HttpConnection& conn, std::string_view body, const ServeFaults& faults = {});
// The same for a file on disk, sent with sendfile (fast, for benchmarks); 404 when it is missing.
void serve_file(const HttpRequest& req, HttpConnection& conn, const std::string& path, const ServeFaults& faults = {});

// An HTTP/1.1 server for tests on 127.0.0.1 with a port of the system's choosing (so parallel
// tests never clash): one thread per connection, at most `max_connections` at a time (more are
// closed at once), keep-alive between requests. Its destructor stops it: the listening socket and
// every connection are shut down, stalls end, and all threads are joined.
class HttpTestServer {
public:
    explicit HttpTestServer(HttpHandler handler, std::size_t max_connections = 32);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int port() const { return port_; }
    // http://127.0.0.1:PORT followed by the path (which should begin with "/").
    std::string url(const std::string& path) const;
    void stop();

    // Every request received so far (method, target and headers), in arrival order.
    std::vector<HttpRequest> requests() const;
    std::size_t request_count() const;
    // Sum of body bytes written by serve_bytes/serve_file.
    std::uint64_t body_bytes_sent() const { return body_bytes_.load(); }

private:
    friend class HttpConnection;
    friend void serve_bytes(const HttpRequest&, HttpConnection&, std::string_view, const ServeFaults&);
    friend void serve_file(const HttpRequest&, HttpConnection&, const std::string&, const ServeFaults&);
    void accept_loop();
    void serve_connection(int fd);

    HttpHandler handler_;
    std::size_t max_connections_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    std::list<std::thread> threads_;
    std::vector<int> open_fds_;
    std::vector<HttpRequest> requests_;
    std::atomic<std::uint64_t> body_bytes_{0};
};

}  // namespace zelvane::test

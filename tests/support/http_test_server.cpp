/*
 * Serves HTTP/1.1 on the loopback address, with replies that can be cut short, slowed or stalled
 * on purpose. An acceptor thread starts one thread per connection, which parses requests from a
 * buffer, records each one and passes it to the handler; the handler answers through
 * HttpConnection or the serve functions. These resolve the Range header into a plan, send the
 * head, then send the body in pieces with the faults applied. The stop flag ends every loop, while
 * one mutex guards the open descriptors, the thread list and the recorded requests.
 */
#include "support/http_test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

namespace zelvane::test {

namespace {

const char* reason_text(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

std::string lower(std::string s) {
    // The cast matters: std::tolower is undefined for negative char values.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
    // Nineteen digits always fit in 64 bits, so the loop below cannot overflow. On failure `out`
    // is left as it was.
    if (s.empty() || s.size() > 19) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out = v;
    return true;
}

// Body bytes of one reply, with the faults applied. `send(offset, n)` writes n body bytes.
template <typename Send>
void send_body(HttpConnection& conn, std::uint64_t first, std::uint64_t count, const ServeFaults& faults,
               std::atomic<std::uint64_t>& counter, Send send) {
    std::uint64_t sent = 0;
    // Without trickling, the body goes out in pieces of up to 1 MiB, and the faults are checked
    // between pieces.
    const std::uint64_t piece_max = faults.trickle_bytes > 0 ? faults.trickle_bytes : (std::uint64_t{1} << 20);
    while (sent < count) {
        // Tested before anything is sent, so a limit of 0 drops the connection right after the
        // head. If both limits have been reached, the drop wins over the stall.
        if (faults.drop_after && sent >= *faults.drop_after) {
            conn.drop();
            return;
        }
        if (faults.stall_after && sent >= *faults.stall_after) {
            // Keep the connection open and silent until the client gives up or the server stops.
            while (conn.wait_for(std::chrono::milliseconds(50))) {
            }
            conn.drop();
            return;
        }
        std::uint64_t n = std::min(piece_max, count - sent);
        // Shortens the piece so that the fault falls on the exact byte. With trickle_bytes 3 and
        // drop_after 4, the pieces are 3 and 1 bytes, then the connection drops. The difference is
        // never 0, since the checks above have already returned in that case.
        if (faults.drop_after) n = std::min(n, *faults.drop_after - sent);
        if (faults.stall_after) n = std::min(n, *faults.stall_after - sent);
        if (!send(first + sent, n)) {
            conn.drop();
            return;
        }
        sent += n;
        // Counted only once the whole piece has been sent; a piece that fails part way adds
        // nothing.
        counter += n;
        if (faults.trickle_pause.count() > 0 && !conn.wait_for(faults.trickle_pause)) {
            conn.drop();
            return;
        }
    }
    // When the limit equals the body length, the loop ends before its own check, so the drop
    // happens here. A stall limit equal to the length has no such step, and the reply completes
    // normally.
    if (faults.drop_after && sent >= *faults.drop_after) conn.drop();
}

// Status, headers and body range for a body of `size` bytes under the request's Range header.
struct Plan {
    int status = 200;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::vector<std::pair<std::string, std::string>> headers;
};

Plan plan_for(const HttpRequest& req, std::uint64_t size) {
    Plan p;
    p.count = size;
    p.headers.emplace_back("Accept-Ranges", "bytes");
    // No range, or one in a form that is not handled, leaves the full body with status 200.
    const auto range = parse_range(req.header("range"), size);
    if (range) {
        if (range->unsatisfiable) {
            p.status = 416;
            p.count = 0;
            p.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
            return p;
        }
        p.status = 206;
        p.first = range->first;
        // Both ends are inclusive: 2-5 is 4 bytes.
        p.count = range->last - range->first + 1;
        p.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->last, size));
    }
    return p;
}

}  // namespace

std::optional<ByteRange> parse_range(const std::string& header, std::uint64_t size) {
    const std::string h = trim(header);
    if (h.rfind("bytes=", 0) != 0) return std::nullopt;
    const std::string spec = h.substr(6);
    // A list of ranges counts as no range, so the client gets the whole body instead of a
    // multipart reply.
    if (spec.find(',') != std::string::npos) return std::nullopt;
    const auto dash = spec.find('-');
    if (dash == std::string::npos) return std::nullopt;
    const std::string a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    ByteRange r;
    std::uint64_t x = 0, y = 0;
    if (a.empty()) {  // the last y bytes
        if (!parse_u64(b, y)) return std::nullopt;
        // "bytes=-0" asks for nothing, and an empty body has no last byte; returning here also
        // keeps size - 1 below from wrapping.
        if (y == 0 || size == 0) {
            r.unsatisfiable = true;
            return r;
        }
        // A suffix longer than the body means all of it: "-500" of 100 bytes gives 0-99.
        r.first = size - std::min(y, size);
        r.last = size - 1;
        return r;
    }
    if (!parse_u64(a, x)) return std::nullopt;
    // A reversed range such as "9-3" is malformed rather than unsatisfiable, so it is ignored and
    // does not lead to a 416.
    if (!b.empty() && (!parse_u64(b, y) || y < x)) return std::nullopt;
    // This also catches size 0, so size - 1 below cannot wrap. An end past the body is cut back:
    // "90-200" of 100 bytes gives 90-99.
    if (x >= size) {
        r.unsatisfiable = true;
        return r;
    }
    r.first = x;
    r.last = b.empty() ? size - 1 : std::min(y, size - 1);
    return r;
}

bool HttpConnection::write(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        if (dropped_ || server_->stopping_) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the test process. send may take only part of the data, hence the loop.
        const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool HttpConnection::send_head(int status, std::uint64_t content_length,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
    // The length is what the head promises, not what will be sent: a fault that cuts the body
    // later leaves the client short of this number.
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", status, reason_text(status),
                                   content_length);
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    return write(head);
}

bool HttpConnection::send_reply(int status, std::string_view body,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
    return send_head(status, body.size(), headers) && write(body);
}

bool HttpConnection::send_file_bytes(int fd, std::uint64_t offset, std::uint64_t size) {
    off_t off = static_cast<off_t>(offset);
    while (size > 0) {
        if (dropped_ || server_->stopping_) return false;
        // sendfile advances `off` itself. The 1 GiB cap per call brings the loop back to the stop
        // check during a large file.
        const ssize_t n = ::sendfile(fd_, fd, &off, static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 30)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;  // the file is shorter than promised
        size -= static_cast<std::uint64_t>(n);
    }
    return true;
}

void HttpConnection::drop() {
    // Shuts the socket down but leaves the descriptor open, because serve_connection closes it.
    // Closing it here could let the number be reused while that thread still holds it.
    if (!dropped_) ::shutdown(fd_, SHUT_RDWR);
    dropped_ = true;
    // Makes the loop in serve_connection end after the handler returns.
    keep_alive = false;
}

bool HttpConnection::wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(server_->mutex_);
    // The predicate absorbs spurious wake-ups and returns at once if the server is already
    // stopping. True means the whole time passed; a client that leaves does not shorten the wait.
    return !server_->stop_cv_.wait_for(lock, d, [this] { return server_->stopping_.load(); });
}

bool HttpConnection::stopping() const { return server_->stopping_; }

void serve_bytes(const HttpRequest& req, HttpConnection& conn, std::string_view body, const ServeFaults& faults) {
    const Plan p = plan_for(req, body.size());
    if (!conn.send_head(p.status, p.count, p.headers)) return;
    // HEAD gets the same status and headers as GET, including the body length, but no body and so
    // no faults.
    if (req.method == "HEAD") return;
    send_body(conn, p.first, p.count, faults, conn.server_->body_bytes_,
              [&](std::uint64_t off, std::uint64_t n) { return conn.write(body.data() + off, n); });
}

void serve_file(const HttpRequest& req, HttpConnection& conn, const std::string& path, const ServeFaults& faults) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        conn.send_reply(404, "not found");
        return;
    }
    // The size comes from the open descriptor, so it belongs to the same file that is sent even if
    // the path is replaced meanwhile.
    const Plan p = plan_for(req, static_cast<std::uint64_t>(st.st_size));
    // A failed head skips the body without returning, so the descriptor is still closed below.
    if (conn.send_head(p.status, p.count, p.headers) && req.method != "HEAD") {
        send_body(conn, p.first, p.count, faults, conn.server_->body_bytes_,
                  [&](std::uint64_t off, std::uint64_t n) { return conn.send_file_bytes(fd, off, n); });
    }
    ::close(fd);
}

HttpTestServer::HttpTestServer(HttpHandler handler, std::size_t max_connections)
    : handler_(std::move(handler)), max_connections_(max_connections) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("HttpTestServer: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname then reads back which one it was.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listen_fd_);
        // The destructor does not run when a constructor throws, which is why the socket is closed
        // by hand first.
        throw std::runtime_error("HttpTestServer: bind/listen failed");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses the listening socket at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() { stop(); }

std::string HttpTestServer::url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

// Must not be called from a handler, since it joins the thread that the handler runs on. A later
// call, after the first has finished, finds nothing left to join or close.
void HttpTestServer::stop() {
    {
        // The flag is set and the sockets are shut down under the mutex that accept_loop holds
        // while it checks the flag and registers a connection. So each connection is either shut
        // down here or refused there.
        std::lock_guard lock(mutex_);
        if (stopping_.exchange(true)) {
            // Already stopped (or stopping on another thread).
        }
        // Wakes threads blocked in recv or send, which would not notice the flag by themselves.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stop_cv_.notify_all();
    // Joined before the thread list is taken, so that no new connection thread can be added
    // afterwards.
    if (acceptor_.joinable()) acceptor_.join();
    std::list<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Moved out so that the joins run without the mutex; each connection thread needs it to
        // finish, and holding it would deadlock.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
}

std::vector<HttpRequest> HttpTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpTestServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void HttpTestServer::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit lets the loop see the stop flag when no client connects.
        const int r = ::poll(&p, 1, 50);
        if (r <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        if (stopping_ || open_fds_.size() >= max_connections_) {
            ::close(fd);
            continue;
        }
        // Without TCP_NODELAY the system may hold back small writes and merge them, which would
        // blur the timing of trickled pieces.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Registered before the thread starts, and still under the mutex, so the thread cannot
        // remove its descriptor before it has been added. Finished threads stay in the list until
        // stop() joins them.
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve_connection(fd); });
    }
}

void HttpTestServer::serve_connection(int fd) {
    // Outlives a single request: bytes read past the end of one request are the start of the next.
    std::string buffer;
    HttpConnection conn(fd, this);
    char chunk[8192];
    while (!stopping_ && conn.keep_alive) {
        // Read one request head (and a body of Content-Length bytes).
        std::size_t end;
        bool closed = false;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            // Gives up on a head that passes 1 MiB without its closing blank line.
            if (buffer.size() > (1u << 20)) {
                closed = true;
                break;
            }
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, 50);
            if (stopping_) {
                closed = true;
                break;
            }
            if (r <= 0) continue;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        if (closed) break;
        HttpRequest req;
        const std::string head = buffer.substr(0, end);
        // Removes the head and its four-byte terminator, leaving any body bytes already received
        // at the front.
        buffer.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        // "GET /a HTTP/1.1" splits at the first and last space into method and target. With fewer
        // than two spaces, the connection ends without a reply.
        const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) break;
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(start,
                                                 line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            // Lower-case names let handlers look headers up whatever case the client used. A
            // repeated header keeps its last value, and a line without a colon is skipped.
            if (colon != std::string::npos) req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
        }
        // Stays 0 without a Content-Length header, so no body is read; a length that is not a
        // plain number ends the connection.
        std::uint64_t body_len = 0;
        if (!req.header("content-length").empty() && !parse_u64(req.header("content-length"), body_len)) break;
        while (buffer.size() < body_len && !stopping_) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        // The peer left or the server stopped before the body was complete, so the handler never
        // sees a partial request.
        if (buffer.size() < body_len) break;
        req.body = buffer.substr(0, body_len);
        buffer.erase(0, body_len);
        if (lower(req.header("connection")) == "close") conn.keep_alive = false;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the handler runs, so a test that has received a reply will also find
            // its request in the list.
            requests_.push_back(req);
        }
        handler_(req, conn);
    }
    // Held to the end of the function, so the descriptor leaves the list and is closed in one
    // step. Otherwise stop() could shut down a number the system had already given to another
    // socket.
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace zelvane::test

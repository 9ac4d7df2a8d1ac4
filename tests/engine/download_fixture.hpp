/*
 * Sends HTTP requests through one route table, so that a test can decide what the downloader under
 * test is told. A request reaches dispatch(), which counts it by path and calls the handler stored
 * for that path, or answers 404. A test calls add_file() first, then source() for the expected
 * size and MD5, may replace the handler with route(), and runs a stage on downloader(). Afterwards
 * it reads back requests, function messages, the stop reason and the error text. Handlers and the
 * test share these records, so mutex_ guards the routes, counts, message bodies and error text.
 */
#pragma once

// A download directory, a local web server for raw files and for the two cloud controls (the
// permission switch object and the throttling function answer as the services do), and the hooks
// a Downloader needs, recorded for the tests.

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/function_client.hpp"
#include "cloud/storage_client.hpp"
#include "data/hashing.hpp"
#include "engine/downloader.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::test {

inline std::string make_body(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // The state starts from seed + 1 because a xorshift state of zero stays zero: seed 0 would
    // otherwise give a body of zero bytes. Equal seeds give equal bytes, and a shorter body is a
    // prefix of a longer one.
    std::uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = static_cast<char>(x);
    }
    return s;
}

inline std::string md5_upper(std::string s) {
    // toupper() is undefined for negative values, hence the step through unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

inline std::string read_file(const std::filesystem::path& p) {
    // A file that cannot be opened reads as an empty string, just like an empty file; a test that
    // must tell them apart has to ask the file system.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

class DownloadFixture {
public:
    using Route = std::function<void(const HttpRequest&, HttpConnection&, int nth)>;

    // The handler captures this and may run as soon as server_ exists, so the routes, counts and
    // mutex it uses have to be constructed before it.
    DownloadFixture() : server_([this](const HttpRequest& r, HttpConnection& c) { dispatch(r, c); }) {
        std::filesystem::create_directories(downloads);
        cloud::ClientConfiguration cfg;
        cfg.endpoint_override = server_.url("");
        cfg.max_attempts = 1;
        auto creds = std::make_shared<cloud::StaticCredentialsProvider>(
            cloud::Credentials{"testing", "testing", "", false, {}});
        storage = std::make_shared<cloud::StorageClient>(cfg, creds);
        function = std::make_shared<cloud::FunctionClient>(cfg, creds);
        // The newline belongs to the answer: the downloader takes PROCEED without it as a refusal.
        route("/zelvane-downloads/ALLOW_VOV_DOWNLOADS",
              [](const HttpRequest&, HttpConnection& c, int) { c.send_reply(200, "PROCEED\n"); });
        route("/2015-03-31/functions/throttle_vov_download_func/invocations",
              [this](const HttpRequest& r, HttpConnection& c, int) {
                  {
                      // The body is recorded before the reply goes out, so a client that has its
                      // answer can rely on function_messages() showing the message.
                      std::lock_guard lock(mutex_);
                      function_bodies.push_back(r.body);
                  }
                  c.send_reply(200, R"({"status": "success"})", {{"Content-Type", "application/json"}});
              });
    }

    // A raw file at /files/NAME with its MD5; `route` may be replaced to inject faults.
    std::string add_file(const std::string& name, std::string body) {
        const std::string path = "/files/" + name;
        // The handler shares ownership of the body, so adding a file of the same name again does
        // not pull the bytes from under a reply in progress.
        auto shared = std::make_shared<std::string>(std::move(body));
        bodies[name] = shared;
        route(path, [shared](const HttpRequest& r, HttpConnection& c, int) { serve_bytes(r, c, *shared); });
        return server_.url(path);
    }
    DownloadSource source(const std::string& name) const {
        // Size and MD5 come from the registered body even when the route serves something else,
        // which is how a faulty reply is recognised. An unknown name throws std::out_of_range.
        const auto& b = *bodies.at(name);
        return DownloadSource{server_.url("/files/" + name), b.size(), md5_hex(b.data(), b.size())};
    }

    void route(const std::string& path, Route r) {
        std::lock_guard lock(mutex_);
        // Replacing a handler leaves the path's request count alone, so the new handler's nth goes
        // on from the old one.
        routes_[path] = std::move(r);
    }

    // Requests for one path, in order.
    std::vector<HttpRequest> requests_for(const std::string& path) const {
        std::vector<HttpRequest> out;
        for (auto& r : server_.requests())
            if (r.path() == path) out.push_back(r);
        return out;
    }
    std::vector<nlohmann::json> function_messages(const std::string& type) const {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> out;
        for (const auto& b : function_bodies) {
            // Text that is not JSON is skipped without an exception. What does parse has to be an
            // object, since value() throws on other kinds.
            auto j = nlohmann::json::parse(b, nullptr, false);
            if (!j.is_discarded() && j.value("type", "") == type) out.push_back(j);
        }
        return out;
    }

    DownloadSettings settings() const {
        DownloadSettings s;
        s.download_bucket = "zelvane-downloads";
        s.head_probe_domain = "";
        // Messages to the function carry this with the stage's hash appended: hash 77 gives an id
        // ending in -77.
        s.run_uuid = "00000000-1111-2222-3333-444444444444";
        s.poll_wait = std::chrono::milliseconds(20);
        return s;
    }

    DownloadHooks hooks() {
        // The hooks hold a pointer to this fixture, so it has to outlive the Downloader. The
        // clients are looked up at each call, so replacing storage or function takes effect on the
        // next one.
        DownloadHooks h;
        h.stop_reason = [this] { return stop.load(); };
        h.request_stop = [this](StopReason r) { stop = r; };
        h.set_error_msg = [this](const std::string& t) {
            std::lock_guard lock(mutex_);
            error_msg = t;
        };
        h.stop_running = [this] { running = false; };
        h.storage_client = [this] { return std::shared_ptr<const cloud::StorageClient>(storage); };
        h.function_client = [this] { return std::shared_ptr<const cloud::FunctionClient>(function); };
        return h;
    }

    std::unique_ptr<Downloader> downloader(DownloadManager& m, DownloadSettings s) {
        return std::make_unique<Downloader>(m, downloads, s, hooks(), spdlog::get("Engine"));
    }
    std::unique_ptr<Downloader> downloader(DownloadManager& m) { return downloader(m, settings()); }

    std::string error() const {
        std::lock_guard lock(mutex_);
        return error_msg;
    }

    HttpTestServer& server() { return server_; }

    // Declared before downloads, whose initialiser uses it.
    TempDir dir;
    std::filesystem::path downloads = dir / "downloads";
    std::map<std::string, std::shared_ptr<std::string>> bodies;
    std::shared_ptr<cloud::StorageClient> storage;
    std::shared_ptr<cloud::FunctionClient> function;
    std::atomic<StopReason> stop{StopReason::CONTINUE};
    std::atomic<bool> running{true};
    std::vector<std::string> function_bodies;
    std::string error_msg;

private:
    void dispatch(const HttpRequest& r, HttpConnection& c) {
        Route route;
        int nth = 0;
        {
            // The handler is copied under the lock but called outside it: the function's handler
            // locks mutex_ itself and would deadlock, and a stalling handler would block the other
            // requests.
            std::lock_guard lock(mutex_);
            auto it = routes_.find(r.path());
            nth = ++counts_[r.path()];
            if (it != routes_.end()) route = it->second;
        }
        if (route) return route(r, c, nth);
        c.send_reply(404, "no such route");
    }

    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> counts_;
    HttpTestServer server_;  // last: it stops before the routes go
};

}  // namespace zelvane::test

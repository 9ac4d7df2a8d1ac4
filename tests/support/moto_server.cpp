/*
 * Runs a moto server as a child process for the life of one object. The constructor sends the
 * child's output into a pipe, reads the chosen port from it, then asks over HTTP until the server
 * answers; a step that fails leaves port_ at 0 and a reason in why_. Posts go to the endpoint set
 * there, and the destructor kills and reaps the child.
 */
#include "support/moto_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <curl/curl.h>

extern char** environ;

namespace zelvane::test {

namespace {

// Returns the HTTP status, or 0 when curl cannot start or the transfer fails; an error status such
// as 404 is returned as it is. A method other than POST goes out as a GET and ignores body.
long http(const std::string& method, const std::string& url, const std::string& body, const std::string& type) {
    CURL* h = curl_easy_init();
    if (h == nullptr) return 0;
    curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + type).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // Drops the response, which curl would otherwise print to stdout. Returning less than s * n
    // would abort the transfer.
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    if (method == "POST") {
        // curl keeps this pointer without copying the data, so body has to live until the transfer
        // ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return status;
}

}  // namespace

std::string cloud_python() {
    const std::string venv = std::string(ZEL_TEST_CACHE_DIR) + "/moto-venv/bin/python3";
    return access(venv.c_str(), X_OK) == 0 ? venv : std::string("python3");
}

MotoServer::MotoServer() {
    int fds[2];
    if (pipe(fds) != 0) {
        why_ = "no pipe";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams share the pipe, so the start-up line is found on either and Python's
    // error text can reach why_.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string script = std::string(ZEL_TEST_SOURCE_DIR) + "/cloud/moto_wrapper.py";
    std::string python = cloud_python();
    // Port 0 leaves the choice of a free port to the system. The arguments are named strings
    // because argv needs writable pointers that outlive the spawn call.
    std::string h = "-H", host = "127.0.0.1", p = "-p", port = "0";
    char* argv[] = {python.data(), script.data(), h.data(), host.data(), p.data(), port.data(), nullptr};
    const int rc = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end, the draining thread would never see end of file after
    // the server's death.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        // Keeps the destructor from signalling a process that was never started.
        pid_ = 0;
        why_ = python + " could not be started: run scripts/setup.sh, which installs Python and moto";
        return;
    }
    // The chosen port from the server's start-up line, within 20 s.
    const std::regex running(R"(Running on http://127\.0\.0\.1:(\d+))");
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
        // The 100 ms limit brings the loop back to its deadline check even when the server prints
        // nothing.
        pollfd pfd{fds[0], POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        // Output accumulates because one read may end in the middle of the start-up line.
        seen.append(buf, static_cast<std::size_t>(n));
        std::smatch m;
        if (std::regex_search(seen, m, running)) port_ = std::stoi(m[1].str());
    }
    // Keep draining the server's output so that it never blocks on a full pipe.
    std::thread([fd = fds[0]] {
        char buf[4096];
        // Captures the descriptor alone, not the object, so this thread may outlive it; the loop
        // ends when the pipe's last writer is gone.
        while (read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
    }).detach();
    if (port_ == 0) {
        // Most often moto is missing: say so with the interpreter's own words.
        why_ = "the local cloud (moto " + std::string("5.2.1") + " under " + python +
               ") did not start; scripts/setup.sh installs it (into " + ZEL_TEST_CACHE_DIR +
               "/moto-venv when python3 has no moto). Its output: " +
               seen.substr(seen.size() > 600 ? seen.size() - 600 : 0);
        return;
    }
    endpoint_ = "http://127.0.0.1:" + std::to_string(port_);
    // The port is known before requests are necessarily served, so up to 400 tries are made with
    // 50 ms pauses: about 20 s plus the requests' own time.
    for (int i = 0; i < 400; ++i) {
        if (http("GET", endpoint_ + "/moto-api/data.json", "", "application/json") == 200) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why_ = "moto did not answer";
    // Makes running() false; pid_ stays set, so the destructor still ends the process.
    port_ = 0;
}

MotoServer::~MotoServer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

long MotoServer::post(const std::string& path, const std::string& body, const std::string& content_type) {
    return http("POST", endpoint_ + path, body, content_type);
}

}  // namespace zelvane::test

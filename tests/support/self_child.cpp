/*
 * Starts the running test binary again as a child, waits for a file it makes, then ends it. The
 * ChildWatch carries the wait status from the watching step to the killing step, so the child is
 * reaped just once.
 */
#include "support/self_child.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace zelvane::test {

pid_t spawn_self(const std::string& filter, const std::vector<std::string>& extra_env) {
    std::vector<std::string> envs = extra_env;
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    std::vector<char*> envp;
    // Pointers are taken only after envs is complete, since its growth could move the strings.
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string f = "--gtest_filter=" + filter;
    char* argv[] = {self.data(), f.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

ChildWatch watch_for_file(pid_t child, const std::filesystem::path& file) {
    ChildWatch w;
    std::error_code ec;
    while (!(w.file_seen = std::filesystem::exists(file, ec))) {
        if (waitpid(child, &w.status, WNOHANG) == child) {
            w.ended = true;
            // The file may have appeared between the loop's check and the child's end, so look
            // once more.
            w.file_seen = std::filesystem::exists(file, ec);
            break;
        }
        std::this_thread::yield();
    }
    return w;
}

int kill_and_reap(pid_t child, const ChildWatch& watch) {
    // An ended child is already reaped and its pid may belong to another process, so it must not
    // be signalled.
    if (watch.ended) return watch.status;
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

}  // namespace zelvane::test

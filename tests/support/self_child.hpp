#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zelvane::test {

// This test program run again as a child process with one test selected (--gtest_filter) and
// `extra_env` before the parent's environment; the child's pid, or -1 when it could not start.
pid_t spawn_self(const std::string& filter, const std::vector<std::string>& extra_env);

// What a watcher saw of a child it waited on for a file.
struct ChildWatch {
    bool file_seen = false;  // the file existed when the wait ended
    bool ended = false;      // the child ended (and was reaped) during the wait
    int status = 0;          // its wait status when it ended
};

// Waits, without a time limit and without sleeping, until `file` exists or the child ends,
// whichever comes first: a watcher never acts before the event it means to act after, however
// loaded the machine is (the test's own time-out is the only limit).
ChildWatch watch_for_file(pid_t child, const std::filesystem::path& file);

// Kills the child (SIGKILL) unless the watch saw it end, and returns its wait status.
int kill_and_reap(pid_t child, const ChildWatch& watch);

}  // namespace zelvane::test

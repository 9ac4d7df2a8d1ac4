/*
 * Forks a child that mounts a size-limited tmpfs in its own mount namespace, runs the callback
 * there and passes the result back as an exit code.
 */
#include "support/tiny_tmpfs.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "support/temp_dir.hpp"

namespace zelvane::test {

int run_in_tiny_tmpfs(std::size_t bytes, const std::function<int(const std::filesystem::path& dir)>& fn) {
    TempDir mount_point;
    // Empties stdio buffers first, or the child would inherit pending text and print it again.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0) _exit(200);
        // Without private propagation the new mount could spread to the parent's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(201);
        const std::string options = "size=" + std::to_string(bytes);
        if (mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, options.c_str()) != 0) _exit(202);
        int rc = 255;
        try {
            rc = fn(mount_point.path());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "run_in_tiny_tmpfs: exception: %s\n", e.what());
            rc = 254;
        }
        std::fflush(nullptr);
        // Only the low byte survives, so 256 becomes 0.
        _exit(rc & 0xff);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    const int rc = WEXITSTATUS(status);
    // Codes 200 to 202 mark set-up failures, so fn must not use them for its own results.
    return (rc >= 200 && rc <= 202) ? -1 : rc;
}

}  // namespace zelvane::test

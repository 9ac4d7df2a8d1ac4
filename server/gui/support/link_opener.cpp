/*
 * Checks a link target against a short list of schemes and, when it passes, starts an outside
 * program with it on a detached thread. open() calls acceptable() first and then copies both
 * strings into the thread, which so depends neither on the caller's view nor on the LinkOpener
 * object. A true result means only that the target was accepted.
 */
#include "gui/support/link_opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace zelvane {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

LinkOpener::LinkOpener(std::string program) : program_(std::move(program)) {}

bool LinkOpener::acceptable(std::string_view target) {
    if (target.empty() || target.front() == '-') return false;
    for (unsigned char c : target) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    std::string_view rest;
    if (starts_with_nocase(target, "https://")) {
        rest = target.substr(8);
    } else if (starts_with_nocase(target, "http://")) {
        rest = target.substr(7);
    } else if (starts_with_nocase(target, "mailto:")) {
        rest = target.substr(7);
    } else {
        return false;
    }
    return !rest.empty();
}

bool LinkOpener::open(std::string_view target) const {
    if (!acceptable(target)) return false;
    std::string program = program_;
    std::string argument(target);
    // The opener may take a while (a browser start); its wait belongs to a thread of its own.
    std::thread([program = std::move(program), argument = std::move(argument)]() mutable {
        // argv points into the thread's own strings; its pointers are to writable chars, hence the
        // mutable lambda. The null ends the list.
        std::vector<char*> argv{program.data(), argument.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
        int status = 0;
        // Collects the exited child so that it does not stay as a zombie; a wait broken by a
        // signal is taken up again.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

LinkOpener& LinkOpener::instance() {
    static LinkOpener opener;
    return opener;
}

}  // namespace zelvane

#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

namespace zelvane::test {

// Runs fn(dir) in a forked child that has a private mount namespace with a tmpfs of `bytes` bytes
// mounted at dir: writes past that size fail with ENOSPC, as on a full disk. Returns fn's result
// (its exit code, 0..255), or -1 when the tmpfs could not be set up (skip the test then). The child
// ends with _exit, so fn reports through its result and stderr, not through gtest assertions.
int run_in_tiny_tmpfs(std::size_t bytes, const std::function<int(const std::filesystem::path& dir)>& fn);

}  // namespace zelvane::test

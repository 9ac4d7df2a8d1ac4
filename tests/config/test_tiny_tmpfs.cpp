#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/tiny_tmpfs.hpp"

namespace zelvane::test {
namespace {

// The disk-full helper itself: a write past the tmpfs size must fail.
TEST(TinyTmpfs, WritesPastTheSizeFail) {
    const int rc = run_in_tiny_tmpfs(64 * 1024, [](const std::filesystem::path& dir) {
        std::ofstream out(dir / "big", std::ios::binary);
        const std::string chunk(4096, 'x');
        for (int i = 0; i < 64 && out; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        out.flush();
        return out.good() ? 1 : 0;
    });
    if (rc == -1) GTEST_SKIP() << "no private tmpfs on this machine";
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace zelvane::test

// Runs one fuzz target over every input kept for it under fuzz/regressions/<target>/ (the cases
// the fuzzers found, kept once mended), in the normal build and under the sanitizers.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

TEST(FuzzRegressions, ZEL_FUZZ_CASE) {
    const fs::path dir = fs::path(ZEL_FUZZ_REGRESSIONS) / ZEL_FUZZ_TARGET;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) GTEST_SKIP() << "no kept inputs for " << ZEL_FUZZ_TARGET;
    std::size_t runs = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
        ++runs;
    }
    EXPECT_GT(runs, 0u);
}

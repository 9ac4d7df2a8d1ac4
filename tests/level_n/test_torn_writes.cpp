// A write that fails on a full disk, in stage ONE's writer and in stage THREE's: both go through the
// one tile store, whose cut-back must leave the files exactly as they were before the failed chunk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "data/file_naming.hpp"
#include "level_0/tile0.hpp"
#include "level_0/tile0_writer.hpp"
#include "level_n/tile_n_writer.hpp"
#include "support/log_capture.hpp"
#include "support/merged_collection.hpp"
#include "support/tiny_tmpfs.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Every file below the directory, by path, with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        out[e.path().string()] = std::string((std::istreambuf_iterator<char>(in)), {});
    }
    return out;
}

// Appends until a write fails, taking the files before each append; 0 when the failed append left
// them as they were, else a code saying what went wrong.
int append_until_full(const fs::path& dir, const std::function<void(int)>& append) {
    std::map<std::string, std::string> before;
    for (int n = 0; n < 100000; ++n) {
        before = snapshot(dir);
        try {
            append(n);
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()).find("Failed to write") == std::string::npos) {
                std::cerr << "unexpected error: " << e.what() << "\n";
                return 2;
            }
            const auto after = snapshot(dir);
            if (after != before) {
                for (const auto& [path, bytes] : after) {
                    const auto was = before.find(path);
                    std::cerr << path << ": " << bytes.size() << " bytes, before "
                              << (was == before.end() ? std::string("none") : std::to_string(was->second.size()))
                              << "\n";
                }
                return 3;
            }
            return n > 0 ? 0 : 4;  // at least one chunk fitted
        }
    }
    return 1;  // the disk never filled
}

cv::Mat noise(int rows, int cols, int seed) {
    cv::Mat m(rows, cols, CV_8U);
    cv::theRNG().state = static_cast<std::uint64_t>(seed) + 1;
    cv::randu(m, 0, 256);  // poorly compressible
    return m;
}

TEST(TileStore, AFailedChunkWriteLeavesEitherStagesFilesAsTheyWere) {
    struct Case {
        const char* stage;
        std::function<int(const fs::path&)> run;
    };
    const Case cases[] = {
        {"stage ONE",
         [](const fs::path& dir) {
             Tile0Writer w(dir.string(), 0, "00112233445566778899aabbccddeeff", -1.0, 2.0);
             return append_until_full(dir, [&](int n) {
                 auto t = std::make_shared<Tile0>(0, 0, PrecTime(1.0), 64.0, 64, 64, test::logger_for_tests());
                 t->setIndex(n, 0);
                 cv::randu(t->data, -50.0f, 50.0f);
                 t->mask.setTo(255);
                 double lo, hi;
                 w.writeTile(t, lo, hi);
             });
         }},
        {"stage THREE",
         [](const fs::path& dir) {
             const auto record = test::collection_record(8, 8);
             test::write_merged_collection(dir.string(), record, test::noise_tiles(4, 1, 8, 8));
             TileNWriter w(dir.string(), record);
             w.prepare();
             w.restartAfterLevel0();
             return append_until_full(dir, [&](int n) {
                 w.saveChunkToDisk(noise(64, 64, 3 * n), noise(64, 64, 3 * n + 1), noise(64, 64, 3 * n + 2), n, 1.0f,
                                   0.0f, 0, 1, 0);
             });
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.stage);
        const int rc = test::run_in_tiny_tmpfs(256 * 1024, k.run);
        if (rc == -1) GTEST_SKIP() << "no private tmpfs on this machine";
        EXPECT_EQ(rc, 0);
    }
}

}  // namespace
}  // namespace zelvane

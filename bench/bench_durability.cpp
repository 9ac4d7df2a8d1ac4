// What flushing to the disk costs a job: stage THREE (a checkpoint per pile) on the job's tile shape,
// 1024 x 1024 tiles of a 16384 x 16384 spectrogram, within the job's default budget of 4 GB and a
// smaller one (more piles, more checkpoints), with every flush done against a floor measured in the
// same run with the flushes left out. Reported: seconds of each, the seconds spent inside the
// flushes (the figure that a loaded machine disturbs least), the flushes of a run, and the share of
// the stage the flushes cost. The collection lies under the build directory, on the disk
// the jobs use (a temporary directory may be memory, where a flush costs nothing).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "config/logger_registry.hpp"
#include "data/durable_file.hpp"
#include "data/encryption.hpp"
#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/stage_progress.hpp"
#include "data/zdc_metadata.hpp"
#include "data/zel_metadatum.hpp"
#include "tile_store/side_by_side.hpp"
#include "tile_store/tile_chunk.hpp"
#include "level_n/tiler_n.hpp"

namespace {

using namespace zelvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSide = 16384;
constexpr int kTile = 1024;

// The merged level-0 collection: 16 x 16 tiles of noise with a tone, chunks encoded side by side.
void write_level0(const std::string& dir, const std::shared_ptr<ZDCMetadata>& record) {
    const int n = kSide / kTile;
    const float scale = 255.0f / 40.0f;
    const float offset = -10.0f * scale;
    const auto maskPng = encode_png(cv::Mat(kTile, kTile, CV_8U, cv::Scalar(255)));
    std::vector<std::vector<std::uint8_t>> chunks(static_cast<std::size_t>(n) * n);
    run_side_by_side(chunks.size(), [&](std::size_t k) {
        cv::Mat pixels(kTile, kTile, CV_8U);
        cv::RNG rng(k + 1);
        rng.fill(pixels, cv::RNG::NORMAL, 70.0, 14.0);
        pixels.col(static_cast<int>(k % kTile)).setTo(230);
        const auto png = encode_png(pixels);
        TileChunkFields f;
        f.ti = static_cast<std::int64_t>(k) / n;
        f.fi = static_cast<std::int64_t>(k) % n;
        f.scale = scale;
        f.offset = offset;
        f.mean = &png;
        f.peak = &png;
        f.mask = &maskPng;
        chunks[k] = build_tile_chunk(f);
    });
    std::ofstream data(zds_path_create_dirs(dir, record->basename, 0, false), std::ios::binary);
    std::ofstream index(zdm_path(dir, record->basename, false), std::ios::binary);
    std::uint64_t pos = 0;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        data.write(reinterpret_cast<const char*>(chunks[k].data()), static_cast<std::streamsize>(chunks[k].size()));
        Digest32 h;
        blake3_hash(chunks[k].data(), chunks[k].size(), h);
        const ZelMetadatum m(static_cast<std::int64_t>(k) / n, static_cast<std::int64_t>(k) % n, 0, 0, pos,
                             chunks[k].size(), 0, h.data());
        std::uint8_t bytes[metadatum_record_size];
        m.toRecord().to_bytes(bytes);
        index.write(reinterpret_cast<const char*>(bytes), sizeof(bytes));
        pos += chunks[k].size();
    }
    if (!data || !index) throw std::runtime_error("bench: cannot write the level-0 collection");
}

void BM_StageThreeFlushes(benchmark::State& state) {
    const float budgetGB = static_cast<float>(state.range(0)) / 1000.0f;
    const fs::path root = fs::current_path() / "zelvane_bench_durability";
    fs::remove_all(root);
    const std::string prep = (root / "prep").string();
    fs::create_directories(prep);
    const IQFileList files = {{"blc00_guppi_bench.raw", md5_string_hex("bench")}};
    auto record = std::make_shared<ZDCMetadata>(files, false, false, false, 0, 1e6, 1.0, 1024, 512,
                                                TileSize{kTile, kTile});
    record->description = "bench";
    generate_key_iv(record->encryption_key, record->encryption_iv);
    write_level0(prep, record);

    double flushed = 0, floor = 0, inFsync = 0;
    std::uint64_t flushes = 0, checkpoints = 0;
    const auto once = [&](bool flush) {
        // Each run starts from the level-0 tiles: without a checkpoint the stage cuts back to them.
        fs::remove(chk_path(prep, record->basename));
        fs::remove(zdc_path(prep, record->basename));
        std::uint64_t count = 0;
        set_sync_seam([&](int fd, const std::string&) {
            ++count;
            if (!flush) return 0;
            const auto f0 = Clock::now();
            const int rc = ::fsync(fd);
            inFsync += std::chrono::duration<double>(Clock::now() - f0).count();
            return rc;
        });
        const auto t0 = Clock::now();
        StageProgress progress;
        {
            TilerN tiler(record, prep, budgetGB);
            tiler.process(progress);
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        set_sync_seam({});
        flushes = count;
        checkpoints = progress.checkpoints.load();
        return s;
    };
    for (auto _ : state) {
        floor += once(false);
        flushed += once(true);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["s_with_flushes"] = flushed / runs;
    state.counters["s_floor_no_flushes"] = floor / runs;
    state.counters["flush_cost_pct"] = (flushed - floor) / floor * 100.0;
    state.counters["s_inside_fsync"] = inFsync / runs;
    state.counters["flushes"] = static_cast<double>(flushes);
    state.counters["checkpoints"] = static_cast<double>(checkpoints);
    fs::remove_all(root);
}

BENCHMARK(BM_StageThreeFlushes)
    ->ArgNames({"budget_MB"})
    ->Args({4000})
    ->Args({200})
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    add_engine_logger_names();
    init_loggers();
    set_log_level(0, spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

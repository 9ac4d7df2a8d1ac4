// Stage ONE end to end against its floor.
//
// A synthetic job of 8-bit channels of 2.9296875 MHz in blocks of 131072 samples, no IQ, tiles of
// 1024 x 1024 pixels of one bin and one row each. Arguments: nfft, channels, input MiB. Reported:
// raw input MB/s, tiles/s, the path's wall and CPU seconds and the cores it kept busy, peak RSS
// against the memory budget, and in the same run the floor: the transforms of the same rows plus
// the PNG encodes and BLAKE3 of the same tiles, on one thread ("floor_1t_s") and on all threads
// ("floor_all_s", the rows and the tiles side by side). "ratio" is the path over the all-threads
// floor. The stage's thread count is ZELVANE_THREADS or all cores, as in the program.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "bench_support.hpp"
#include "config/logger_registry.hpp"
#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/index_files.hpp"
#include "data/stage_progress.hpp"
#include "data/zdc_metadata.hpp"
#include "level_0/dft/dft_plan_cache.hpp"
#include "level_0/side_by_side.hpp"
#include "level_0/stage_threads.hpp"
#include "level_0/tile_chunk.hpp"
#include "level_0/tiler0.hpp"
#include "support/guppi_writer.hpp"

namespace {

using namespace zelvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kChanMHz = 2.9296875;
constexpr std::int64_t kBlockSamples = 131072;
constexpr std::int64_t kTile = 1024;
constexpr float kBudgetGB = 4.0f;
constexpr int kDftFlags = cv::DFT_COMPLEX_INPUT | cv::DFT_COMPLEX_OUTPUT | cv::DFT_ROWS;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The transforms of `count` single-channel rows of nfft bins, each thread with its own plan and
// buffers, one after another or side by side.
double transforms(std::int64_t nfft, std::int64_t count, bool sideBySide) {
    const auto work = [nfft](std::size_t) {
        thread_local DftPlanCache cache;
        thread_local cv::Mat frame, out;
        if (frame.cols != nfft) {
            frame.create(1, static_cast<int>(nfft), CV_32FC2);
            cv::randu(frame, -16.0f, 16.0f);
            out.create(1, static_cast<int>(nfft), CV_32FC2);
        }
        const DftPlanKey key{static_cast<int>(nfft), 1, CV_32F, 2, 2, kDftFlags, 0};
        applyPlan(*cache.getPlan(key), frame, &out);
    };
    const auto t0 = Clock::now();
    if (sideBySide) {
        run_side_by_side(static_cast<std::size_t>(count), work);
    } else {
        for (std::int64_t k = 0; k < count; ++k) work(static_cast<std::size_t>(k));
    }
    return seconds(t0, Clock::now());
}

void BM_StageOne(benchmark::State& state) {
    const std::int64_t nfft = state.range(0);
    const std::int64_t channels = state.range(1);
    const std::int64_t mib = state.range(2);
    const std::int64_t blockBytes = channels * kBlockSamples * 4;
    const std::int64_t blocks = mib * (1 << 20) / blockBytes;
    const fs::path root = fs::temp_directory_path() / "zelvane_bench_tiler0";
    fs::remove_all(root);
    fs::create_directories(root / "raw");
    test::GuppiFileSpec spec;
    spec.channels = channels;
    spec.channel_bw_mhz = kChanMHz;
    spec.samples_per_block = kBlockSamples;
    spec.blocks = blocks;
    const std::string name = "blc00_guppi_bench.raw";
    test::write_guppi_file((root / "raw" / name).string(), spec, [](std::int64_t c, int p, std::int64_t n) {
        std::uint64_t x = static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ull ^
                          static_cast<std::uint64_t>(c * 2 + p) * 0xC2B2AE3D27D4EB4Full;
        x ^= x >> 29;
        return std::complex<float>(static_cast<float>(static_cast<std::int8_t>(x) >> 3),
                                   static_cast<float>(static_cast<std::int8_t>(x >> 8) >> 3));
    });
    const double bytes = static_cast<double>(fs::file_size(root / "raw" / name));
    const double rate = kChanMHz * 1e6;
    const double rowSeconds = static_cast<double>(nfft / 2) / rate;

    double whole = 0, cpu = 0, dft1 = 0, dftAll = 0, tile1 = 0, tileAll = 0;
    std::uint64_t tiles = 0;
    for (auto _ : state) {
        fs::remove_all(root / "prep");
        auto record = std::make_shared<ZDCMetadata>(IQFileList{{name, md5_string_hex(name)}}, false, false, false, 0,
                                                    kTile * rate / static_cast<double>(nfft), kTile * rowSeconds,
                                                    nfft, nfft / 2, TileSize{kTile, kTile});
        record->description = "bench";
        record->status = "RUNNING";
        generate_key_iv(record->encryption_key, record->encryption_iv);
        bool dry = false, spare = true;
        const double c0 = bench::cpu_seconds();
        const auto t0 = Clock::now();
        {
            Tiler0 tiler((root / "raw").string(), (root / "prep").string(), record, dry, spare, kBudgetGB);
            StageProgress progress;
            tiler.process(&progress);
        }
        whole += seconds(t0, Clock::now());
        cpu += bench::cpu_seconds() - c0;

        // The floor, on the same data: the transforms of every row (both polarisations)...
        const std::int64_t rows = blocks * kBlockSamples / (nfft / 2) - 1;
        dft1 += transforms(nfft, 2 * channels * rows, false);
        dftAll += transforms(nfft, 2 * channels * rows, true);
        // ... and the PNG encodes and hashes of the tiles written, a few dozen tiles at a time.
        const std::string prep = (root / "prep").string();
        const auto index = loadFragmentedZDM(zdm_path(prep, record->basename, true), get_logger("Engine", ""), "");
        const std::vector<ZelMetadatumPtr> records(index->begin(), index->end());
        constexpr std::size_t kBatch = 64;
        for (std::size_t first = 0; first < records.size(); first += kBatch) {
            const std::size_t n = std::min(kBatch, records.size() - first);
            std::vector<std::vector<std::uint8_t>> chunks(n);
            std::vector<DecodedTileChunk> decoded(n);
            run_side_by_side(n, [&](std::size_t k) {
                const auto& rec = records[first + k];
                chunks[k] = read_chunk(zds_path(prep, record->basename, rec->file, true), rec->startBytes,
                                       rec->sizeBytes, rec->hash.data());
                decoded[k] = decode_tile_chunk(chunks[k].data(), chunks[k].size());
            });
            const auto floorTile = [&](std::size_t k) {
                benchmark::DoNotOptimize(encode_png(decoded[k].mean).data());
                benchmark::DoNotOptimize(encode_png(decoded[k].mask).data());
                Digest32 digest;
                blake3_hash(chunks[k].data(), chunks[k].size(), digest);
                benchmark::DoNotOptimize(digest.data());
            };
            const auto p0 = Clock::now();
            for (std::size_t k = 0; k < n; ++k) floorTile(k);
            const auto p1 = Clock::now();
            run_side_by_side(n, floorTile);
            tile1 += seconds(p0, p1);
            tileAll += seconds(p1, Clock::now());
            tiles += n;
        }
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["threads"] = static_cast<double>(stage_thread_count());
    state.counters["input_MB_per_s"] = bytes * n / whole / 1e6;
    state.counters["tiles_per_s"] = static_cast<double>(tiles) / whole;
    state.counters["whole_s"] = whole / n;
    state.counters["cpu_s"] = cpu / n;
    state.counters["cores_used"] = cpu / whole;
    state.counters["floor_1t_s"] = (dft1 + tile1) / n;
    state.counters["floor_all_s"] = (dftAll + tileAll) / n;
    state.counters["dft_1t_s"] = dft1 / n;
    state.counters["dft_all_s"] = dftAll / n;
    state.counters["ratio"] = whole / (dftAll + tileAll);
    state.counters["ratio_1t"] = whole / (dft1 + tile1);
    state.counters["peak_rss_MB"] = bench::peak_rss_mb();
    state.counters["budget_MB"] = kBudgetGB * 1e3;
    fs::remove_all(root);
}
// nfft, channels, MiB of input. 64 and 512 MiB at nfft 1024 show that tiles per second stay flat
// as the job grows (no work per checkpoint that grows with what was written before); the large
// transforms fill the 1024-row tiles at 1 GiB with 2 (nfft 524288) and 8 channels (nfft 65536).
BENCHMARK(BM_StageOne)
    ->ArgNames({"nfft", "channels", "MiB"})
    ->Args({1024, 64, 64})
    ->Args({1024, 64, 512})
    ->Args({65536, 8, 1024})
    ->Args({524288, 2, 1024})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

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

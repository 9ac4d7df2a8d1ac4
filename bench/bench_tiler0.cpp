// Stage ONE end to end against its floor, and its peak memory against its budget.
//
// BM_StageOne: a synthetic job of 8-bit, 2-pol channels of 2.9296875 MHz in blocks of 131072
// samples, no IQ, tiles of 1024 x 1024 pixels of one bin and one row each, a 4 GB budget.
// Arguments: nfft, channels, input MiB. Reported: raw input MB/s, tiles/s, the path's wall and CPU
// seconds and the cores it kept busy, the channel decodes per channel and the tiles per pass,
// peak RSS against the memory budget, and in the same run the floor of what the stage must do:
// the transforms of every row, channel and polarisation once, plus the PNG encodes of every tile
// image, the PNG encode of each distinct mask once (the stage encodes equal masks once) and the
// BLAKE3 of every chunk, on one thread ("floor_1t_s") and on all threads ("floor_all_s", the rows
// and the tiles side by side). "ratio" is the path over the all-threads floor. The stage's thread
// count is ZELVANE_THREADS or every core the process may run on, as in the program. The peak
// resident set is the process's: run one case a process (--benchmark_filter) for its own.
//
// BM_StageOneMemory: a 1 GiB job of 16 channels (8 blocks of 128 MiB), nfft 524288 (or 65536),
// 1024 x 1024 tiles of one bin and one row a pixel, no IQ, at the budget of the default
// configuration (80 % of the available memory), at 8 GB and at a small one (2 GB). Each case runs
// in a fresh process, so that the peaks do not mix: reported are its peak resident set (the
// child's ru_maxrss), the budget, the resident set of the process before the stage (the fixed
// overhead of code and libraries), the bytes the stage's count gives for its pass width and the
// tiles per pass.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bench_floors.hpp"
#include "bench_support.hpp"
#include "config/config.hpp"
#include "config/logger_registry.hpp"
#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/index_files.hpp"
#include "data/stage_progress.hpp"
#include "data/zdc_metadata.hpp"
#include "level_0/dft/dft_plan_cache.hpp"
#include "tile_store/side_by_side.hpp"
#include "tile_store/stage_threads.hpp"
#include "tile_store/tile_chunk.hpp"
#include "level_0/tiler0.hpp"
#include "level_0/tiler0_budget.hpp"
#include "support/guppi_writer.hpp"

extern char** environ;

namespace {

using namespace zelvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kChanMHz = 2.9296875;
constexpr std::int64_t kBlockSamples = 131072;
constexpr std::int64_t kTile = 1024;
constexpr float kBudgetGB = 4.0f;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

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

    // ZELVANE_BENCH_FLOOR_1T=0 leaves out the one-thread floor (its figures read 0), which takes
    // longer than the stage itself: for runs that compare the stage against the all-threads floor.
    const char* oneThread = std::getenv("ZELVANE_BENCH_FLOOR_1T");
    const bool floorOneThread = oneThread == nullptr || std::string(oneThread) != "0";
    double whole = 0, cpu = 0, dft1 = 0, dftAll = 0, tile1 = 0, tileAll = 0;
    std::uint64_t tiles = 0, masks = 0, decodes = 0, tilesPerPass = 0;
    for (auto _ : state) {
        fs::remove_all(root / "prep");
        auto record = std::make_shared<ZDCMetadata>(IQFileList{{name, md5_string_hex(name)}}, false, false, false, 0,
                                                    kTile * rate / static_cast<double>(nfft), kTile * rowSeconds, nfft,
                                                    nfft / 2, TileSize{kTile, kTile});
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
            tilesPerPass = tiler.getTilesPerPass();
            for (const auto& [first, count] : tiler.decodedChannels()) decodes += count;
        }
        whole += seconds(t0, Clock::now());
        cpu += bench::cpu_seconds() - c0;

        // What was written, for comparing two builds' files: the index holds every chunk's hash.
        std::fprintf(stderr, "zdm BLAKE3 %s\n",
                     blake3_file_hex(zdm_path((root / "prep").string(), record->basename, true)).c_str());
        // The floor, on the same data: the transforms of every row (both polarisations)...
        const std::int64_t rows = blocks * kBlockSamples / (nfft / 2) - 1;
        if (floorOneThread) dft1 += bench::transforms(nfft, 2 * channels * rows, false);
        dftAll += bench::transforms(nfft, 2 * channels * rows, true);
        // ... and the PNG encodes and hashes of the tiles written, a few dozen tiles at a time.
        const std::string prep = (root / "prep").string();
        const auto index = loadFragmentedZDM(zdm_path(prep, record->basename, true), get_logger("Engine", ""), "");
        const std::vector<ZelMetadatumPtr> records(index->begin(), index->end());
        constexpr std::size_t kBatch = 64;
        std::set<std::string> seenMasks;  // the stage encodes each distinct mask once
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
            std::vector<char> newMask(n, 0);
            for (std::size_t k = 0; k < n; ++k) {
                const cv::Mat& m = decoded[k].mask;
                const std::string key(reinterpret_cast<const char*>(m.data), m.total() * m.elemSize());
                newMask[k] = seenMasks.insert(key).second ? 1 : 0;
                masks += static_cast<std::uint64_t>(newMask[k]);
            }
            const auto floorTile = [&](std::size_t k) {
                benchmark::DoNotOptimize(encode_png(decoded[k].mean).data());
                if (newMask[k] != 0) benchmark::DoNotOptimize(encode_png(decoded[k].mask).data());
                Digest32 digest;
                blake3_hash(chunks[k].data(), chunks[k].size(), digest);
                benchmark::DoNotOptimize(digest.data());
            };
            const auto p0 = Clock::now();
            if (floorOneThread) {
                for (std::size_t k = 0; k < n; ++k) floorTile(k);
            }
            const auto p1 = Clock::now();
            run_side_by_side(n, floorTile);
            tile1 += seconds(p0, p1);
            tileAll += seconds(p1, Clock::now());
            tiles += n;
        }
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["threads"] = static_cast<double>(stage_thread_count());
    state.counters["distinct_masks"] = static_cast<double>(masks) / n;
    state.counters["decodes_per_channel"] = static_cast<double>(decodes) / n / static_cast<double>(channels);
    state.counters["tiles_per_pass"] = static_cast<double>(tilesPerPass);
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
    if (floorOneThread) state.counters["ratio_1t"] = whole / (dft1 + tile1);
    state.counters["peak_rss_MB"] = bench::peak_rss_mb();
    state.counters["budget_MB"] = kBudgetGB * 1e3;
    state.counters["peak_over_budget"] = bench::peak_rss_mb() / (kBudgetGB * 1e3);
    fs::remove_all(root);
}
// nfft, channels, MiB of input. 64 and 512 MiB at nfft 1024 show that tiles per second stay flat
// as the job grows (no work per checkpoint that grows with what was written before); the job's
// shape (64 channels) at nfft 2^19 and 2^16 on 1 and 4 GiB.
BENCHMARK(BM_StageOne)
    ->ArgNames({"nfft", "channels", "MiB"})
    ->Args({1024, 64, 64})
    ->Args({1024, 64, 512})
    ->Args({524288, 64, 1024})
    ->Args({65536, 64, 1024})
    ->Args({524288, 64, 4096})
    ->Args({65536, 64, 4096})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// ---- Peak memory against the budget ----

constexpr std::int64_t kMemChannels = 16;
constexpr std::int64_t kMemBlockSamples = 1 << 21;  // 128 MiB blocks of 16 channels
constexpr std::int64_t kMemBlocks = 8;              // 1 GiB

fs::path memory_root() { return fs::temp_directory_path() / "zelvane_bench_tiler0_memory"; }
const std::string kMemRaw = "blc00_guppi_memory.raw";

long resident_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
    }
    return -1;
}

// In the child: the stage over the 1 GiB file with the given FFT length and budget (<= 0: the
// configuration's), then one line of figures into `out`.
int run_memory_child(std::int64_t nfft, float budgetGB, const std::string& out) {
    Config::config_struct = std::make_shared<ConfigStruct>();  // the defaults: 80 % of available memory
    const fs::path root = memory_root();
    const fs::path prep = root / ("prep_" + std::to_string(getpid()));
    fs::remove_all(prep);
    const double rate = kChanMHz * 1e6;
    const double rowSeconds = static_cast<double>(nfft / 2) / rate;
    auto record = std::make_shared<ZDCMetadata>(IQFileList{{kMemRaw, md5_string_hex(kMemRaw)}}, false, false, false, 0,
                                                1024 * rate / static_cast<double>(nfft), 1024 * rowSeconds, nfft,
                                                nfft / 2, TileSize{1024, 1024});
    record->description = "bench";
    record->status = "RUNNING";
    generate_key_iv(record->encryption_key, record->encryption_iv);
    bool dry = false, spare = true;
    const long before = resident_kb("VmRSS:");
    double counted = 0;
    std::uint64_t tiles = 0;
    double budget = 0;
    {
        Tiler0 tiler((root / "raw").string(), prep.string(), record, dry, spare, budgetGB);
        tiles = tiler.getTilesPerPass();
        const StageOneMemory memory = stage_one_memory(tiler.getMemorySizes());
        counted = memory.bytesFor(tiles);
        budget = static_cast<double>(tiler.getBudgetGB()) * 1e9;
        StageProgress progress;
        tiler.process(&progress);
    }
    fs::remove_all(prep);
    std::ofstream o(out);
    o << budget << ' ' << before << ' ' << counted << ' ' << tiles << '\n';
    return o ? 0 : 1;
}

void BM_StageOneMemory(benchmark::State& state) {
    const std::int64_t nfft = state.range(0);
    const auto budgetGB = static_cast<float>(state.range(1));  // 0: the configuration's
    const fs::path root = memory_root();
    const fs::path raw = root / "raw" / kMemRaw;
    if (!fs::exists(raw)) {
        fs::create_directories(root / "raw");
        test::GuppiFileSpec spec;
        spec.channels = kMemChannels;
        spec.channel_bw_mhz = kChanMHz;
        spec.samples_per_block = kMemBlockSamples;
        spec.blocks = kMemBlocks;
        test::write_guppi_file(raw.string(), spec, [](std::int64_t c, int p, std::int64_t n) {
            std::uint64_t x = static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ull ^
                              static_cast<std::uint64_t>(c * 2 + p) * 0xC2B2AE3D27D4EB4Full;
            x ^= x >> 29;
            return std::complex<float>(static_cast<float>(static_cast<std::int8_t>(x) >> 3),
                                       static_cast<float>(static_cast<std::int8_t>(x >> 8) >> 3));
        });
    }
    double peakMB = 0, budgetMB = 0, fixedMB = 0, countedMB = 0, tiles = 0, seconds_ = 0;
    for (auto _ : state) {
        const std::string out = (root / "figures.txt").string();
        fs::remove(out);
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string a1 = "--memory-child";
        std::string a2 = std::to_string(nfft);
        std::string a3 = std::to_string(budgetGB > 0 ? budgetGB : -1.0f);
        std::string a4 = out;
        char* argv[] = {self.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
        const auto t0 = Clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot start the child");
            return;
        }
        int status = 0;
        struct rusage usage {};
        if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the child failed");
            return;
        }
        seconds_ = seconds(t0, Clock::now());
        std::ifstream in(out);
        double budget = 0, counted = 0;
        long before = 0;
        std::uint64_t t = 0;
        in >> budget >> before >> counted >> t;
        peakMB = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;
        budgetMB = budget / 1e6;
        fixedMB = static_cast<double>(before) * 1024.0 / 1e6;
        countedMB = counted / 1e6;
        tiles = static_cast<double>(t);
    }
    state.counters["peak_rss_MB"] = peakMB;
    state.counters["budget_MB"] = budgetMB;
    state.counters["peak_over_budget"] = peakMB / budgetMB;
    state.counters["fixed_rss_MB"] = fixedMB;
    state.counters["counted_MB"] = countedMB;
    state.counters["tiles_per_pass"] = tiles;
    state.counters["stage_s"] = seconds_;
}
// (nfft, budget GB): the default configuration's budget (0), 8 GB and 2 GB, at 2^19 and 2^16.
BENCHMARK(BM_StageOneMemory)
    ->Args({524288, 0})
    ->Args({524288, 8})
    ->Args({524288, 2})
    ->Args({65536, 0})
    ->Args({65536, 2})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    add_engine_logger_names();
    init_loggers();
    set_log_level(0, spdlog::level::warn);
    if (argc == 5 && std::string(argv[1]) == "--memory-child") {
        return run_memory_child(std::stoll(argv[2]), std::stof(argv[3]), argv[4]);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Stage TWO against its floor.
//
// Synthetic stage-ONE output of 256 x 256 level-0 tiles (noise, so the PNGs hardly compress: about
// 130 kB a chunk) in 64 MiB, 256 MiB and 1 GiB of fragments. Most tiles are single copies, which
// the merge checks and copies; the second benchmark writes 2 % of the positions as two half-covered
// copies, which are decoded, averaged and encoded again.
//
// Reported: merge throughput in MB of input chunks per second, and in the same run the floor: the
// same chunks read in the same order, BLAKE3-hashed and written to one file, on one thread. The
// ratio is merge time / floor time. Peak resident memory of each merge (the high-water mark is reset
// before it) shows whether memory grows with the job. BENCH_CV_THREADS=n sets the image library's
// thread count (0: the merge's read-ahead works on one thread).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <opencv2/core.hpp>

#include "config/logger_registry.hpp"
#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/index_files.hpp"
#include "data/stage_progress.hpp"
#include "data/zdc_metadata.hpp"
#include "tile_store/tile_chunk.hpp"
#include "level_n/tile0_merger.hpp"

namespace {

using namespace zelvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTile = 256;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::shared_ptr<ZDCMetadata> bench_record() {
    auto r = std::make_shared<ZDCMetadata>(IQFileList{{"bench.raw", md5_string_hex("bench.raw")}}, false, false, false,
                                           0, 1e6, 1.0, 1024, 512, TileSize{kTile, kTile});
    r->description = "bench";
    r->status = "RUNNING";
    generate_key_iv(r->encryption_key, r->encryption_iv);
    return r;
}

// Resets the resident-memory high-water mark of this process.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

struct Input {
    fs::path root;
    std::shared_ptr<ZDCMetadata> record;
    std::uint64_t chunkBytes = 0;
    std::uint64_t tiles = 0;
};

// Writes the fragmented files: tile positions in time order, every `dupEvery`-th position (0:
// none) as two copies covering the left and the right half.
Input make_input(std::uint64_t bytes, int dupEvery) {
    Input in;
    in.root = fs::temp_directory_path() / fmt::format("zelvane_bench_merge_{}_{}", bytes >> 20, dupEvery);
    fs::remove_all(in.root);
    fs::create_directories(in.root / "fragmented");
    in.record = bench_record();
    const std::string base = in.record->basename;

    cv::RNG rng(11);
    std::vector<std::vector<std::uint8_t>> means;
    for (int k = 0; k < 16; ++k) {
        cv::Mat m(kTile, kTile, CV_8U);
        rng.fill(m, cv::RNG::UNIFORM, 0, 256);
        means.push_back(encode_png(m));
    }
    cv::Mat full(kTile, kTile, CV_8U, cv::Scalar(255)), left(kTile, kTile, CV_8U, cv::Scalar(0)), right;
    left.colRange(0, kTile / 2).setTo(255);
    right = 255 - left;
    const auto fullPng = encode_png(full), leftPng = encode_png(left), rightPng = encode_png(right);

    std::FILE* zds = std::fopen(zds_path(in.root.string(), base, 0, true).c_str(), "wb");
    std::FILE* zdm = std::fopen(zdm_path(in.root.string(), base, true).c_str(), "wb");
    std::uint64_t pos = 0;
    Blake3Stream index;
    const auto put = [&](std::int64_t ti, const std::vector<std::uint8_t>& mean,
                         const std::vector<std::uint8_t>& mask) {
        TileChunkFields f;
        f.ti = ti;
        f.fi = 3;
        f.scale = 2.0f;
        f.offset = 10.0f;
        f.mean = f.peak = &mean;
        f.mask = &mask;
        const auto chunk = build_tile_chunk(f);
        Digest32 h{};
        blake3_hash(chunk.data(), chunk.size(), h);
        std::fwrite(chunk.data(), 1, chunk.size(), zds);
        std::uint8_t rec[metadatum_record_size];
        ZelMetadatum(ti, 3, 0, 0, pos, chunk.size(), 0, h.data()).toRecord().to_bytes(rec);
        std::fwrite(rec, 1, sizeof rec, zdm);
        index.update(rec, sizeof rec);
        pos += chunk.size();
        in.chunkBytes += chunk.size();
    };
    for (std::int64_t ti = 0; in.chunkBytes < bytes; ++ti) {
        const auto& mean = means[static_cast<std::size_t>(ti) % means.size()];
        if (dupEvery > 0 && ti % dupEvery == 0) {
            put(ti, mean, leftPng);
            put(ti, means[static_cast<std::size_t>(ti + 1) % means.size()], rightPng);
        } else {
            put(ti, mean, fullPng);
        }
        ++in.tiles;
    }
    std::fclose(zds);
    std::fclose(zdm);
    in.record->zdmHash = index.hex();
    return in;
}

// Reads the chunks in index order, hashes them and writes them to one file.
double floor_seconds(const Input& in) {
    const std::string base = in.record->basename;
    const auto records = loadFragmentedZDM(zdm_path(in.root.string(), base, true), nullptr, "");
    const fs::path out = in.root / "floor.bin";
    const auto t0 = Clock::now();
    const int fd = ::open(zds_path(in.root.string(), base, 0, true).c_str(), O_RDONLY);
    std::FILE* o = std::fopen(out.c_str(), "wb");
    std::vector<std::uint8_t> buf;
    Digest32 h{};
    for (const auto& r : *records) {
        buf.resize(r->sizeBytes);
        if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(r->startBytes)) !=
            static_cast<ssize_t>(buf.size())) {
            throw std::runtime_error("short read");
        }
        blake3_hash(buf.data(), buf.size(), h);
        if (hashes_differ(h, r->hash)) throw std::runtime_error("hash");
        if (std::fwrite(buf.data(), 1, buf.size(), o) != buf.size()) throw std::runtime_error("write");
    }
    std::fclose(o);
    ::close(fd);
    const auto t1 = Clock::now();
    fs::remove(out);
    return seconds(t0, t1);
}

double merge_seconds(const Input& in, double& peakMb) {
    const fs::path out = in.root / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    auto record = std::make_shared<ZDCMetadata>(*in.record);
    record->zdmHash = in.record->zdmHash;
    record->encryption_key = in.record->encryption_key;
    record->encryption_iv = in.record->encryption_iv;
    reset_peak_rss();
    const auto t0 = Clock::now();
    Tile0Merger merger(in.root.string(), out.string(), record);
    StageProgress progress;
    merger.process(progress);
    const auto t1 = Clock::now();
    peakMb = peak_rss_mb();
    fs::remove_all(out);
    return seconds(t0, t1);
}

void BM_Merge(benchmark::State& state) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(state.range(0)) << 20;
    const int dupEvery = static_cast<int>(state.range(1));
    const Input in = make_input(bytes, dupEvery);
    double merge = 0, floor = 0, peak = 0;
    int n = 0;
    for (auto _ : state) {
        // Alternate, so both see the same page cache.
        floor += floor_seconds(in);
        double p = 0;
        merge += merge_seconds(in, p);
        peak = std::max(peak, p);
        ++n;
    }
    const double mb = static_cast<double>(in.chunkBytes) / 1e6;
    state.counters["tiles"] = static_cast<double>(in.tiles);
    state.counters["merge_MB_per_s"] = mb * n / merge;
    state.counters["floor_MB_per_s"] = mb * n / floor;
    state.counters["ratio"] = merge / floor;
    state.counters["merge_s_per_GB"] = merge / n / (mb / 1e3);
    state.counters["peak_rss_MB"] = peak;
    fs::remove_all(in.root);
}

BENCHMARK(BM_Merge)
    ->ArgNames({"MiB", "dup_every"})
    ->Args({64, 0})
    ->Args({256, 0})
    ->Args({1024, 0})
    ->Args({64, 50})
    ->Args({1024, 50})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    add_engine_logger_names();
    init_loggers();
    set_log_level(0, spdlog::level::warn);
    if (const char* n = std::getenv("BENCH_CV_THREADS")) cv::setNumThreads(std::atoi(n));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

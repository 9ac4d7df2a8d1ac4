// A whole job against the floors of its stages: raw files on disk to a published collection, on the
// local cloud (moto), at the default settings (10 Hz bins: FFT 2^19 on channels of 2.9296875 MHz,
// 1024 x 1024 tiles) with a budget of 4 GB, on 64 channels of 8-bit, two-polarisation raw.
// Argument: MiB of raw input (1024, 4096).
//
// Reported for each stage (download and md5: finding and checking the raw files already on disk;
// prep, one, two, three, finalize): its wall time ("<stage>_s", the engine's one-second pause before stages TWO,
// THREE and finalisation included), CPU seconds ("<stage>_cpu_s"), cores kept busy
// ("<stage>_cores") and the peak resident set while it ran ("<stage>_peak_MB", sampled), against
// "budget_MB"; and, in the same process, each stage's floor on all threads ("<stage>_floor_s"):
//   md5    the MD5 of the raw bytes;
//   one    the transforms of every row, the PNG encodes of its tiles (an image whose bytes equal
//          another's - the mean and peak of a level-0 tile, the same mask - encoded once) and the
//          BLAKE3 of its chunks;
//   two    reading, hashing and writing the level-0 chunks once;
//   three  the PNG encodes of the zoom tiles (equal images once) and the BLAKE3 of their chunks.
// "job_s" is the whole job and "floors_s" the sum of the floors. "peak_rss_MB" is the process's
// peak (getrusage) against "budget_MB". Run one case a process (--benchmark_filter) for its own
// peak; the raw file, the job's directories and the collection are removed after each case.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_floors.hpp"
#include "bench_support.hpp"
#include "archive/oda_file.hpp"
#include "config/config.hpp"
#include "config/config_struct.hpp"
#include "config/logger_registry.hpp"
#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/index_files.hpp"
#include "engine/engine.hpp"
#include "support/engine_cloud.hpp"
#include "support/engine_job.hpp"
#include "support/guppi_writer.hpp"
#include "tile_store/side_by_side.hpp"
#include "tile_store/tile_chunk.hpp"

namespace {

using namespace zelvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kChanMHz = 2.9296875;
constexpr std::int64_t kChannels = 64;
constexpr std::int64_t kBlockSamples = 131072;
constexpr float kBudgetGB = 4.0f;
constexpr std::int64_t kNfft = 524288;

double seconds_since(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

double rss_mb() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// Wall, CPU and peak resident set of each stage, sampled on a thread of its own.
struct StageWatch {
    struct Span {
        double wall = 0, cpu = 0, peakMB = 0;
    };
    std::map<JobStage, Span> spans;
    std::atomic<bool> done{false};
    std::thread sampler;

    explicit StageWatch(const Engine& e) {
        sampler = std::thread([this, &e] {
            JobStage at = e.get_stage();
            auto t0 = Clock::now();
            double c0 = bench::cpu_seconds();
            const auto close = [&](JobStage next) {
                auto& s = spans[at];
                s.wall += seconds_since(t0);
                s.cpu += bench::cpu_seconds() - c0;
                at = next;
                t0 = Clock::now();
                c0 = bench::cpu_seconds();
            };
            while (!done.load()) {
                const JobStage now = e.get_stage();
                if (now != at) close(now);
                auto& s = spans[at];
                s.peakMB = std::max(s.peakMB, rss_mb());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            close(at);
        });
    }
    void stop() {
        done = true;
        sampler.join();
    }
};

struct Floors {
    double md5 = 0, one = 0, two = 0, three = 0;
};

// The PNG encodes (equal images once) and BLAKE3 of the chunks of the records; for level 0 also
// the merge's read, hash and write of each chunk. Seconds on all threads, added to `encodeHash`
// and `merge`.
void tile_floors(const std::string& dir, const std::string& id, const std::vector<ZelMetadatumPtr>& records,
                 double& encodeHash, double* merge) {
    std::set<Digest32> masksSeen;
    const fs::path copy = fs::path(dir) / "floor_copy.bin";
    std::ofstream out;
    if (merge != nullptr) out.open(copy, std::ios::binary);
    constexpr std::size_t kBatch = 32;
    for (std::size_t first = 0; first < records.size(); first += kBatch) {
        const std::size_t n = std::min(kBatch, records.size() - first);
        std::vector<std::vector<std::uint8_t>> chunks(n);
        std::vector<DecodedTileChunk> decoded(n);
        std::vector<char> samePeak(n), newMask(n);
        const auto read = [&](std::size_t k) {
            const auto& r = records[first + k];
            chunks[k] = read_chunk(zds_path(dir, id, r->file, false), r->startBytes, r->sizeBytes, r->hash.data());
        };
        if (merge != nullptr) {
            const auto m0 = Clock::now();
            for (std::size_t k = 0; k < n; ++k) {
                read(k);
                out.write(reinterpret_cast<const char*>(chunks[k].data()),
                          static_cast<std::streamsize>(chunks[k].size()));
            }
            out.flush();
            *merge += seconds_since(m0);
        } else {
            for (std::size_t k = 0; k < n; ++k) read(k);
        }
        run_side_by_side(n, [&](std::size_t k) { decoded[k] = decode_tile_chunk(chunks[k].data(), chunks[k].size()); });
        for (std::size_t k = 0; k < n; ++k) {
            const cv::Mat& m = decoded[k].mask;
            Digest32 d;
            blake3_hash(m.data, m.total(), d);
            newMask[k] = masksSeen.insert(d).second ? 1 : 0;
            samePeak[k] = cv::countNonZero(decoded[k].mean != decoded[k].peak) == 0 ? 1 : 0;
        }
        const auto t0 = Clock::now();
        run_side_by_side(n, [&](std::size_t k) {
            benchmark::DoNotOptimize(encode_png(decoded[k].mean).data());
            if (!samePeak[k]) benchmark::DoNotOptimize(encode_png(decoded[k].peak).data());
            if (newMask[k]) benchmark::DoNotOptimize(encode_png(decoded[k].mask).data());
            Digest32 digest;
            blake3_hash(chunks[k].data(), chunks[k].size(), digest);
            benchmark::DoNotOptimize(digest.data());
        });
        encodeHash += seconds_since(t0);
    }
    if (merge != nullptr) {
        out.close();
        fs::remove(copy);
    }
}

void BM_Job(benchmark::State& state) {
    const std::int64_t mib = state.range(0);
    const fs::path root = fs::current_path() / "zelvane_bench_job";
    const std::int64_t blockBytes = kChannels * kBlockSamples * 4;
    const std::int64_t blocks = mib * (std::int64_t{1} << 20) / blockBytes;
    if (!test::EngineCloud::get().ok()) {
        state.SkipWithError("the local cloud did not start");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(root);
        const fs::path downloads = root / "data" / "downloads";
        fs::create_directories(downloads);
        test::GuppiFileSpec spec;
        spec.channels = kChannels;
        spec.channel_bw_mhz = kChanMHz;
        spec.samples_per_block = kBlockSamples;
        spec.blocks = blocks;
        const std::string name = "blc00_guppi_59000_00001_BENCH_0001.0000.raw";
        const fs::path raw = downloads / name;
        test::write_guppi_file(raw.string(), spec, [](std::int64_t c, int p, std::int64_t n) {
            std::uint64_t x = static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ull ^
                              static_cast<std::uint64_t>(c * 2 + p) * 0xC2B2AE3D27D4EB4Full;
            x ^= x >> 29;
            return std::complex<float>(static_cast<float>(static_cast<std::int8_t>(x) >> 3),
                                       static_cast<float>(static_cast<std::int8_t>(x >> 8) >> 3));
        });
        test::EngineConfigScope config(root / "share", root / "data");
        auto cfg = Config::get_config_struct();
        cfg->server.engine.memory_limit_method = MemoryLimitMethod::gb_used;
        cfg->server.engine.memory_limit = kBudgetGB;

        ODAFileSet files;
        auto f = std::make_shared<OpenDataArchiveFile>();
        f->index = 0;
        f->downlink_link = std::string("https://archive.invalid/raw/") + name;
        const auto md5t = Clock::now();
        f->md5_sum = md5_file_hex(raw.string());
        Floors floors;
        floors.md5 = seconds_since(md5t);
        f->size_bytes = fs::file_size(raw);
        f->object = "BENCH";
        f->center_frequency = 1500.0;
        f->bandwidth = kChanMHz * static_cast<double>(kChannels);
        f->tbin = 1.0 / (kChanMHz * 1e6);
        f->start_utc = 1000.0;
        f->duration = static_cast<double>(blocks * kBlockSamples) * f->tbin;
        files.insert(f);
        JobParams params;

        auto auth = test::EngineCloud::get().login();
        if (!auth) {
            state.SkipWithError("no sign-in on the local cloud");
            return;
        }
        state.ResumeTiming();
        const double c0 = bench::cpu_seconds();
        const auto t0 = Clock::now();
        JobState end = JobState::IDLE;
        std::map<JobStage, StageWatch::Span> spans;
        {
            Engine e(auth);
            e.collections_table = test::EngineCloud::get().new_table();
            StageWatch watch(e);
            if (e.start(files, params)) {
                while (e.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            watch.stop();
            spans = watch.spans;
            end = e.get_state();
        }
        const double job = seconds_since(t0);
        const double cpu = bench::cpu_seconds() - c0;
        state.PauseTiming();
        if (end != JobState::COMPLETED) {
            state.SkipWithError("the job did not complete");
            return;
        }

        // The floors, on the published collection.
        std::string id;
        const fs::path pub = root / "data" / "public";
        for (const auto& e : fs::directory_iterator(pub)) {
            if (e.path().extension() == ".zdm") id = e.path().stem().string();
        }
        const std::int64_t rows = blocks * kBlockSamples / (kNfft / 2) - 1;
        floors.one += bench::transforms(kNfft, 2 * kChannels * rows, true);
        const auto index = loadZDM(zdm_path(pub.string(), id, false), false, get_logger("Engine", ""), -1, "");
        std::vector<ZelMetadatumPtr> level0, zoom;
        for (const auto& r : *index) (r->tz == 0 && r->fz == 0 ? level0 : zoom).push_back(r);
        tile_floors(pub.string(), id, level0, floors.one, &floors.two);
        tile_floors(pub.string(), id, zoom, floors.three, nullptr);
        state.counters["level0_tiles"] = static_cast<double>(level0.size());
        state.counters["zoom_tiles"] = static_cast<double>(zoom.size());

        const std::pair<const char*, JobStage> names[] = {
            {"download", JobStage::DOWNLOAD}, {"md5", JobStage::VERIFY_MD5}, {"prep", JobStage::PREP},
            {"one", JobStage::ONE},           {"two", JobStage::TWO},        {"three", JobStage::THREE},
            {"finalize", JobStage::FINALIZE}};
        for (const auto& [label, stage] : names) {
            const auto& s = spans[stage];
            const std::string l = label;
            state.counters[l + "_s"] = s.wall;
            state.counters[l + "_cpu_s"] = s.cpu;
            state.counters[l + "_cores"] = s.wall > 0 ? s.cpu / s.wall : 0;
            state.counters[l + "_peak_MB"] = s.peakMB;
        }
        state.counters["md5_floor_s"] = floors.md5;
        state.counters["one_floor_s"] = floors.one;
        state.counters["two_floor_s"] = floors.two;
        state.counters["three_floor_s"] = floors.three;
        state.counters["job_s"] = job;
        state.counters["job_cpu_s"] = cpu;
        state.counters["floors_s"] = floors.md5 + floors.one + floors.two + floors.three;
        state.counters["job_over_floors"] = job / (floors.md5 + floors.one + floors.two + floors.three);
        state.counters["three_over_floor"] = spans[JobStage::THREE].wall / floors.three;
        state.counters["peak_rss_MB"] = bench::peak_rss_mb();
        state.counters["budget_MB"] = kBudgetGB * 1e3;
        state.counters["input_MB"] = static_cast<double>(fs::file_size(raw)) / 1e6;
        fs::remove_all(root);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Job)->ArgNames({"MiB"})->Arg(1024)->Arg(4096)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    add_engine_logger_names();
    init_loggers();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The archive list of a million files: load (verify, make the records, order them) and group
// into objects, against a floor measured in the same run: copying the buffer and making the same
// records from already decoded values (the allocations no reader can avoid). Then one change of
// the next collection (add and remove of a member, with the neighbour rule and the size figures)
// on the largest object.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <random>

#include "archive/archive_list.hpp"
#include "central/zel_central.hpp"
#include "config/config.hpp"
#include "config/logger_registry.hpp"

namespace {

using namespace zelvane;
namespace fs = std::filesystem;

constexpr std::size_t kFiles = 1000000;
constexpr std::size_t kObjects = 2000;
constexpr std::size_t kBigObjectFiles = 20000;  // one object much larger than the others

std::vector<OpenDataArchiveFile> make_files(bool shuffled) {
    std::vector<OpenDataArchiveFile> files;
    files.reserve(kFiles);
    std::mt19937_64 rng(7);
    std::size_t k = 0;
    auto add = [&](const std::string& object, std::size_t band, std::size_t step) {
        OpenDataArchiveFile f;
        f.object = object;
        f.center_frequency = 1000.0 + 187.5 * static_cast<double>(band);
        f.bandwidth = 187.5;
        f.start_utc = 1.6e9 + 300.0 * static_cast<double>(step);
        f.duration = 300.0;
        f.size_bytes = 4000000000ULL + k;
        f.tbin = 3.4133333e-7;
        f.downlink_link = "http://blpd0.ssl.berkeley.edu/AGBT20A_999_" + std::to_string(k / 64) + "/blc" +
                          std::to_string(band) + "_guppi_59000_" + std::to_string(k) + "_" + object + "_0001.0000.raw";
        char md5[33];
        std::snprintf(md5, sizeof md5, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                      static_cast<unsigned long long>(rng()));
        f.md5_sum = md5;
        f.utc_time = "2020-06-01T12:00:00";
        f.telescope = "GBT";
        f.file_type = "GUPPI RAW";
        f.observer = "Breakthrough Listen";
        f.azimuth = 10.0;
        f.declination = 20.0;
        f.right_ascension = 30.0;
        files.push_back(std::move(f));
        ++k;
    };
    for (std::size_t i = 0; i < kBigObjectFiles; ++i) add("BIG_OBJECT", i % 8, i / 8);
    const std::size_t rest = (kFiles - kBigObjectFiles) / kObjects;
    for (std::size_t o = 0; files.size() < kFiles; ++o) {
        const std::string name = "HIP" + std::to_string(100000 + o % kObjects);
        for (std::size_t i = 0; i < rest && files.size() < kFiles; ++i) add(name, i % 8, i / 8 + o);
    }
    if (shuffled) std::shuffle(files.begin(), files.end(), rng);
    return files;
}

struct Setup {
    fs::path share;
    std::vector<std::uint8_t> ordered, shuffled;
    std::vector<OpenDataArchiveFile> decoded;
    Setup() {
        add_engine_logger_names();
        init_loggers();
        set_log_level(0, spdlog::level::warn);
        share = fs::temp_directory_path() / ("zelvane-bench-" + std::to_string(::getpid()));
        fs::create_directories(share);
        setenv("ZELVANE_SHARE", share.c_str(), 1);
        Config::create_instance();
        auto config = Config::get_config_struct();
        config->server.local_backends = {LocalBackendConfig("bench", (share / "data").string(), true)};
        config->server.local_backends[0].create_directories();
        config->server.current_local_backend = 0;
        decoded = make_files(false);
        ordered = build_archive_list(decoded);
        shuffled = build_archive_list(make_files(true));
    }
    ~Setup() {
        Config::reset_instance();
        std::error_code ec;
        fs::remove_all(share, ec);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// glibc defers part of a free's work (merging freed neighbours) to later allocations; a release
// outside the timing is finished here, so that no run pays for the one before it.
void finish_release() { malloc_trim(0); }

void BM_LoadAndGroup(benchmark::State& state) {
    auto& s = setup();
    const auto& bytes = state.range(0) ? s.shuffled : s.ordered;
    ZelCentral central(nullptr);
    double verify_s = 0, read_s = 0, group_s = 0;
    using Clock = std::chrono::steady_clock;
    finish_release();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(verify_archive_list(bytes.data(), bytes.size()));
        const auto t1 = Clock::now();
        auto set = read_archive_list(bytes.data(), bytes.size());  // verifies again, as the query does
        const auto t2 = Clock::now();
        central.populate_oda_objects(std::move(set));  // handed over, as the query does
        const auto t3 = Clock::now();
        verify_s += std::chrono::duration<double>(t1 - t0).count();
        read_s += std::chrono::duration<double>(t2 - t1).count();
        group_s += std::chrono::duration<double>(t3 - t2).count();
        state.PauseTiming();
        central.populate_oda_objects(std::make_shared<ODAFileSet>());  // release outside the timing
        finish_release();
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["verify_ms"] = 1e3 * verify_s / n;
    state.counters["read_ms"] = 1e3 * read_s / n;
    state.counters["group_ms"] = 1e3 * group_s / n;
    state.counters["load_group_ms"] = 1e3 * (read_s + group_s) / n;
    state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
    state.counters["files"] = static_cast<double>(kFiles);
}
BENCHMARK(BM_LoadAndGroup)->ArgName("shuffled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: the buffer copied, and the same records made from values already decoded.
void BM_Floor(benchmark::State& state) {
    auto& s = setup();
    finish_release();
    for (auto _ : state) {
        std::vector<std::uint8_t> copy(s.ordered);
        benchmark::DoNotOptimize(copy.data());
        std::vector<ODAFilePtr> records;
        records.reserve(s.decoded.size());
        for (const auto& f : s.decoded) records.push_back(std::make_shared<OpenDataArchiveFile>(f));
        benchmark::DoNotOptimize(records.data());
        state.PauseTiming();
        records.clear();
        finish_release();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NextCollectionUpdate(benchmark::State& state) {
    auto& s = setup();
    ZelCentral central(nullptr);
    central.populate_oda_objects(read_archive_list(s.ordered.data(), s.ordered.size()));
    std::shared_ptr<ODAObject> big;
    for (const auto& o : *central.objects()) {
        if (!big || o->num_files > big->num_files) big = o;
    }
    {
        std::lock_guard lock(central.selected_object_mutex);
        central.selected_object = big;
    }
    std::vector<ODAFilePtr> files(big->files->begin(), big->files->end());
    const std::size_t members = static_cast<std::size_t>(state.range(0));
    for (std::size_t i = 0; i + 1 < members; ++i) central.add_to_next_collection(files[files.size() / 2 + i]);
    const auto extra = files[files.size() / 2 + members];
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        central.add_to_next_collection(extra);
        central.remove_from_next_collection(extra);
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["object_files"] = static_cast<double>(big->num_files);
    // Each iteration is two changes of the collection.
    state.counters["per_update_us"] = 1e6 * total / (2.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_NextCollectionUpdate)->ArgName("members")->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

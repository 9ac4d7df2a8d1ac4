// The download stage against the curl command, same files, same local server, same run.
//
// Several raw files of 256 MiB are served from disk (sendfile) by the tests' HTTP server on
// 127.0.0.1; each iteration fetches them once with `curl` (one process, the files one after the
// other, no digest) and once with the download stage (one transfer at a time, MD5 computed while the
// bytes arrive, verdicts at the end). Reported: both rates in MB/s and their ratio (goal >= 0.8).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "cloud/function_client.hpp"
#include "cloud/storage_client.hpp"
#include "config/logger_registry.hpp"
#include "data/hashing.hpp"
#include "engine/downloader.hpp"
#include "support/http_test_server.hpp"

namespace {

using namespace zelvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 2^28 bytes, a whole number of the 1 MiB blocks written below: 256 blocks per file. The fill loop
// relies on this, because it writes only whole blocks while this constant is also the size
// declared for each download.
constexpr std::uint64_t kFileBytes = std::uint64_t{256} << 20;

// Owns the test files and the server that hands them out. The server's handler keeps a pointer to
// this object, so it must stay at one address while the server exists.
struct Served {
    fs::path root = fs::temp_directory_path() / fmt::format("zelvane_bench_download_{}", ::getpid());
    std::vector<DownloadSource> files;
    std::unique_ptr<test::HttpTestServer> server;

    explicit Served(int count) {
        fs::remove_all(root);
        fs::create_directories(root / "served");
        // Created before the files, since their links are built from the server's address.
        server = std::make_unique<test::HttpTestServer>([this](const test::HttpRequest& r, test::HttpConnection& c) {
            // The storage and function clients share this server as their endpoint, so their
            // requests are told apart by path before the rest is treated as files.
            if (r.path() == "/zelvane-downloads/ALLOW_VOV_DOWNLOADS") return void(c.send_reply(200, "PROCEED\n"));
            if (r.path().find("/functions/") != std::string::npos)
                return void(c.send_reply(200, R"({"status": "success"})"));
            // Only the last path component counts: /files/blc00_guppi_bench.raw is read from
            // served/blc00_guppi_bench.raw.
            test::serve_file(r, c, (root / "served").string() + r.path().substr(r.path().rfind('/')));
        });
        std::vector<char> block(1 << 20);
        // A fixed seed gives the same bytes in every run. It must not be zero, because the shifts
        // and xors below would then yield zeros forever. The state carries over from file to file,
        // so the contents differ.
        std::uint64_t x = 0x9e3779b97f4a7c15ull;
        for (int i = 0; i < count; ++i) {
            const std::string name = fmt::format("blc{:02d}_guppi_bench.raw", i);
            std::ofstream out(root / "served" / name, std::ios::binary);
            Md5Stream md5;
            md5.open();
            for (std::uint64_t done = 0; done < kFileBytes; done += block.size()) {
                for (std::size_t k = 0; k < block.size(); k += 8) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    std::memcpy(block.data() + k, &x, 8);
                }
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
                md5.update(block.data(), block.size());
            }
            Digest16 d{};
            md5.digestSoFar(d);
            files.push_back(DownloadSource{server->url("/files/" + name), kFileBytes, digest16_to_hex(d)});
        }
    }
    ~Served() {
        // The server goes first, as its handler reads from the directory removed next.
        server.reset();
        fs::remove_all(root);
    }
    double total_bytes() const { return static_cast<double>(kFileBytes) * static_cast<double>(files.size()); }
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_DownloadAgainstCurl(benchmark::State& state) {
    Served served(static_cast<int>(state.range(0)));
    cloud::ClientConfiguration cfg;
    cfg.endpoint_override = served.server->url("");
    auto creds = std::make_shared<cloud::StaticCredentialsProvider>(
        cloud::Credentials{"testing", "testing", "", false, {}});
    auto storage = std::make_shared<const cloud::StorageClient>(cfg, creds);
    auto function = std::make_shared<const cloud::FunctionClient>(cfg, creds);
    double curl_s = 0, stage_s = 0;
    bool all_ok = true;
    for (auto _ : state) {
        // Both targets start empty in each iteration, so neither side finds files from the one
        // before.
        const fs::path by_curl = served.root / "curl", by_stage = served.root / "stage";
        fs::remove_all(by_curl);
        fs::remove_all(by_stage);
        fs::create_directories(by_curl);
        fs::create_directories(by_stage);
        // With -f an HTTP error reply counts as a failed transfer instead of being saved as the
        // file.
        std::string cmd = "curl -s -f";
        for (const auto& f : served.files)
            cmd += fmt::format(" -o {}/{} {}", by_curl.string(), f.link.substr(f.link.rfind('/') + 1), f.link);
        auto t0 = Clock::now();
        if (std::system(cmd.c_str()) != 0) all_ok = false;
        curl_s += seconds_since(t0);

        // Manager, settings and downloader are built anew for each iteration, before the clock is
        // restarted.
        DownloadManager manager;
        DownloadSettings settings;
        settings.download_bucket = "zelvane-downloads";
        settings.run_uuid = "bench";
        DownloadHooks hooks;
        // The hooks hold references to the two clients, which are declared outside the loop and so
        // outlive each downloader.
        hooks.storage_client = [&] { return storage; };
        hooks.function_client = [&] { return function; };
        Downloader d(manager, by_stage, settings, hooks, spdlog::get("Engine"));
        t0 = Clock::now();
        const auto result = d.download_stage(served.files, 1);
        const double s = seconds_since(t0);
        stage_s += s;
        // Only the stage's time becomes the benchmark's own time; curl's appears in the counters
        // alone.
        state.SetIterationTime(s);
        if (result != DownloadFileState::SUCCESS) all_ok = false;
        fs::remove_all(by_curl);
        fs::remove_all(by_stage);
    }
    // One failure in any iteration marks the whole run as an error.
    if (!all_ok) state.SkipWithError("a download failed");
    const double n = static_cast<double>(state.iterations());
    state.counters["curl_MBps"] = served.total_bytes() * n / curl_s / 1e6;
    state.counters["stage_MBps"] = served.total_bytes() * n / stage_s / 1e6;
    // Both sides move the same bytes, so the rates' ratio reduces to inverse times: curl 2.0 s
    // against stage 2.5 s gives 0.8.
    state.counters["ratio_to_curl"] = curl_s / stage_s;
    state.SetBytesProcessed(static_cast<std::int64_t>(served.total_bytes() * n));
}
// Four files make 1 GiB per side and iteration.
BENCHMARK(BM_DownloadAgainstCurl)->Arg(4)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Loggers come before the benchmarks, which look one up by name, and are dropped only after
    // the last has finished.
    add_engine_logger_names();
    init_loggers();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    drop_all_loggers();
    return 0;
}

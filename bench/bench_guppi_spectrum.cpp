// Reading, decoding and spectra of a synthetic 8-bit recording against the transform time alone.
//
// The file: 64 channels, 2 polarisations, 8 blocks of 32768 samples per channel (64 MiB). Spectra
// with nfft 2^16. The benchmark reports the raw input rate and, on the same data in the same run,
// the time of the transform calls alone; "ratio" is whole / transforms (goal: at most 1.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "config/logger_registry.hpp"
#include "level_0/dft/dft_plan_cache.hpp"
#include "level_0/guppi_reader.hpp"
#include "level_0/guppi_to_spectrum.hpp"
#include "support/guppi_writer.hpp"

namespace {

using namespace zelvane;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kChannels = 64;
constexpr std::int64_t kNfft = std::int64_t{1} << 16;

const std::string& bench_file() {
    static const std::string path = [] {
        const auto p = std::filesystem::temp_directory_path() / "zelvane_bench_guppi.raw";
        test::GuppiFileSpec spec;
        spec.channels = kChannels;
        spec.samples_per_block = 32768;
        spec.blocks = 8;
        // A cheap deterministic hash: noise-like bytes without a random engine per sample.
        test::write_guppi_file(p.string(), spec, [](std::int64_t c, int p, std::int64_t n) {
            std::uint64_t x = static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ull ^
                              static_cast<std::uint64_t>(c * 2 + p) * 0xC2B2AE3D27D4EB4Full;
            x ^= x >> 29;
            return std::complex<float>(static_cast<float>(static_cast<std::int8_t>(x) >> 3),
                                       static_cast<float>(static_cast<std::int8_t>(x >> 8) >> 3));
        });
        return p.string();
    }();
    return path;
}

// One pass over the file as stage ONE makes it; returns the number of rows.
std::int64_t read_and_transform(const std::string& path, GuppiToSpectrum& g2s) {
    GuppiReader reader(path, false, false);
    auto block = reader.get_block_ptr();
    std::int64_t rows = 0;
    g2s.reset();
    while (reader.advance_block(true, 0, 0)) {
        g2s.splitPolarizations(block);
        const auto samples = static_cast<std::int64_t>(block->shape[1]);
        std::int64_t index = 0;
        while (index + g2s.fftSampNeeded <= samples) {
            bool complete = false;
            g2s.computeSpectra(index, complete);
            ++rows;
        }
        if (index < samples) g2s.addSamples(index, samples - index);
    }
    benchmark::DoNotOptimize(g2s.specRows.data);
    return rows;
}

void BM_ReadDecodeSpectra(benchmark::State& state) {
    const std::string& path = bench_file();
    const double bytes = static_cast<double>(std::filesystem::file_size(path));
    GuppiToSpectrum g2s(kNfft, kNfft / 2, kChannels, 10, true, 1.0, 0.0, 1.0, get_logger("GupRead", ""));
    // The transforms alone, on matrices of the same shape and data.
    cv::Mat frames(static_cast<int>(kChannels), static_cast<int>(kNfft), CV_32FC2);
    cv::randu(frames, -16.0f, 16.0f);
    cv::Mat out(frames.size(), CV_32FC2);
    DftPlanCache cache;
    const DftPlanKey key{static_cast<int>(kNfft),
                         static_cast<int>(kChannels),
                         CV_32F,
                         2,
                         2,
                         cv::DFT_COMPLEX_INPUT | cv::DFT_COMPLEX_OUTPUT | cv::DFT_ROWS,
                         0};

    double whole_s = 0;
    double dft_s = 0;
    std::int64_t rows = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        rows = read_and_transform(path, g2s);
        const auto t1 = Clock::now();
        for (std::int64_t r = 0; r < 2 * rows; ++r) applyPlan(*cache.getPlan(key), frames, &out);
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(out.data);
        whole_s += std::chrono::duration<double>(t1 - t0).count();
        dft_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["input_MB_per_s"] = bytes * n / whole_s / 1e6;
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["whole_s"] = whole_s / n;
    state.counters["dft_s"] = dft_s / n;
    state.counters["ratio"] = whole_s / dft_s;
}
BENCHMARK(BM_ReadDecodeSpectra)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Decode8Bit(benchmark::State& state) {
    std::vector<std::uint8_t> raw(1 << 24);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 37);
    std::vector<std::complex<float>> out(raw.size() / 2);
    for (auto _ : state) {
        GuppiReader::decode_8bit(raw.data(), raw.size(), false, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_Decode8Bit)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    add_engine_logger_names();
    init_loggers();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(bench_file());
    return 0;
}

// Level-0 tiles through the plane and the writer against the PNG encodes of the same tiles.
//
// Batches of 10 rows x 16384 bins, four 1024 x 1024 tiles across (4 bins a pixel) and 2048 rows a
// tile (two rows a pixel): about 205 batches fill a time index. Each iteration fills one time
// index, saves its four tiles and recycles them. The floor is the PNG encodes of the same tiles,
// measured in the same run on one thread and on all threads (the tiles side by side, as the
// writer has them); "ratio" is (plane + writer) / the all-threads floor, "ratio_1t" against the
// one-thread floor. "cores_used" is the path's CPU seconds over its wall time; "draw_ms_per_tile"
// is the plane's share.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "bench_support.hpp"
#include "config/logger_registry.hpp"
#include "level_0/plane.hpp"
#include "tile_store/side_by_side.hpp"
#include "level_0/tile0_writer.hpp"
#include "tile_store/tile_chunk.hpp"

namespace {

using namespace zelvane;
using Clock = std::chrono::steady_clock;

void BM_PlaneAndWriter(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "zelvane_bench_plane";
    std::filesystem::remove_all(dir);
    const std::string base = "0123456789abcdef0123456789abcdef";
    const int cols = 16384;
    const int rows = 10;
    const double binHz = 1.0;
    const double rowPeriod = 1.0 / 2048;
    auto writer = std::make_shared<Tile0Writer>(dir.string(), 0, base, -1.0, 2.0);
    Plane plane(writer, PrecTime(1.0), 1024, 1024, 4096.0);
    cv::Mat power(rows, cols, CV_32F);
    cv::randn(power, 40.0, 6.0);
    const cv::Mat mask(rows, cols, CV_8U, cv::Scalar(255));
    Tile0Writer quantiser((dir / "q").string(), 0, base, -1.0, 2.0);

    double whole_s = 0;
    double cpu_s = 0;
    double png_s = 0;
    double png_all_s = 0;
    double draw_s = 0;
    std::int64_t tiles = 0;
    std::int64_t ti = 0;
    for (auto _ : state) {
        const double c0 = bench::cpu_seconds();
        const auto t0 = Clock::now();
        plane.setTimeIndex(ti);
        std::int64_t row = 0;
        for (;;) {
            const PrecTime start = PrecTime(ti, 0.0) + static_cast<double>(row) * rowPeriod;
            const int code = plane.addRows(power, mask, rows, start, rowPeriod, 0.0, cols * binHz, 0);
            if (code != placement::drawn) break;  // reaches into the next time index
            row += rows;
        }
        const auto tDrawn = Clock::now();
        plane.saveTiles();
        const auto t1 = Clock::now();
        cpu_s += bench::cpu_seconds() - c0;
        draw_s += std::chrono::duration<double>(tDrawn - t0).count();
        // The PNG encodes of the same tiles alone, on one thread and then side by side.
        std::vector<cv::Mat> images;
        std::vector<cv::Mat> masks;
        for (const auto& [fi, tile] : plane.tiles()) {
            float scale, offset;
            double lo, hi;
            quantiser.quantize(tile->data, tile->mask, scale, offset, lo, hi);
            images.push_back(quantiser.quantizedImage().clone());
            masks.push_back(tile->mask);
        }
        const auto q0 = Clock::now();
        for (std::size_t k = 0; k < images.size(); ++k) {
            benchmark::DoNotOptimize(encode_png(images[k]).data());
            benchmark::DoNotOptimize(encode_png(masks[k]).data());
        }
        const auto q1 = Clock::now();
        run_side_by_side(images.size(), [&](std::size_t k) {
            benchmark::DoNotOptimize(encode_png(images[k]).data());
            benchmark::DoNotOptimize(encode_png(masks[k]).data());
        });
        png_s += std::chrono::duration<double>(q1 - q0).count();
        png_all_s += std::chrono::duration<double>(Clock::now() - q1).count();
        tiles += static_cast<std::int64_t>(images.size());
        plane.recycleTiles();
        whole_s += std::chrono::duration<double>(t1 - t0).count();
        ++ti;
    }
    state.counters["tiles_per_s"] = static_cast<double>(tiles) / whole_s;
    state.counters["ms_per_tile"] = 1e3 * whole_s / static_cast<double>(tiles);
    state.counters["cpu_s"] = cpu_s;
    state.counters["cores_used"] = cpu_s / whole_s;
    state.counters["floor_1t_ms_per_tile"] = 1e3 * png_s / static_cast<double>(tiles);
    state.counters["floor_all_ms_per_tile"] = 1e3 * png_all_s / static_cast<double>(tiles);
    state.counters["ratio"] = whole_s / png_all_s;
    state.counters["ratio_1t"] = whole_s / png_s;
    state.counters["draw_ms_per_tile"] = 1e3 * draw_s / static_cast<double>(tiles);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlaneAndWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    add_engine_logger_names();
    init_loggers();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

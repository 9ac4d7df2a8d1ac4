// Stage THREE against a floor measured in the same run.
//
// One synthetic spectrogram of 16384 x 16384 8-bit pixels (background noise, steady tones and a
// drifting one) is laid out as a merged level-0 collection, either as 64 x 64 tiles of 256 x 256
// or as 16 x 16 tiles of 1024 x 1024, and the zoom pyramid is built over it within a memory
// budget. Reported: output tiles/s, output pixels/s, peak resident memory of the run against the
// budget, and for the same pixels `vips dzsave` (PNG tiles of the same size) as the floor:
// its output pixels/s and peak memory, and our speed relative to it per output pixel.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "config/logger_registry.hpp"
#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/stage_progress.hpp"
#include "data/encryption.hpp"
#include "data/zdc_metadata.hpp"
#include "data/zel_metadatum.hpp"
#include "tile_store/side_by_side.hpp"
#include "tile_store/tile_chunk.hpp"
#include "level_n/tiler_n.hpp"
#include "tile_chunk_generated.h"

extern char** environ;

namespace {

using namespace zelvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSide = 16384;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The one spectrogram, made once.
const cv::Mat& spectrogram() {
    static const cv::Mat image = [] {
        cv::Mat m(kSide, kSide, CV_8U);
        cv::RNG rng(7);
        cv::Mat noise(kSide, kSide, CV_32F);
        rng.fill(noise, cv::RNG::NORMAL, 70.0, 14.0);
        noise.convertTo(m, CV_8U);
        for (int c : {1000, 5003, 9000, 12345}) m.col(c).setTo(230);
        for (int r = 0; r < kSide; ++r) m.at<std::uint8_t>(r, (r / 3 + 2000) % kSide) = 250;
        return m;
    }();
    return image;
}

std::shared_ptr<ZDCMetadata> make_record(int tile) {
    const IQFileList files = {{"blc00_guppi_bench.raw", md5_string_hex("bench")}};
    auto r = std::make_shared<ZDCMetadata>(files, false, false, false, 0, 1e6, 1.0, 1024, 512, TileSize{tile, tile});
    r->description = "bench";
    generate_key_iv(r->encryption_key, r->encryption_iv);
    return r;
}

// A merged level-0 grid: `rows` x `cols` tiles of `tile` x `tile` pixels, tile (ti, fi) by `pixels`,
// each covered in its first `covered` rows (the rows a recording shorter than a tile fills).
// Chunks are encoded side by side and written a wave at a time, so a long grid is never held whole.
template <typename Pixels>
void write_level0(const std::string& dir, const std::shared_ptr<ZDCMetadata>& record, int tile, int rows, int cols,
                  Pixels&& pixels, int covered = -1) {
    const float scale = 255.0f / 40.0f;
    const float offset = -10.0f * scale;
    if (covered < 0) covered = tile;
    cv::Mat mask(tile, tile, CV_8U, cv::Scalar(0));
    mask.rowRange(0, covered).setTo(255);
    const auto maskPng = encode_png(mask);
    std::ofstream data(zds_path_create_dirs(dir, record->basename, 0, false), std::ios::binary);
    std::ofstream index(zdm_path(dir, record->basename, false), std::ios::binary);
    std::uint64_t pos = 0;
    const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    side_by_side_in_order<std::vector<std::uint8_t>>(
        count, 64,
        [&](std::size_t k) {
            const int ti = static_cast<int>(k / static_cast<std::size_t>(cols));
            const int fi = static_cast<int>(k % static_cast<std::size_t>(cols));
            cv::Mat image = pixels(ti, fi);
            image.rowRange(covered, tile).setTo(0);
            const auto png = encode_png(image);
            TileChunkFields f;
            f.ti = ti;
            f.fi = fi;
            f.scale = scale;
            f.offset = offset;
            f.mean = &png;
            f.peak = &png;
            f.mask = &maskPng;
            return build_tile_chunk(f);
        },
        [&](std::size_t k, const std::vector<std::uint8_t>& chunk) {
            data.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
            Digest32 h;
            blake3_hash(chunk.data(), chunk.size(), h);
            const ZelMetadatum m(static_cast<std::int64_t>(k / static_cast<std::size_t>(cols)),
                                 static_cast<std::int64_t>(k % static_cast<std::size_t>(cols)), 0, 0, pos, chunk.size(),
                                 0, h.data());
            std::uint8_t bytes[metadatum_record_size];
            m.toRecord().to_bytes(bytes);
            index.write(reinterpret_cast<const char*>(bytes), sizeof(bytes));
            pos += chunk.size();
        });
    if (!data || !index) throw std::runtime_error("bench: cannot write the level-0 collection");
}

// A tile of the job's shape: one spectrum block in time, a channel's noise with a few tones and a
// drift, different in every tile.
cv::Mat band_tile(int tile, int fi) {
    cv::Mat noise(tile, tile, CV_32F), m;
    cv::RNG rng(static_cast<std::uint64_t>(fi) + 11);
    rng.fill(noise, cv::RNG::NORMAL, 70.0, 14.0);
    noise.convertTo(m, CV_8U);
    if (fi % 7 == 3) m.col((fi * 37) % tile).setTo(230);
    for (int r = 0; r < tile; ++r) m.at<std::uint8_t>(r, (r / 3 + fi) % tile) = 250;
    return m;
}

// Peak resident memory of this process since the last reset, in bytes. Freed memory is handed back
// first, so that a later run cannot hide in pages an earlier one left resident.
void reset_peak_rss() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_rss_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
    }
    return 0;
}

// CPU seconds of all the threads of this process so far.
double cpu_seconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// Runs a program (no shell) and returns its wall time; its peak resident memory goes to rss.
double run_program(const std::vector<std::string>& args, double& rss) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("bench: cannot start " + args[0]);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("bench: " + args[0] + " failed");
    }
    rss = static_cast<double>(usage.ru_maxrss) * 1024.0;
    return seconds(t0, Clock::now());
}

// Output pixels of a deep-zoom pyramid of a side x side image down to one pixel.
double dz_pixels(double side) {
    double sum = 0;
    for (double w = side;; w = std::ceil(w / 2)) {
        sum += w * w;
        if (w <= 1) break;
    }
    return sum;
}

// The PNG images of a stored chunk, as the chunk holds them.
struct ChunkImages {
    const flatbuffers::Vector<std::uint8_t>* png[3] = {nullptr, nullptr, nullptr};  // mean, peak, mask
};
ChunkImages chunk_images(const std::vector<std::uint8_t>& bytes) {
    const auto* t = flatbuffers::GetRoot<fb::chunk::TileChunk>(bytes.data());
    return {{t->mean(), t->peak(), t->mask()}};
}
cv::Mat decode_png(const flatbuffers::Vector<std::uint8_t>* v) {
    const cv::Mat raw(1, static_cast<int>(v->size()), CV_8U, const_cast<std::uint8_t*>(v->data()));
    return cv::imdecode(raw, cv::IMREAD_GRAYSCALE);
}
std::string png_key(const flatbuffers::Vector<std::uint8_t>* v) {
    return std::string(reinterpret_cast<const char*>(v->data()), v->size());
}

// The least stage THREE can do for the collection it wrote, on all cores: decode the level-0 images
// it reads (each distinct PNG once: the peak of a level-0 chunk is the mean's bytes, and the masks
// are one image) and encode the images of every tile it wrote (the mask once for every distinct
// mask). Chunks are read outside the timing, a wave at a time.
struct Floor {
    double decode = 0, encode = 0;
    std::uint64_t decodes = 0, encodes = 0;
};
Floor measure_floor(const std::string& dir, const std::shared_ptr<ZDCMetadata>& record) {
    std::ifstream in(zdm_path(dir, record->basename, false), std::ios::binary);
    const std::vector<std::uint8_t> index{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<ZelMetadatumRecord> level0, higher;
    for (std::size_t at = 0; at + metadatum_record_size <= index.size(); at += metadatum_record_size) {
        const auto r = ZelMetadatumRecord::from_bytes(index.data() + at);
        (r.tz == 0 && r.fz == 0 ? level0 : higher).push_back(r);
    }
    Floor f;
    std::set<std::string> masksDecoded, masksEncoded;
    constexpr std::size_t wave = 64;
    auto read_wave = [&](const std::vector<ZelMetadatumRecord>& all, std::size_t from, std::size_t count) {
        std::vector<std::vector<std::uint8_t>> chunks(count);
        run_side_by_side(count, [&](std::size_t k) {
            const auto& r = all[from + k];
            chunks[k] = read_chunk(zds_path(dir, record->basename, r.file, false), r.startBytes, r.sizeBytes, r.hash);
        });
        return chunks;
    };
    for (std::size_t from = 0; from < level0.size(); from += wave) {
        const auto chunks = read_wave(level0, from, std::min(wave, level0.size() - from));
        std::vector<const flatbuffers::Vector<std::uint8_t>*> todo;
        for (const auto& c : chunks) {
            const auto images = chunk_images(c);
            todo.push_back(images.png[0]);
            if (png_key(images.png[1]) != png_key(images.png[0])) todo.push_back(images.png[1]);
            if (masksDecoded.insert(png_key(images.png[2])).second) todo.push_back(images.png[2]);
        }
        const auto t0 = Clock::now();
        run_side_by_side(todo.size(), [&](std::size_t k) { decode_png(todo[k]); });
        f.decode += seconds(t0, Clock::now());
        f.decodes += todo.size();
    }
    for (std::size_t from = 0; from < higher.size(); from += wave) {
        const auto chunks = read_wave(higher, from, std::min(wave, higher.size() - from));
        std::vector<const flatbuffers::Vector<std::uint8_t>*> todo;
        for (const auto& c : chunks) {
            const auto images = chunk_images(c);
            todo.push_back(images.png[0]);
            todo.push_back(images.png[1]);
            if (masksEncoded.insert(png_key(images.png[2])).second) todo.push_back(images.png[2]);
        }
        std::vector<cv::Mat> pixels(todo.size());
        run_side_by_side(todo.size(), [&](std::size_t k) { pixels[k] = decode_png(todo[k]); });
        const auto t0 = Clock::now();
        run_side_by_side(pixels.size(), [&](std::size_t k) { encode_png(pixels[k]); });
        f.encode += seconds(t0, Clock::now());
        f.encodes += pixels.size();
    }
    return f;
}

void BM_Pyramid(benchmark::State& state) {
    const int tile = static_cast<int>(state.range(0));
    const float budgetGB = static_cast<float>(state.range(1)) / 1000.0f;
    const fs::path root = fs::temp_directory_path() / "zelvane_bench_pyramid";
    fs::remove_all(root);
    fs::create_directories(root / "prep");
    const auto record = make_record(tile);
    const int n = kSide / tile;
    write_level0((root / "prep").string(), record, tile, n, n,
                 [&](int ti, int fi) { return spectrogram()(cv::Rect(fi * tile, ti * tile, tile, tile)).clone(); });
    const fs::path pgm = root / "spectrogram.pgm";
    {
        std::ofstream out(pgm, std::ios::binary);
        out << "P5\n" << kSide << " " << kSide << "\n255\n";
        out.write(reinterpret_cast<const char*>(spectrogram().data),
                  static_cast<std::streamsize>(spectrogram().total()));
    }

    double ours = 0, oursRss = 0, vips = 0, vipsRss = 0;
    std::uint64_t tiles = 0;
    for (auto _ : state) {
        // Each run starts from the level-0 tiles: without a checkpoint the stage cuts back to them.
        fs::remove(chk_path((root / "prep").string(), record->basename));
        fs::remove(zdc_path((root / "prep").string(), record->basename));
        reset_peak_rss();
        const double base = peak_rss_bytes();
        const auto t0 = Clock::now();
        {
            TilerN tiler(record, (root / "prep").string(), budgetGB);
            StageProgress progress;
            tiler.process(progress);
            tiles = tiler.getTilesWritten();
        }
        ours += seconds(t0, Clock::now());
        oursRss = std::max(oursRss, peak_rss_bytes() - base);

        fs::remove_all(root / "dz");
        double rss = 0;
        vips += run_program({"vips", "dzsave", pgm.string(), (root / "dz").string(), "--tile-size",
                             std::to_string(tile), "--overlap", "0", "--suffix", ".png", "--depth", "onepixel"},
                            rss);
        vipsRss = std::max(vipsRss, rss);
    }
    const double runs = static_cast<double>(state.iterations());
    const double ourPixels = static_cast<double>(tiles) * tile * tile;
    const double vipsPixels = dz_pixels(kSide);
    state.counters["tiles_per_s"] = static_cast<double>(tiles) * runs / ours;
    state.counters["out_Mpix_per_s"] = ourPixels * runs / ours / 1e6;
    state.counters["dzsave_Mpix_per_s"] = vipsPixels * runs / vips / 1e6;
    state.counters["speed_vs_dzsave"] = (ourPixels / ours) / (vipsPixels / vips);
    state.counters["peak_rss_GB"] = oursRss / 1e9;
    state.counters["budget_GB"] = budgetGB;
    state.counters["dzsave_rss_GB"] = vipsRss / 1e9;
    const Floor floor = measure_floor((root / "prep").string(), record);
    state.counters["floor_s"] = floor.decode + floor.encode;
    state.counters["x_floor"] = ours / runs / (floor.decode + floor.encode);
    fs::remove_all(root);
}

BENCHMARK(BM_Pyramid)
    ->ArgNames({"tile", "budget_MB"})
    ->Args({256, 1000})
    ->Args({256, 250})
    ->Args({1024, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The job's shape: at FFT 2^19 with 1024 x 1024 tiles one tile spans the whole file in time and
// the band is `cols` tiles wide (32768 at the job's settings), so every tile above level 0 is a
// frequency level; `rows` of each tile are covered (8 for 1 GiB of 64-channel raw, 32 for 4 GiB). Reported against the
// floor above, measured on the files of the same run.
void BM_PyramidBand(benchmark::State& state) {
    const int tile = static_cast<int>(state.range(0));
    const int cols = static_cast<int>(state.range(1));
    const float budgetGB = static_cast<float>(state.range(2)) / 1000.0f;
    const fs::path root = fs::temp_directory_path() / "zelvane_bench_pyramid_band";
    const std::string prep = (root / "prep").string();
    fs::remove_all(root);
    fs::create_directories(prep);
    const auto record = make_record(tile);
    const int covered = static_cast<int>(state.range(3));
    write_level0(
        prep, record, tile, 1, cols, [&](int, int fi) { return band_tile(tile, fi); }, covered);

    double ours = 0, oursRss = 0, oursCpu = 0;
    std::uint64_t tiles = 0;
    for (auto _ : state) {
        fs::remove(chk_path(prep, record->basename));
        fs::remove(zdc_path(prep, record->basename));
        reset_peak_rss();
        const double base = peak_rss_bytes();
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        {
            TilerN tiler(record, prep, budgetGB);
            StageProgress progress;
            tiler.process(progress);
            tiles = tiler.getTilesWritten();
        }
        ours += seconds(t0, Clock::now());
        oursCpu += cpu_seconds() - cpu0;
        oursRss = std::max(oursRss, peak_rss_bytes() - base);
    }
    const Floor floor = measure_floor(prep, record);
    {
        // What was written, for comparing builds: the index holds every chunk's hash.
        std::ifstream in(zdm_path(prep, record->basename, false), std::ios::binary);
        const std::vector<std::uint8_t> index{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        state.SetLabel("index blake3 " + blake3_hex(index.data(), index.size()).substr(0, 16));
    }
    const double runs = static_cast<double>(state.iterations());
    const double floorSeconds = floor.decode + floor.encode;
    state.counters["tiles_per_s"] = static_cast<double>(tiles) * runs / ours;
    state.counters["stage_s"] = ours / runs;
    state.counters["floor_s"] = floorSeconds;
    state.counters["floor_decode_s"] = floor.decode;
    state.counters["floor_encode_s"] = floor.encode;
    state.counters["floor_pngs"] = static_cast<double>(floor.decodes + floor.encodes);
    state.counters["x_floor"] = ours / runs / floorSeconds;
    state.counters["threads"] = cv::getNumThreads();
    state.counters["cores_used"] = oursCpu / ours;
    state.counters["peak_rss_GB"] = oursRss / 1e9;
    state.counters["budget_GB"] = budgetGB;
    fs::remove_all(root);
}

BENCHMARK(BM_PyramidBand)
    ->ArgNames({"tile", "cols", "budget_MB", "rows"})
    ->Args({1024, 1024, 4000, 1024})
    ->Args({1024, 1024, 4000, 8})
    ->Args({1024, 1024, 4000, 32})
    ->Iterations(1)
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

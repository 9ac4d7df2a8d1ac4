#pragma once
// A small job for engine tests: a share directory with its configuration, one local backend, two
// GUPPI raw files already in its download directory and their archive records. Header-only: the
// suites that use it link the engine.

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "archive/oda_file.hpp"
#include "config/config.hpp"
#include "config/config_struct.hpp"
#include "data/hashing.hpp"
#include "engine/job_model.hpp"
#include "support/guppi_writer.hpp"

namespace zelvane::test {

// 8 channels of 1 MHz; a desired bin of 100 kHz gives nfft 16, so the 2 x 16384 samples make
// 4096 rows: four level-0 tiles in time, one in frequency.
struct EngineJobFiles {
    ODAFileSet files;
    JobParams params;
};

inline GuppiFileSpec engine_job_spec(std::int64_t first_sample) {
    GuppiFileSpec spec;
    spec.channels = 8;
    spec.samples_per_block = 4096;
    spec.blocks = 4;
    spec.center_mhz = 1500.0;
    spec.first_sample = first_sample;
    return spec;
}

// Cheap deterministic noise with a tone in channel 2 (a hash per sample: the files are made in
// a blink even under the sanitizers).
inline SampleSource engine_job_source(std::uint64_t seed) {
    return [seed](std::int64_t c, int p, std::int64_t n) -> std::complex<float> {
        std::uint64_t x = seed * 0x9e3779b97f4a7c15ull ^ (static_cast<std::uint64_t>(c) << 40) ^
                          (static_cast<std::uint64_t>(p) << 56) ^ static_cast<std::uint64_t>(n);
        x += 0x9e3779b97f4a7c15ull;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
        x ^= x >> 31;
        const float re = static_cast<float>(static_cast<std::int32_t>(x & 0xffff) - 32768) / 2048.0f;
        const float im = static_cast<float>(static_cast<std::int32_t>((x >> 16) & 0xffff) - 32768) / 2048.0f;
        const float tone = c == 2 ? 40.0f : 0.0f;
        const double phase = 0.7 * static_cast<double>(n);
        return {re + tone * static_cast<float>(std::cos(phase)), im + tone * static_cast<float>(std::sin(phase))};
    };
}

// Uses (and, the first time, makes) the raw files of the job in `download_dir`.
inline EngineJobFiles make_engine_job(const std::filesystem::path& download_dir, bool enable_iq = false) {
    namespace fs = std::filesystem;
    fs::create_directories(download_dir);
    EngineJobFiles job;
    const char* names[] = {"blc00_guppi_59000_00001_TEST_0001.0000.raw", "blc00_guppi_59000_00001_TEST_0001.0001.raw"};
    for (int i = 0; i < 2; ++i) {
        const auto spec = engine_job_spec(i * 16384);
        const fs::path path = download_dir / names[i];
        if (!fs::exists(path))
            write_guppi_file(path.string(), spec, engine_job_source(7 + static_cast<std::uint64_t>(i)));
        auto f = std::make_shared<OpenDataArchiveFile>();
        f->index = static_cast<std::uint64_t>(i);
        f->downlink_link = std::string("https://archive.invalid/raw/") + names[i];
        f->md5_sum = md5_file_hex(path.string());
        f->size_bytes = fs::file_size(path);
        f->object = "TEST";
        f->center_frequency = spec.center_mhz;
        f->bandwidth = 8.0;
        f->tbin = 1e-6;
        f->start_utc = 1000.0 + i * 0.016384;
        f->duration = 0.016384;
        job.files.insert(f);
    }
    job.params.enable_iq = enable_iq;
    job.params.desired_bin_size = 1e5f;
    return job;
}

// The configuration of a share directory whose default backend lies in `data_dir`.
inline void make_engine_config(const std::filesystem::path& share, const std::filesystem::path& data_dir) {
    std::filesystem::create_directories(share);
    setenv("ZELVANE_SHARE", share.c_str(), 1);
    Config::create_instance();
    auto cfg = Config::get_config_struct();
    cfg->server.local_backends.clear();
    cfg->server.local_backends.emplace_back("default", data_dir.string(), true);
    cfg->server.current_local_backend = 0;
    cfg->server.engine.min_disk_space_GB = 1.0f;
    // A small budget, as on a small machine: the tests run side by side (and under the sanitizers).
    cfg->server.engine.memory_limit_method = MemoryLimitMethod::gb_used;
    cfg->server.engine.memory_limit = 0.3f;
}

}  // namespace zelvane::test

namespace zelvane::test {

// The configuration above for as long as the object lives (declare it before any JobParams).
struct EngineConfigScope {
    EngineConfigScope(const std::filesystem::path& share, const std::filesystem::path& data_dir) {
        make_engine_config(share, data_dir);
    }
    ~EngineConfigScope() {
        Config::reset_instance();
        unsetenv("ZELVANE_SHARE");
    }
    EngineConfigScope(const EngineConfigScope&) = delete;
    EngineConfigScope& operator=(const EngineConfigScope&) = delete;
};

}  // namespace zelvane::test

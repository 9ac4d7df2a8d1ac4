// Writes a small archive for the local stack: synthetic GUPPI raw files and the archive list that
// points at them under a base URL.
//   zelvane_local_archive RAW_DIR LIST_PATH BASE_URL
#include <cstdio>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/archive_list.hpp"
#include "data/hashing.hpp"
#include "support/guppi_writer.hpp"

using namespace zelvane;

namespace {

struct Band {
    std::string object;
    double centre_mhz;
    int files;
    std::int64_t blocks;  // what each file holds; the list always claims kBlocksPerFile
};

std::string iso_utc(double seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The recordings' shape. At the job's default resolution (10 Hz) a 10 kHz channel gives a 1024-point
// FFT, so a level-0 tile is one channel wide and 1024 FFTs of half-overlapping windows (524288
// samples, 52.4 s) long. Four files of 1114112 samples (8.5 tiles) of 8 channels lie on at least
// 9 level-0 tiles in time, enough for two zoom levels; each file is 36 MB.
constexpr std::int64_t kChannels = 8;
constexpr double kChannelMHz = 0.01;
constexpr std::int64_t kSamplesPerBlock = 16384;
constexpr std::int64_t kBlocksPerFile = 68;
constexpr std::int64_t kSamplesPerFile = kSamplesPerBlock * kBlocksPerFile;

// Noise from a cheap hash of the sample's place (the file writer asks for every value), a steady
// tone 1250 Hz above the centre of channel 2, and in channel 5 a signal that drifts from 4 kHz
// below the channel's centre at the scan's start upwards by 18 Hz a second (to 4 kHz above it at
// the end of the fourth file), so that the finished collection shows a vertical line and a
// slanted one.
test::SampleSource archive_source(const test::GuppiFileSpec& spec, std::uint32_t seed) {
    const test::SampleSource tone = test::tone_source(spec, 2, 1250.0, 40.0);
    const double rate = kChannelMHz * 1e6;
    return [tone, seed, rate](std::int64_t channel, int pol, std::int64_t sample) {
        std::uint64_t h = static_cast<std::uint64_t>(sample) * 0x9E3779B97F4A7C15ULL ^
                          (static_cast<std::uint64_t>(channel) << 40) ^ (static_cast<std::uint64_t>(pol) << 56) ^ seed;
        h ^= h >> 31;
        h *= 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 29;
        const float re = static_cast<float>(static_cast<int>(h & 0xFF) - 128) / 12.0f;
        const float im = static_cast<float>(static_cast<int>((h >> 8) & 0xFF) - 128) / 12.0f;
        std::complex<float> z(re, im);
        if (channel == 2) z += tone(channel, pol, sample);
        if (channel == 5) {
            const double t = static_cast<double>(sample) / rate;
            const double phase = 2.0 * std::numbers::pi * (-4000.0 * t + 0.5 * 18.0 * t * t);
            z += std::complex<float>(static_cast<float>(25.0 * std::cos(phase)),
                                     static_cast<float>(25.0 * std::sin(phase)));
        }
        return z;
    };
}

}  // namespace

int main(int argc, char** argv) {
    const bool faulty = argc == 5 && std::string(argv[4]) == "--faulty";
    if (argc != 4 && !faulty) {
        std::fprintf(stderr, "usage: %s RAW_DIR LIST_PATH BASE_URL [--faulty]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path raw_dir = argv[1];
    const std::string list_path = argv[2];
    std::string base_url = argv[3];
    if (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    std::filesystem::create_directories(raw_dir);

    // The second VOYAGER-1 band lies just above the first at the time of its first file. Half a
    // channel off the grid, the first band lies on 9 tiles in frequency, enough for two zoom levels.
    const double band_mhz = static_cast<double>(kChannels) * kChannelMHz;
    // With --faulty (for the tests) one more object whose file is shorter than the list says, as a
    // damaged list would have it: only the downloaded headers show that it is too short.
    std::vector<Band> bands = {{"VOYAGER-1", 8420.005, 4, kBlocksPerFile},
                               {"VOYAGER-1", 8420.005 + band_mhz, 1, kBlocksPerFile},
                               {"TRAPPIST-1", 1500.0, 1, kBlocksPerFile}};
    if (faulty) bands.push_back({"FAULTY-1", 1400.0, 1, 2});
    constexpr double start = 1700000000.0;  // 2023-11-14 22:13:20 UTC
    const double duration = static_cast<double>(kSamplesPerFile) * 1e-6 / kChannelMHz;
    std::vector<OpenDataArchiveFile> records;
    int scan = 0;
    for (const Band& band : bands) {
        for (int i = 0; i < band.files; ++i) {
            test::GuppiFileSpec spec;
            spec.channels = kChannels;
            spec.channel_bw_mhz = kChannelMHz;
            spec.samples_per_block = kSamplesPerBlock;
            spec.blocks = band.blocks;
            spec.center_mhz = band.centre_mhz;
            spec.first_sample = static_cast<std::int64_t>(i) * kSamplesPerFile;
            const std::string name = fmt::format("blc00_guppi_60262_{:05d}_{}_{:04d}.{:04d}.raw", 80000 + scan,
                                                 band.object, scan, i);
            const std::filesystem::path path = raw_dir / name;
            test::write_guppi_file(path.string(), spec,
                                   archive_source(spec, static_cast<std::uint32_t>(records.size() + 1)));
            OpenDataArchiveFile f;
            f.index = records.size();
            f.object = band.object;
            f.center_frequency = band.centre_mhz;
            f.bandwidth = band_mhz;
            f.tbin = 1e-6 / kChannelMHz;
            f.start_utc = start + i * duration;
            f.duration = duration;
            f.size_bytes = std::filesystem::file_size(path);
            f.md5_sum = md5_file_hex(path.string());
            f.downlink_link = base_url + "/" + name;
            f.utc_time = iso_utc(f.start_utc);
            f.file_type = "GUPPI RAW";
            f.telescope = "GBT";
            f.observer = "Zelvane local archive";
            f.mjd_time = 40587.0 + f.start_utc / 86400.0;
            f.scan = static_cast<std::uint64_t>(scan);
            records.push_back(f);
        }
        ++scan;
    }
    std::string reason;
    if (!write_archive_list_file(list_path, build_archive_list(records), &reason)) {
        std::fprintf(stderr, "cannot write %s: %s\n", list_path.c_str(), reason.c_str());
        return 1;
    }
    std::printf("%zu files in %s, list %s\n", records.size(), raw_dir.c_str(), list_path.c_str());
    return 0;
}

// Writes a small archive for the local stack: synthetic GUPPI raw files and the archive list that
// points at them under a base URL.
//   zelvane_local_archive RAW_DIR LIST_PATH BASE_URL
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "central/records/archive_list.hpp"
#include "data/hashing.hpp"
#include "support/guppi_writer.hpp"

using namespace zelvane;

namespace {

struct Band {
    std::string object;
    double centre_mhz;
    int files;
};

std::string iso_utc(double seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Noise from a cheap hash of the sample's place (the file writer asks for every value), with a tone
// in channel 2 so that the collection shows a line.
test::SampleSource quick_source(const test::GuppiFileSpec& spec, std::uint32_t seed) {
    const test::SampleSource tone = test::tone_source(spec, 2, 12500.0, 40.0);
    return [tone, seed](std::int64_t channel, int pol, std::int64_t sample) {
        std::uint64_t h = static_cast<std::uint64_t>(sample) * 0x9E3779B97F4A7C15ULL ^
                          (static_cast<std::uint64_t>(channel) << 40) ^ (static_cast<std::uint64_t>(pol) << 56) ^ seed;
        h ^= h >> 31;
        h *= 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 29;
        const float re = static_cast<float>(static_cast<int>(h & 0xFF) - 128) / 12.0f;
        const float im = static_cast<float>(static_cast<int>((h >> 8) & 0xFF) - 128) / 12.0f;
        return tone(channel, pol, sample) + std::complex<float>(re, im);
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s RAW_DIR LIST_PATH BASE_URL\n", argv[0]);
        return 2;
    }
    const std::filesystem::path raw_dir = argv[1];
    const std::string list_path = argv[2];
    std::string base_url = argv[3];
    if (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    std::filesystem::create_directories(raw_dir);

    // 8 channels of 1 MHz, 1 us samples: 16384 samples (0.016384 s) a file, about half a megabyte.
    const Band bands[] = {{"VOYAGER-1", 8420.0, 4}, {"VOYAGER-1", 8428.0, 4}, {"TRAPPIST-1", 1500.0, 2}};
    constexpr double start = 1700000000.0;  // 2023-11-14 22:13:20 UTC
    constexpr double duration = 0.016384;
    std::vector<OpenDataArchiveFile> records;
    int scan = 0;
    for (const Band& band : bands) {
        for (int i = 0; i < band.files; ++i) {
            test::GuppiFileSpec spec;
            spec.channels = 8;
            spec.samples_per_block = 4096;
            spec.blocks = 4;
            spec.center_mhz = band.centre_mhz;
            spec.first_sample = static_cast<std::int64_t>(i) * 16384;
            const std::string name = fmt::format("blc00_guppi_60262_{:05d}_{}_{:04d}.{:04d}.raw", 80000 + scan,
                                                 band.object, scan, i);
            const std::filesystem::path path = raw_dir / name;
            test::write_guppi_file(path.string(), spec,
                                   quick_source(spec, static_cast<std::uint32_t>(records.size() + 1)));
            OpenDataArchiveFile f;
            f.index = records.size();
            f.object = band.object;
            f.center_frequency = band.centre_mhz;
            f.bandwidth = 8.0;
            f.tbin = 1e-6;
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

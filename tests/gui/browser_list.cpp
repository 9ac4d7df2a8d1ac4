// A small archive list for the window tests of the browser (no raw files): object A with two
// bands of four back-to-back files each, the second band one bandwidth above the first at the
// same times (files 0-3 and 4-7), and object B with two files.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/archive_list.hpp"

int main(int argc, char** argv) {
    using zelvane::OpenDataArchiveFile;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LIST_PATH\n", argv[0]);
        return 2;
    }
    constexpr double start = 1700000000.0;  // 2023-11-14 22:13:20 UTC
    constexpr double duration = 300.0;
    struct Band {
        const char* object;
        double mhz;
        int files;
    };
    const Band bands[] = {{"A", 1400.0, 4}, {"A", 1587.5, 4}, {"B", 1400.0, 2}};
    std::vector<OpenDataArchiveFile> records;
    for (const Band& band : bands) {
        for (int i = 0; i < band.files; ++i) {
            OpenDataArchiveFile f;
            f.index = records.size();
            f.object = band.object;
            f.center_frequency = band.mhz;
            f.bandwidth = 187.5;
            f.tbin = 1e-6;
            f.start_utc = start + i * duration;
            f.duration = duration;
            f.size_bytes = 1000000000ULL;
            const std::string name = fmt::format("blc00_guppi_60262_{:05d}_{}_{:04d}.0000.raw", 80000 + records.size(),
                                                 band.object, i);
            f.md5_sum = "00000000000000000000000000000000";
            f.downlink_link = "http://127.0.0.1:9/" + name;
            f.utc_time = fmt::format("2023-11-14T22:{:02d}:20", 13 + 5 * i);
            f.file_type = "GUPPI RAW";
            f.telescope = "GBT";
            f.observer = "window test";
            f.mjd_time = 40587.0 + f.start_utc / 86400.0;
            records.push_back(f);
        }
    }
    std::string reason;
    if (!zelvane::write_archive_list_file(argv[1], zelvane::build_archive_list(records), &reason)) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[1], reason.c_str());
        return 1;
    }
    return 0;
}

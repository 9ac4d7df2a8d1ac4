#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvane {

namespace fb::oda {
struct ODAFileTable;
}

// One raw file of the public archive, made once by the list reader. Only the four flags change
// afterwards (on the GUI thread); the job thread reads the other fields of its files.
struct OpenDataArchiveFile {
    std::uint64_t index = 0;  // position in the list's vector; last key of ODAFileCompare
    double azimuth = 0.0;
    double center_frequency = 0.0;  // MHz
    double declination = 0.0;
    std::string downlink_link;  // its last path component is the file's name on disk
    std::string file_type;
    std::string md5_sum;
    double mjd_time = 0.0;
    std::string object;
    std::string observer;
    std::uint64_t packet_index = 0;
    std::uint64_t packet_size = 0;
    double right_ascension = 0.0;
    std::uint64_t scan = 0;
    double scan_remaining = 0.0;
    double scan_length = 0.0;
    std::uint64_t size_bytes = 0;
    std::string telescope;
    std::string utc_time;
    double zenith_angle = 0.0;
    double duration = 0.0;   // seconds
    double start_utc = 0.0;  // seconds since the Unix epoch
    double bandwidth = 0.0;  // MHz
    double tbin = 0.0;       // seconds per sample
    std::string header_errs;
    std::array<double, 5> plot_time{};  // closed outline on the time x frequency plot
    std::array<double, 5> plot_freq{};
    bool in_next_collection = false;
    bool addable = false;
    bool in_previous_job = false;
    bool downloaded = false;

    // A record from one verified list element: missing strings read as empty, missing scalars
    // as 0, flags false, index 0 (the caller sets it).
    static OpenDataArchiveFile fromFlatbuffer(const fb::oda::ODAFileTable& table);
    // The same into a record made by the caller (its flags and index are left as they are).
    static void fill_from(const fb::oda::ODAFileTable& table, OpenDataArchiveFile& record);

    // Fills plot_freq and plot_time: (f_lo,t0) (f_lo,t1) (f_hi,t1) (f_hi,t0) (f_lo,t0).
    void update_bounds();
    const double* plot_time_data() const { return plot_time.data(); }
    const double* plot_freq_data() const { return plot_freq.data(); }

    // The last path component of downlink_link: the file's name in a download directory. It is
    // only ever used as a name once it passed is_plain_name (the list reader refuses others).
    std::string file_name() const;
};

using ODAFilePtr = std::shared_ptr<OpenDataArchiveFile>;

// Object name (bytes as unsigned), then centre frequency, start time and list index.
struct ODAFileCompare {
    bool operator()(const ODAFilePtr& a, const ODAFilePtr& b) const;
};

using ODAFileSet = std::set<ODAFilePtr, ODAFileCompare>;

// One observation target of the list with its files and their extents.
struct ODAObject {
    std::string name;
    std::uint64_t num_files = 0;
    std::uint64_t total_bytes = 0;
    std::string description;
    std::shared_ptr<ODAFileSet> files;
    double time_min = 0.0;
    double time_max = 0.0;
    double freq_min = 0.0;
    double freq_max = 0.0;
};

// MurmurHash64A of the download links of a set, joined in set order without separator.
std::uint64_t hash_string_set(const ODAFileSet& files);
// MurmurHash64A (64-bit MurmurHash2) of bytes with a seed.
std::uint64_t murmur_hash64a(const void* data, std::size_t length, std::uint64_t seed);
inline constexpr std::uint64_t oda_link_hash_seed = 0xc70f6907ULL;

}  // namespace zelvane

/*
 * Turns verified FlatBuffers elements into records, orders them and hashes their links. fill_from
 * copies the fields and ends with update_bounds, which derives the plot outline. ODAFileCompare
 * places the records in an ODAFileSet, and hash_string_set walks that set, so its result depends
 * on the comparator's order as well as on the links.
 */
#include "archive/oda_file.hpp"

#include <cstring>
#include <string_view>

#include "oda_file_list_generated.h"

namespace zelvane {

namespace {

std::string text_of(const flatbuffers::String* s) {
    // The list may omit any string but the object; a missing one reads as empty text.
    return s ? std::string(s->data(), s->size()) : std::string();
}

}  // namespace

OpenDataArchiveFile OpenDataArchiveFile::fromFlatbuffer(const fb::oda::ODAFileTable& t) {
    OpenDataArchiveFile f;
    fill_from(t, f);
    return f;
}

void OpenDataArchiveFile::fill_from(const fb::oda::ODAFileTable& t, OpenDataArchiveFile& f) {
    f.azimuth = t.azimuth();
    f.center_frequency = t.center_frequency();
    f.declination = t.declination();
    f.downlink_link = text_of(t.downlink_link());
    f.file_type = text_of(t.file_type());
    f.md5_sum = text_of(t.md5_sum());
    f.mjd_time = t.mjd_time();
    f.object = text_of(t.object());
    f.observer = text_of(t.observer());
    f.packet_index = t.packet_index();
    f.packet_size = t.packet_size();
    f.right_ascension = t.right_ascension();
    f.scan = t.scan();
    f.scan_remaining = t.scan_remaining();
    f.scan_length = t.scan_length();
    f.size_bytes = t.size_bytes();
    f.telescope = text_of(t.telescope());
    f.utc_time = text_of(t.utc_time());
    f.zenith_angle = t.zenith_angle();
    f.duration = t.duration();
    f.start_utc = t.start_utc();
    f.bandwidth = t.bandwidth();
    f.tbin = t.tbin();
    f.header_errs = text_of(t.header_errs());
    // Runs last because it reads the frequency, bandwidth, start and duration set above; a later
    // change to one of them needs another call.
    f.update_bounds();
}

void OpenDataArchiveFile::update_bounds() {
    const double f_lo = center_frequency - 0.5 * bandwidth;
    const double f_hi = center_frequency + 0.5 * bandwidth;
    const double t0 = start_utc;
    const double t1 = start_utc + duration;
    // The fifth point repeats the first. Centre 1420, bandwidth 100, start 1000 and duration 300
    // give frequencies 1370 and 1470, times 1000 and 1300.
    plot_freq = {f_lo, f_lo, f_hi, f_hi, f_lo};
    plot_time = {t0, t1, t1, t0, t0};
}

// Text without a slash is returned whole; a link that ends in one gives an empty name.
std::string OpenDataArchiveFile::file_name() const {
    const auto slash = downlink_link.rfind('/');
    return slash == std::string::npos ? downlink_link : downlink_link.substr(slash + 1);
}

bool ODAFileCompare::operator()(const ODAFilePtr& a, const ODAFilePtr& b) const {
    // std::string compares through char_traits<char>, whose compare is memcmp-like (unsigned
    // bytes), with the shorter of two prefix-equal texts first.
    const int c = a->object.compare(b->object);
    if (c != 0) return c < 0;
    // key_less in the list reader must keep this same order, or insert_last throws. A NaN here
    // would leave the set without a consistent order.
    if (a->center_frequency != b->center_frequency) return a->center_frequency < b->center_frequency;
    if (a->start_utc != b->start_utc) return a->start_utc < b->start_utc;
    // Keeps records that agree on everything else apart; without it the set would drop the second.
    return a->index < b->index;
}

std::uint64_t murmur_hash64a(const void* data, std::size_t length, std::uint64_t seed) {
    constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
    constexpr int r = 47;
    std::uint64_t h = seed ^ (static_cast<std::uint64_t>(length) * m);
    const auto* p = static_cast<const unsigned char*>(data);
    const std::size_t blocks = length / 8;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint64_t k = 0;
        // Takes the first byte as the lowest, so the hash does not depend on the machine's byte
        // order or the data's alignment.
        for (int b = 7; b >= 0; --b) k = (k << 8) | p[i * 8 + static_cast<std::size_t>(b)];
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    // A length of 19 has two blocks and a rest of 3, with p[18] ending up highest in tail.
    const std::size_t rest = length & 7;
    if (rest != 0) {
        std::uint64_t tail = 0;
        for (std::size_t b = rest; b-- > 0;) tail = (tail << 8) | p[blocks * 8 + b];
        h ^= tail;
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

std::uint64_t hash_string_set(const ODAFileSet& files) {
    std::string joined;
    std::size_t total = 0;
    for (const auto& f : files) total += f->downlink_link.size();
    joined.reserve(total);
    for (const auto& f : files) joined += f->downlink_link;
    return murmur_hash64a(joined.data(), joined.size(), oda_link_hash_seed);
}

}  // namespace zelvane

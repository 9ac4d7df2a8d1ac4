#include "archive/archive_list.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "data/atomic_file.hpp"
#include "data/file_naming.hpp"
#include "oda_file_list_generated.h"

namespace zelvane {

namespace fbo = fb::oda;

bool verify_archive_list(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < sizeof(flatbuffers::uoffset_t)) return false;
    if (size >= FLATBUFFERS_MAX_BUFFER_SIZE) return false;  // the verifier asserts on these
    const auto max_tables = static_cast<flatbuffers::uoffset_t>(std::max<std::size_t>(1000000, size / 4 + 2));
    flatbuffers::Verifier verifier(data, size, 64, max_tables, true);
    return verifier.VerifyBuffer<fbo::ODAFileListTable>(nullptr);
}

namespace {

std::size_t text_size(const flatbuffers::String* s) { return s ? s->size() : 0; }

std::size_t element_text(const fbo::ODAFileTable& t) {
    return text_size(t.downlink_link()) + text_size(t.file_type()) + text_size(t.md5_sum()) + text_size(t.object()) +
           text_size(t.observer()) + text_size(t.telescope()) + text_size(t.utc_time()) + text_size(t.header_errs());
}

// Entries of the vector are offsets to tables; a hostile list may point many entries at one
// table and so make many records from few bytes. Producers write one table per file.
void check_distinct_elements(const flatbuffers::Vector<flatbuffers::Offset<fbo::ODAFileTable>>& v) {
    const std::size_t n = v.size();
    if (n < 2) return;
    std::vector<const std::uint8_t*> where(n);
    for (std::size_t i = 0; i < n; ++i)
        where[i] = reinterpret_cast<const std::uint8_t*>(v.Get(static_cast<flatbuffers::uoffset_t>(i)));
    // Builders lay the tables out in one direction; only an unusual list pays for the sort.
    const bool falling = std::is_sorted(where.begin(), where.end(), std::greater<>());
    const bool rising = !falling && std::is_sorted(where.begin(), where.end());
    if (!falling && !rising) std::sort(where.begin(), where.end());
    if (std::adjacent_find(where.begin(), where.end()) != where.end()) {
        throw ArchiveListError(ArchiveListError::Kind::SHARED_ELEMENT,
                               "Archive list refused: several entries of oda_files name the same table");
    }
}

}  // namespace

namespace {

// The set order's keys, read straight from the buffer: the list is ordered on these, and the
// records are then made and inserted at the end of the set in that order (each insert compares
// only the record before it). The object name enters as its rank among the list's distinct
// names (its id in order of first sight until the ranks are known), so the sort compares
// numbers only; a list has far fewer names than files.
struct ListKey {
    std::uint32_t object_rank;
    flatbuffers::uoffset_t index;
    double center_frequency;
    double start_utc;
};

bool key_less(const ListKey& a, const ListKey& b) {
    // As ODAFileCompare once the names are ranked: name, then frequency, start, index.
    if (a.object_rank != b.object_rank) return a.object_rank < b.object_rank;
    if (a.center_frequency != b.center_frequency) return a.center_frequency < b.center_frequency;
    if (a.start_utc != b.start_utc) return a.start_utc < b.start_utc;
    return a.index < b.index;
}

// Gives each distinct object name an id in order of first sight, then turns the ids into ranks
// in byte order of the names (as ODAFileCompare orders them: unsigned bytes, a prefix first).
class NameRanks {
public:
    std::uint32_t id_of(std::string_view name) {
        // Producers store a repeated name once, so elements mostly point at one of a few
        // places in the buffer: the place is looked up first (a flat table keyed by address),
        // and only a place not seen before pays for hashing the name. One place always holds
        // the same name.
        if (name.data() == last_.data() && name.size() == last_.size() && !names_.empty()) return last_id_;
        last_ = name;
        last_id_ = id_of_place(name);
        return last_id_;
    }
    // rank[id] for every id handed out.
    std::vector<std::uint32_t> ranks() const {
        std::vector<std::uint32_t> by_name(names_.size());
        for (std::uint32_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
        std::sort(by_name.begin(), by_name.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return names_[a].compare(names_[b]) < 0; });
        std::vector<std::uint32_t> rank(names_.size());
        for (std::uint32_t r = 0; r < by_name.size(); ++r) rank[by_name[r]] = r;
        return rank;
    }

private:
    struct Place {
        const char* at = nullptr;
        std::uint32_t id = 0;
    };

    static std::size_t slot_of(const char* at, std::size_t mask) {
        return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(at) * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
    }

    std::uint32_t id_of_name(std::string_view name) {
        const auto [it, added] = ids_.try_emplace(name, static_cast<std::uint32_t>(names_.size()));
        if (added) names_.push_back(name);
        return it->second;
    }

    std::uint32_t id_of_place(std::string_view name) {
        if (name.data() == nullptr) return id_of_name(name);  // no name at all: no place either
        if (2 * (places_used_ + 1) > places_.size()) grow();
        const std::size_t mask = places_.size() - 1;
        std::size_t slot = slot_of(name.data(), mask);
        while (places_[slot].at != nullptr) {
            if (places_[slot].at == name.data()) return places_[slot].id;
            slot = (slot + 1) & mask;
        }
        const std::uint32_t id = id_of_name(name);
        places_[slot] = {name.data(), id};
        ++places_used_;
        return id;
    }

    void grow() {
        std::vector<Place> old(std::max<std::size_t>(64, 2 * places_.size()));
        old.swap(places_);
        const std::size_t mask = places_.size() - 1;
        for (const auto& p : old) {
            if (p.at == nullptr) continue;
            std::size_t slot = slot_of(p.at, mask);
            while (places_[slot].at != nullptr) slot = (slot + 1) & mask;
            places_[slot] = p;
        }
    }

    std::vector<Place> places_;  // open addressing, at most half full
    std::size_t places_used_ = 0;
    std::unordered_map<std::string_view, std::uint32_t> ids_;
    std::vector<std::string_view> names_;
    std::string_view last_;
    std::uint32_t last_id_ = 0;
};

// A hint to load the line at p. GCC (12, -O2) drops some __builtin_prefetch calls of this
// file as dead code, so on x86-64 the instruction is written out.
inline void prefetch_line(const void* p) {
#if defined(__x86_64__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p);
#endif
}

std::string_view view_of(const flatbuffers::String* s) {
    return s ? std::string_view(s->data(), s->size()) : std::string_view();
}

// The last path component of a link, without copying it. Searched with the C library's
// vectorised byte search: a million links are looked at on every load.
std::string_view last_component(std::string_view link) {
    if (link.empty()) return link;
    const void* slash = ::memrchr(link.data(), '/', link.size());
    if (slash == nullptr) return link;
    const auto after = static_cast<std::size_t>(static_cast<const char*>(slash) - link.data()) + 1;
    return link.substr(after);
}

// For a last component (which holds no '/').
bool plain(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::memchr(name.data(), '\\', name.size()) == nullptr &&
           std::memchr(name.data(), '\0', name.size()) == nullptr;
}

// The keys in set order. The name ranks are few, so the keys are dealt out by rank first
// (keeping list order within a rank) and only each rank's own keys are then sorted.
std::vector<ListKey> sort_keys(std::vector<ListKey> keys, std::size_t ranks) {
    std::vector<std::size_t> begin(ranks + 1, 0);
    for (const auto& k : keys) ++begin[k.object_rank + 1];
    for (std::size_t r = 0; r < ranks; ++r) begin[r + 1] += begin[r];
    std::vector<ListKey> sorted(keys.size());
    std::vector<std::size_t> next(begin.begin(), begin.end() - 1);
    for (const auto& k : keys) sorted[next[k.object_rank]++] = k;
    for (std::size_t r = 0; r < ranks; ++r) {
        const auto first = sorted.begin() + static_cast<std::ptrdiff_t>(begin[r]);
        const auto last = sorted.begin() + static_cast<std::ptrdiff_t>(begin[r + 1]);
        if (!std::is_sorted(first, last, key_less)) std::sort(first, last, key_less);
    }
    return sorted;
}

// Appends a record that must come last in set order. One that does not land last means the
// keys' order and the set's disagree (the set would still be right, but every insert would
// search it).
void insert_last(ODAFileSet& set, ODAFilePtr record) {
    const auto at = set.emplace_hint(set.end(), std::move(record));
    if (at != std::prev(set.end())) throw std::logic_error("archive list: key order differs from set order");
}

}  // namespace

std::shared_ptr<ODAFileSet> read_archive_list(const std::uint8_t* data, std::size_t size) {
    if (size >= FLATBUFFERS_MAX_BUFFER_SIZE) {
        throw ArchiveListError(ArchiveListError::Kind::TOO_LARGE,
                               fmt::format("Archive list refused: {} bytes is beyond the format's limit", size));
    }
    if (!verify_archive_list(data, size)) {
        throw ArchiveListError(ArchiveListError::Kind::NOT_VERIFIED,
                               "Archive list refused: not a valid archive file list");
    }
    auto set = std::make_shared<ODAFileSet>();
    const auto* root = flatbuffers::GetRoot<fbo::ODAFileListTable>(data);
    const auto* vec = root->oda_files();
    if (vec == nullptr) return set;
    check_distinct_elements(*vec);

    // Every element is checked in list order, before any record exists, so a refusal names the
    // same element whatever the list's order. The records are then made in set order, so that
    // the set and whoever walks it later (the grouping) read them front to back in memory: made
    // in a shuffled list's order, every step of those walks would be a cache miss.
    const std::size_t text_budget = 4 * size + (std::size_t{1} << 20);
    std::size_t text_total = 0;
    std::vector<ListKey> keys;
    keys.reserve(vec->size());
    NameRanks names;
    for (flatbuffers::uoffset_t i = 0; i < vec->size(); ++i) {
        const auto* t = vec->Get(i);
        // Shared strings are legitimate (object names repeat), but the records must stay in
        // proportion to the bytes received.
        text_total += element_text(*t);
        if (text_total > text_budget) {
            throw ArchiveListError(ArchiveListError::Kind::TEXT_BUDGET,
                                   fmt::format("Archive list refused: its texts expand beyond {} bytes "
                                               "(a list of {} bytes)",
                                               text_budget, size));
        }
        const ListKey key{names.id_of(view_of(t->object())), i, t->center_frequency(), t->start_utc()};
        if (std::isnan(key.center_frequency)) {
            throw ArchiveListError(ArchiveListError::Kind::NAN_VALUE,
                                   fmt::format("Archive list refused: element {} has center_frequency NaN", i));
        }
        if (std::isnan(key.start_utc)) {
            throw ArchiveListError(ArchiveListError::Kind::NAN_VALUE,
                                   fmt::format("Archive list refused: element {} has start_utc NaN", i));
        }
        // Only a plain name may become a file in a download directory. An element without a
        // link names no file and is kept.
        const std::string_view link = view_of(t->downlink_link());
        if (!link.empty() && !plain(last_component(link))) {
            try {
                check_plain_name(std::string(last_component(link)), "download file name");
            } catch (const std::invalid_argument& e) {
                throw ArchiveListError(ArchiveListError::Kind::BAD_NAME,
                                       fmt::format("Archive list refused: element {}: {}", i, e.what()));
            }
        }
        keys.push_back(key);
    }
    const auto rank = names.ranks();
    for (auto& key : keys) key.object_rank = rank[key.object_rank];
    keys = sort_keys(std::move(keys), rank.size());
    // Set order jumps about the buffer. The records are made in batches: first a short loop
    // only touches each element of the batch (its slot in the vector, then its table and the
    // texts builders lay out after it, a few cache lines), so that the processor has many of
    // those misses and page walks in flight at once; the records are then made from the cache.
    // (Prefetches issued one at a time ahead of each record overlapped far fewer of them.)
    // The set's nodes are made after all records, together, so that walking the set (here and
    // in the grouping) reads them from one dense block rather than from between the records.
    constexpr std::size_t batch = 256;
    const auto* end = reinterpret_cast<const char*>(data + size);
    std::vector<ODAFilePtr> records;
    records.reserve(keys.size());
    for (std::size_t first = 0; first < keys.size(); first += batch) {
        const std::size_t last = std::min(keys.size(), first + batch);
        for (std::size_t k = first; k < last; ++k) prefetch_line(vec->data() + keys[k].index);
        unsigned touched = 0;
        for (std::size_t k = first; k < last; ++k) {
            const auto* p = reinterpret_cast<const char*>(vec->Get(keys[k].index));
            touched += static_cast<unsigned char>(*p);  // a load, so that its page is walked now
            const auto span = std::min<std::ptrdiff_t>(5 * 64, end - p);
            for (std::ptrdiff_t at = 64; at < span; at += 64) prefetch_line(p + at);
        }
        const volatile unsigned keep = touched;  // the loads above are the point of the loop
        static_cast<void>(keep);
        for (std::size_t k = first; k < last; ++k) {
            const auto i = keys[k].index;
            auto f = std::make_shared<OpenDataArchiveFile>();
            OpenDataArchiveFile::fill_from(*vec->Get(i), *f);
            f->index = i;
            records.push_back(std::move(f));
        }
    }
    for (auto& r : records) insert_last(*set, std::move(r));
    return set;
}

std::shared_ptr<ODAFileSet> load_archive_list_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error(fmt::format("Failed to open {}", path));
    const std::streamoff end = in.tellg();
    if (end < 0) throw std::runtime_error(fmt::format("Failed to read {}", path));
    if (static_cast<std::uint64_t>(end) >= FLATBUFFERS_MAX_BUFFER_SIZE) {
        throw ArchiveListError(ArchiveListError::Kind::TOO_LARGE,
                               fmt::format("Archive list refused: {} bytes is beyond the format's limit",
                                           static_cast<std::uint64_t>(end)));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end));
    in.seekg(0);
    if (!bytes.empty() && !in.read(reinterpret_cast<char*>(bytes.data()), end)) {
        throw std::runtime_error(fmt::format("Failed to read {}", path));
    }
    return read_archive_list(bytes.data(), bytes.size());
}

std::vector<std::uint8_t> build_archive_list(const std::vector<OpenDataArchiveFile>& files) {
    flatbuffers::FlatBufferBuilder fbb(1024 + files.size() * 256);
    std::vector<flatbuffers::Offset<fbo::ODAFileTable>> tables;
    tables.reserve(files.size());
    for (const auto& f : files) {
        // Per-file texts unshared; repeating ones shared, as a producer would store them.
        const auto link = fbb.CreateString(f.downlink_link);
        const auto md5 = fbb.CreateString(f.md5_sum);
        const auto utc = fbb.CreateString(f.utc_time);
        const auto type = fbb.CreateSharedString(f.file_type);
        const auto object = fbb.CreateSharedString(f.object);
        const auto observer = fbb.CreateSharedString(f.observer);
        const auto telescope = fbb.CreateSharedString(f.telescope);
        const auto errs = fbb.CreateSharedString(f.header_errs);
        tables.push_back(fbo::CreateODAFileTable(fbb, 0, f.azimuth, f.center_frequency, f.declination, link, type, md5,
                                                 f.mjd_time, object, observer, f.packet_index, f.packet_size,
                                                 f.right_ascension, f.scan, f.scan_remaining, f.scan_length,
                                                 f.size_bytes, telescope, utc, f.zenith_angle, f.duration, f.start_utc,
                                                 f.bandwidth, f.tbin, errs));
    }
    const auto vec = fbb.CreateVector(tables);
    fbb.Finish(fbo::CreateODAFileListTable(fbb, vec));
    return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

bool write_archive_list_file(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string* reason) {
    const auto r = replace_file_atomically(path, bytes);
    if (!r && reason) *reason = r.reason;
    return static_cast<bool>(r);
}

}  // namespace zelvane

/*
 * Turns index files or byte buffers of fixed-size records into ordered sets of shared entries, and
 * writes such sets back. The public functions are thin: they pick an entry type and comparator and
 * hand over to a template, while Kind supplies the record type and message texts for that entry
 * type. File loads go through read_index_file, which reads, hashes and cuts out records, passing
 * them to a callback that builds and inserts an entry. Memory loads check the hash first and then
 * walk the bytes. File loads report failure by exception; memory loads and saves log it and return
 * null or false.
 */
#include "data/index_files.hpp"

#include <cstdio>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "data/file_handle.hpp"
#include "data/hashing.hpp"

namespace zelvane {

namespace {

// The loaders and the writer step by this one size, so both record types must have it;
// IQMetadatumRecord asserts that at compile time.
constexpr std::size_t rec_size = metadatum_record_size;
// A whole number of records per read (8192 * 88 = 720896 bytes) keeps a record from straddling two
// reads. Only the last read can end in a partial record.
constexpr std::size_t records_per_read = 8192;  // about 704 KiB per read

// Has no general definition, so a loader used with an entry type that lacks a specialisation does
// not compile.
template <typename Entry>
struct Kind;

template <>
struct Kind<ZelMetadatum> {
    using Record = ZelMetadatumRecord;
    static constexpr const char* load = "loadZDM";
    // Needs a full record of readable bytes at p; the loaders check that before they call it.
    static std::shared_ptr<ZelMetadatum> make(const std::uint8_t* p) {
        return make_zel_metadatum(Record::from_bytes(p));
    }
    static std::string duplicate(const std::string& path, const ZelMetadatum& added, const ZelMetadatum& present) {
        return fmt::format("Duplicate metadatum in {}: {} vs {}", path, added.toString(), present.toString());
    }
    static std::string fragmented_mismatch(const std::string& path, const std::string& got, const std::string& want) {
        return fmt::format("hash mismatch for {} during loadFragmentedZDM. {} vs {}", path, got, want);
    }
    static constexpr const char* bytes_mismatch = "hash mismatch for bytes during loadZDM";
    static constexpr const char* bytes_duplicate = "Duplicate metadatum in bytes";
};

template <>
struct Kind<IQMetadatum> {
    using Record = IQMetadatumRecord;
    static constexpr const char* load = "loadIQM";
    static std::shared_ptr<IQMetadatum> make(const std::uint8_t* p) { return make_iq_metadatum(Record::from_bytes(p)); }
    // The two entries are not used in this text, but the signature matches the other
    // specialisation so that load_set can call either.
    static std::string duplicate(const std::string& path, const IQMetadatum&, const IQMetadatum&) {
        return fmt::format("Duplicate iq metadatum in {}", path);
    }
    static std::string fragmented_mismatch(const std::string& path, const std::string& got, const std::string& want) {
        return fmt::format("Hash mismatch for {} during loadFragmentedIQM. {} vs {}", path, got, want);
    }
    static constexpr const char* bytes_mismatch = "hash mismatch for bytes during loadIQM";
    static constexpr const char* bytes_duplicate = "Duplicate iq metadatum in bytes";
};

// Reads the records of a file in one pass, hashing every byte of it when a hash is expected.
// on_record(bytes) returns an error text to stop with (empty to go on). Errors found while a hash
// is expected are held back until the hash is known, so that a wrong file always reports its
// hash mismatch first.
template <typename OnRecord, typename Mismatch>
void read_index_file(const std::string& path, std::int64_t byteLimit, const std::string& expectedHash,
                     OnRecord&& on_record, Mismatch&& mismatch) {
    const bool check = !expectedHash.empty();
    FileHandle file = FileHandle::open(path, "rb");
    if (!file) {
        // With a hash expected, a file that cannot be opened is reported as a mismatch with an
        // empty computed hash.
        if (check) throw std::runtime_error(mismatch(std::string{}));
        throw std::runtime_error(fmt::format("Unable to open {}", path));
    }
    std::vector<std::uint8_t> buffer(rec_size * records_per_read);
    Blake3Stream hasher;
    std::uint64_t base = 0;  // file position of buffer[0]
    bool parsing = true;
    std::string held_error;
    for (;;) {
        // fread returns fewer bytes than asked only at the end of the file or on an error, so a
        // short count needs ferror to tell the two apart.
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (got < buffer.size() && std::ferror(file.get())) {
            // The hash of a file that cannot be read is no hash.
            if (check) throw std::runtime_error(mismatch(std::string{}));
            throw std::runtime_error(fmt::format("Failed to read {}", path));
        }
        // Takes all the bytes read, including a partial last record and anything past byteLimit,
        // because the digest covers the whole file.
        if (check) hasher.update(buffer.data(), got);
        for (std::size_t off = 0; parsing && off + rec_size <= got; off += rec_size) {
            // The limit applies to where a record starts, so a record that crosses it is still
            // read: with byteLimit 100, the records at 0 and 88 are taken and the one at 176 stops
            // parsing. The test for > 0 comes first because a negative limit would become huge in
            // the unsigned cast.
            if (byteLimit > 0 && base + off >= static_cast<std::uint64_t>(byteLimit)) {
                parsing = false;
                break;
            }
            std::string error = on_record(buffer.data() + off);
            if (!error.empty()) {
                if (!check) throw std::runtime_error(error);
                // Parsing stops at the first error, but reading goes on so that the hash can be
                // finished and compared before this text is thrown.
                held_error = std::move(error);
                parsing = false;
            }
        }
        base += got;
        // A file whose size is an exact multiple of the buffer needs one more read, which returns
        // 0 and ends the loop here.
        if (got < buffer.size()) break;  // end of file
        if (!parsing && !check) break;   // nothing more to parse, nothing to hash
    }
    if (check) {
        const std::string computed = hasher.hex();
        // Compared as plain text, letter case included, so the expected digest must be spelled as
        // hex() spells it.
        if (computed != expectedHash) throw std::runtime_error(mismatch(computed));
    }
    if (!held_error.empty()) throw std::runtime_error(held_error);
}

// Builds the set through read_index_file. A throw there discards the partial set, so the caller
// never sees one.
template <typename Entry, typename Comp>
std::shared_ptr<std::set<std::shared_ptr<Entry>, Comp>> load_set(const std::string& path, bool skipDuplicates,
                                                                 std::int64_t byteLimit,
                                                                 const std::string& expectedHash) {
    using K = Kind<Entry>;
    auto set = std::make_shared<std::set<std::shared_ptr<Entry>, Comp>>();
    read_index_file(
        path, byteLimit, expectedHash,
        [&](const std::uint8_t* p) -> std::string {
            auto entry = K::make(p);
            // The end hint makes insertion cheap when records arrive in key order, as save_set
            // writes them; other orders still work, at the cost of a search. If the key is already
            // present, the set stays as it was and the iterator points to the older entry.
            auto it = set->emplace_hint(set->end(), entry);
            // A different pointer behind the iterator therefore means a duplicate key.
            if (it->get() != entry.get() && !skipDuplicates) return K::duplicate(path, *entry, **it);
            return {};
        },
        [&](const std::string& computed) {
            return fmt::format("Hash mismatch for {} during {}. {} vs {}", path, K::load, computed, expectedHash);
        });
    return set;
}

template <typename Entry, typename Comp>
std::shared_ptr<std::multiset<std::shared_ptr<Entry>, Comp>> load_multiset(const std::string& path,
                                                                           const std::string& expectedHash) {
    using K = Kind<Entry>;
    auto set = std::make_shared<std::multiset<std::shared_ptr<Entry>, Comp>>();
    // The limit of 0 reads the whole file. The callback reports no errors, since equal keys are
    // allowed here.
    read_index_file(
        path, 0, expectedHash,
        [&](const std::uint8_t* p) -> std::string {
            // With the end as hint, an entry goes after every entry of equal key already present.
            set->emplace_hint(set->end(), K::make(p));
            return {};
        },
        [&](const std::string& computed) { return K::fragmented_mismatch(path, computed, expectedHash); });
    return set;
}

// A null logger drops the text, so callers may pass none and rely on the return value.
void log_error(const std::shared_ptr<spdlog::logger>& logger, const std::string& text) {
    if (logger) logger->error(text);
}

template <typename Entry, typename Comp>
std::shared_ptr<std::set<std::shared_ptr<Entry>, Comp>> load_set_bytes(const std::vector<std::uint8_t>& bytes,
                                                                       bool skipDuplicates,
                                                                       const std::shared_ptr<spdlog::logger>& logger,
                                                                       std::int64_t byteLimit,
                                                                       const std::string& expectedHash) {
    using K = Kind<Entry>;
    // The whole buffer is hashed before any record is built, so a mismatch is reported ahead of a
    // duplicate, as in the file form, and byteLimit does not narrow what is hashed.
    if (!expectedHash.empty() && blake3_hex(bytes.data(), bytes.size()) != expectedHash) {
        log_error(logger, K::bytes_mismatch);
        return nullptr;
    }
    auto set = std::make_shared<std::set<std::shared_ptr<Entry>, Comp>>();
    // The condition drops a trailing partial record: 200 bytes give records at 0 and 88, and the
    // 24 bytes left are ignored.
    for (std::size_t off = 0; off + rec_size <= bytes.size(); off += rec_size) {
        if (byteLimit > 0 && off >= static_cast<std::uint64_t>(byteLimit)) break;
        auto entry = K::make(bytes.data() + off);
        auto it = set->emplace_hint(set->end(), entry);
        if (it->get() != entry.get() && !skipDuplicates) {
            log_error(logger, K::bytes_duplicate);
            return nullptr;
        }
    }
    return set;
}

// A null set is written as an empty file and counts as success. Opening with "wb" discards the old
// content at once, so a later failure does not bring it back.
template <typename Set>
bool save_set(const std::string& path, const Set& set, const std::shared_ptr<spdlog::logger>& logger,
              std::string* hash) {
    FileHandle file = FileHandle::open(path, "wb");
    if (!file) {
        log_error(logger, fmt::format("Unable to open {}", path));
        return false;
    }
    const auto fail = [&]() {
        log_error(logger, fmt::format("Failed to write {}", path));
        return false;
    };
    Blake3Stream hasher;
    std::vector<std::uint8_t> buffer;
    buffer.reserve(rec_size * records_per_read);
    // Hashes and writes the pending bytes, then clears them while keeping the vector's capacity
    // for the next batch. The hasher takes the same bytes in the same order as the file, so the
    // file need not be read again.
    const auto flush_buffer = [&]() {
        if (buffer.empty()) return true;
        if (hash != nullptr) hasher.update(buffer.data(), buffer.size());
        const bool ok = std::fwrite(buffer.data(), 1, buffer.size(), file.get()) == buffer.size();
        buffer.clear();
        return ok;
    };
    if (set) {
        for (const auto& entry : *set) {
            const std::size_t at = buffer.size();
            buffer.resize(at + rec_size);
            entry->toRecord().to_bytes(buffer.data() + at);
            // Flushes once the reserved space is used up; whatever remains goes out after the
            // loop.
            if (buffer.size() == buffer.capacity() && !flush_buffer()) return fail();
        }
    }
    // fwrite may only fill the stdio buffer, so a full disk can show up as late as the flush or
    // the close. Both must succeed before the hash is stored and true is returned.
    if (!flush_buffer() || std::fflush(file.get()) != 0) return fail();
    if (!file.close()) return fail();
    if (hash != nullptr) *hash = hasher.hex();
    return true;
}

}  // namespace

ZelMetadatumSetPtr loadZDM(const std::string& path, const bool& skipDuplicates,
                           const std::shared_ptr<spdlog::logger>& /*logger*/, const std::int64_t& byteLimit,
                           const std::string& expectedHash) {
    return load_set<ZelMetadatum, ZelMetadatumPtrComp>(path, skipDuplicates, byteLimit, expectedHash);
}

IQMetadatumSetPtr loadIQM(const std::string& path, const bool& skipDuplicates,
                          const std::shared_ptr<spdlog::logger>& /*logger*/, const std::int64_t& byteLimit,
                          const std::string& expectedHash) {
    return load_set<IQMetadatum, IQMetadatumPtrComp>(path, skipDuplicates, byteLimit, expectedHash);
}

// Unlike the path overload, this one uses the logger and signals failure by a null result, which
// callers must test for.
ZelMetadatumSetPtr loadZDM(const std::vector<std::uint8_t>& bytes, const bool& skipDuplicates,
                           const std::shared_ptr<spdlog::logger>& logger, const std::int64_t& byteLimit,
                           const std::string& expectedHash) {
    return load_set_bytes<ZelMetadatum, ZelMetadatumPtrComp>(bytes, skipDuplicates, logger, byteLimit, expectedHash);
}

IQMetadatumSetPtr loadIQM(const std::vector<std::uint8_t>& bytes, const bool& skipDuplicates,
                          const std::shared_ptr<spdlog::logger>& logger, const std::int64_t& byteLimit,
                          const std::string& expectedHash) {
    return load_set_bytes<IQMetadatum, IQMetadatumPtrComp>(bytes, skipDuplicates, logger, byteLimit, expectedHash);
}

ZelMetadatumMultisetPtr loadFragmentedZDM(const std::string& path, const std::shared_ptr<spdlog::logger>& /*logger*/,
                                          const std::string& expectedHash) {
    return load_multiset<ZelMetadatum, ZelMetadatumPtrComp>(path, expectedHash);
}

IQMetadatumMultisetPtr loadFragmentedIQM(const std::string& path, const std::shared_ptr<spdlog::logger>& /*logger*/,
                                         const std::string& expectedHash) {
    return load_multiset<IQMetadatum, IQMetadatumPtrComp>(path, expectedHash);
}

// The hash pointer is passed through; null skips the hashing work.
bool saveZDM(const std::string& path, const ZelMetadatumSetPtr& set, const std::shared_ptr<spdlog::logger>& logger,
             std::string* hash) {
    return save_set(path, set, logger, hash);
}

bool saveIQM(const std::string& path, const IQMetadatumSetPtr& set, const std::shared_ptr<spdlog::logger>& logger,
             std::string* hash) {
    return save_set(path, set, logger, hash);
}

}  // namespace zelvane

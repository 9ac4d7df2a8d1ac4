#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <type_traits>

#include "data/hashing.hpp"

namespace zelvane {

// Size of one index record on disk (".zdm" and ".iqm" files alike).
inline constexpr std::size_t metadatum_record_size = 88;

// The codec shared by both 88-byte index records: the record's fields in order, in the host's byte
// order, no gaps.
template <class Record>
struct IndexRecordCodec {
    // Writes the 88 bytes of the record to out / reads them from in.
    void to_bytes(std::uint8_t* out) const {
        check();
        std::memcpy(out, static_cast<const Record*>(this), metadatum_record_size);
    }
    static Record from_bytes(const std::uint8_t* in) {
        check();
        Record r;
        std::memcpy(&r, in, metadatum_record_size);
        return r;
    }

private:
    static constexpr void check() {
        static_assert(std::endian::native == std::endian::little,
                      "index records are stored in the host's byte order, which must be little-endian");
        static_assert(sizeof(Record) == metadatum_record_size && std::is_trivially_copyable_v<Record> &&
                      std::is_standard_layout_v<Record>);
    }
};

// The 88-byte on-disk form of a spectrogram tile's index entry.
struct ZelMetadatumRecord : IndexRecordCodec<ZelMetadatumRecord> {
    std::int64_t ti = 0;
    std::int64_t fi = 0;
    std::int64_t tz = 0;
    std::int64_t fz = 0;
    std::uint64_t startBytes = 0;
    std::uint64_t sizeBytes = 0;
    std::uint64_t file = 0;
    std::uint8_t hash[32] = {};
};
static_assert(sizeof(ZelMetadatumRecord) == metadatum_record_size);

struct ZelMetadatum;
using ZelMetadatumPtr = std::shared_ptr<ZelMetadatum>;

// Index entry of one spectrogram tile (level 0 and every zoom level). Key: (ti, fi, tz, fz).
struct ZelMetadatum {
    std::int64_t ti = 0;
    std::int64_t fi = 0;
    std::int64_t tz = 0;
    std::int64_t fz = 0;
    std::uint64_t startBytes = 0;
    std::uint64_t sizeBytes = 0;
    std::uint64_t stopByte = 0;  // startBytes + sizeBytes (wrapping)
    std::uint64_t file = 0;
    Digest32 hash{};

    ZelMetadatum() = default;
    // hash points to 32 bytes, which are copied.
    ZelMetadatum(std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz, std::uint64_t startBytes,
                 std::uint64_t sizeBytes, std::uint64_t file, const std::uint8_t* hash);
    // Key-only form for look-ups: every other field 0, the hash all zero.
    ZelMetadatum(std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz);

    void toRecord(ZelMetadatumRecord& record) const;
    ZelMetadatumRecord toRecord() const;
    // "ti({}) fi({}) tz({}) fz({})"
    std::string keyString() const;
    // "ti({}) fi({}) tz({}) fz({}) startBytes({}) sizeBytes({}) stopByte({})"
    std::string toString() const;

    // Neighbour keys (key-only entries). Division by 2 truncates toward zero.
    ZelMetadatumPtr prevFreq() const;
    ZelMetadatumPtr nextFreq() const;
    ZelMetadatumPtr prevTime() const;
    ZelMetadatumPtr nextTime() const;
    ZelMetadatumPtr timeParent() const;
    ZelMetadatumPtr timeChild() const;
    ZelMetadatumPtr freqParent() const;
    ZelMetadatumPtr freqChild() const;

    // Extent from the grid origin, given the level-0 step of the axis: (index * 2^zoom) * step,
    // in signed arithmetic (negative indices give negative extents).
    double startTime(double step) const;
    double stopTime(double step) const;
    double startFreq(double step) const;
    double stopFreq(double step) const;
};

ZelMetadatumPtr make_zel_metadatum(const ZelMetadatumRecord& record);

// Strict order on (tz, fz, ti, fi), signed.
struct ZelMetadatumPtrComp {
    bool operator()(const ZelMetadatumPtr& a, const ZelMetadatumPtr& b) const;
};
// The same order, true also for equal keys.
bool metadatum_less_equal(const ZelMetadatumPtr& a, const ZelMetadatumPtr& b);

// Unique keys (merged ".zdm") and duplicates kept (fragmented ".zdm" of stage one).
using ZelMetadatumSet = std::set<ZelMetadatumPtr, ZelMetadatumPtrComp>;
using ZelMetadatumMultiset = std::multiset<ZelMetadatumPtr, ZelMetadatumPtrComp>;
using ZelMetadatumSetPtr = std::shared_ptr<ZelMetadatumSet>;
using ZelMetadatumMultisetPtr = std::shared_ptr<ZelMetadatumMultiset>;

}  // namespace zelvane

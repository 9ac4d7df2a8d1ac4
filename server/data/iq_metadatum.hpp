#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "data/hashing.hpp"
#include "data/zel_metadatum.hpp"

namespace zelvane {

// The 88-byte on-disk form of an IQ tile's index entry (same layout as ZelMetadatumRecord).
struct IQMetadatumRecord : IndexRecordCodec<IQMetadatumRecord> {
    std::int64_t ti = 0;
    std::int64_t fi = 0;
    std::int64_t fes = 0;
    std::int64_t ci = 0;
    std::uint64_t startByte = 0;
    std::uint64_t sizeBytes = 0;
    std::uint64_t file = 0;
    std::uint8_t hash[32] = {};
};
static_assert(sizeof(IQMetadatumRecord) == metadatum_record_size);

struct IQMetadatum;
using IQMetadatumPtr = std::shared_ptr<IQMetadatum>;

// Index entry of one IQ tile. Key: (ti, fi, fes, ci); fes is the front-end-setting index and ci
// the GUPPI channel index.
struct IQMetadatum {
    std::int64_t ti = 0;
    std::int64_t fi = 0;
    std::int64_t fes = 0;
    std::int64_t ci = 0;
    std::uint64_t startByte = 0;
    std::uint64_t sizeBytes = 0;
    std::uint64_t stopByte = 0;  // startByte + sizeBytes (wrapping)
    std::uint64_t file = 0;
    Digest32 hash{};

    IQMetadatum() = default;
    IQMetadatum(std::int64_t ti, std::int64_t fi, std::int64_t fes, std::int64_t ci, std::uint64_t startByte,
                std::uint64_t sizeBytes, std::uint64_t file, const std::uint8_t* hash);
    // Key-only form.
    IQMetadatum(std::int64_t ti, std::int64_t fi, std::int64_t fes, std::int64_t ci);

    void toRecord(IQMetadatumRecord& record) const;
    IQMetadatumRecord toRecord() const;
    // "ti({}) fi({}) fes({}) ci({})"
    std::string keyString() const;
    // "ti({}) fi({}) fes({}) ci({}) file({}) startByte({}) sizeBytes({}) stopByte({})"
    std::string toString() const;

    // index * step + origin, the index taken as a signed number.
    double startTime(double step, double origin) const;
    double stopTime(double step, double origin) const;
    double startFreq(double step, double origin) const;
    double stopFreq(double step, double origin) const;
};

IQMetadatumPtr make_iq_metadatum(const IQMetadatumRecord& record);

// Strict order on (fes, ci, ti, fi), signed.
struct IQMetadatumPtrComp {
    bool operator()(const IQMetadatumPtr& a, const IQMetadatumPtr& b) const;
};
bool iq_metadatum_less_equal(const IQMetadatumPtr& a, const IQMetadatumPtr& b);

using IQMetadatumSet = std::set<IQMetadatumPtr, IQMetadatumPtrComp>;
using IQMetadatumMultiset = std::multiset<IQMetadatumPtr, IQMetadatumPtrComp>;
using IQMetadatumSetPtr = std::shared_ptr<IQMetadatumSet>;
using IQMetadatumMultisetPtr = std::shared_ptr<IQMetadatumMultiset>;

}  // namespace zelvane

/*
 * Holds the index entry of an IQ tile in memory, converts it to and from its disk record, and
 * defines the order used by the sets. make_iq_metadatum goes from record to entry, and toRecord
 * goes back. Both public comparisons rest on compare_keys, which looks at the four key indices
 * alone.
 */
#include "data/iq_metadatum.hpp"

#include <cstring>

#include <fmt/format.h>

namespace zelvane {

// stopByte is derived rather than passed: start 100 and size 50 give 150, one past the last byte.
IQMetadatum::IQMetadatum(std::int64_t ti_, std::int64_t fi_, std::int64_t fes_, std::int64_t ci_,
                         std::uint64_t startByte_, std::uint64_t sizeBytes_, std::uint64_t file_,
                         const std::uint8_t* hash_)
    : ti(ti_),
      fi(fi_),
      fes(fes_),
      ci(ci_),
      startByte(startByte_),
      sizeBytes(sizeBytes_),
      stopByte(startByte_ + sizeBytes_),
      file(file_) {
    // A null hash_ leaves the digest all zero; otherwise 32 bytes must be readable there.
    if (hash_ != nullptr) std::memcpy(hash.data(), hash_, hash.size());
}

// Enough for a lookup in a set, because the ordering ignores the fields left at zero.
IQMetadatum::IQMetadatum(std::int64_t ti_, std::int64_t fi_, std::int64_t fes_, std::int64_t ci_)
    : ti(ti_), fi(fi_), fes(fes_), ci(ci_) {}

// stopByte has no place in the record; the constructor works it out again on loading.
void IQMetadatum::toRecord(IQMetadatumRecord& r) const {
    r.ti = ti;
    r.fi = fi;
    r.fes = fes;
    r.ci = ci;
    r.startByte = startByte;
    r.sizeBytes = sizeBytes;
    r.file = file;
    std::memcpy(r.hash, hash.data(), hash.size());
}

IQMetadatumRecord IQMetadatum::toRecord() const {
    IQMetadatumRecord r;
    toRecord(r);
    return r;
}

std::string IQMetadatum::keyString() const { return fmt::format("ti({}) fi({}) fes({}) ci({})", ti, fi, fes, ci); }

std::string IQMetadatum::toString() const {
    return fmt::format("ti({}) fi({}) fes({}) ci({}) file({}) startByte({}) sizeBytes({}) stopByte({})", ti, fi, fes,
                       ci, file, startByte, sizeBytes, stopByte);
}

double IQMetadatum::startTime(double step, double origin) const { return static_cast<double>(ti) * step + origin; }
// The 1 is added after the conversion to double, so the largest ti cannot overflow. With ti 3,
// step 0.5 and origin 10, the tile runs from 11.5 to 12.
double IQMetadatum::stopTime(double step, double origin) const {
    return (static_cast<double>(ti) + 1.0) * step + origin;
}
double IQMetadatum::startFreq(double step, double origin) const { return static_cast<double>(fi) * step + origin; }
double IQMetadatum::stopFreq(double step, double origin) const {
    return (static_cast<double>(fi) + 1.0) * step + origin;
}

IQMetadatumPtr make_iq_metadatum(const IQMetadatumRecord& r) {
    return std::make_shared<IQMetadatum>(r.ti, r.fi, r.fes, r.ci, r.startByte, r.sizeBytes, r.file, r.hash);
}

namespace {

// -1, 0 or 1 in (fes, ci, ti, fi) order.
int compare_keys(const IQMetadatum& a, const IQMetadatum& b) {
    // Comparing instead of subtracting avoids signed overflow for indices that lie far apart.
    if (a.fes != b.fes) return a.fes < b.fes ? -1 : 1;
    if (a.ci != b.ci) return a.ci < b.ci ? -1 : 1;
    if (a.ti != b.ti) return a.ti < b.ti ? -1 : 1;
    if (a.fi != b.fi) return a.fi < b.fi ? -1 : 1;
    return 0;
}

}  // namespace

bool IQMetadatumPtrComp::operator()(const IQMetadatumPtr& a, const IQMetadatumPtr& b) const {
    return compare_keys(*a, *b) < 0;
}

// True for equal keys too, so it cannot serve as a set's comparator.
bool iq_metadatum_less_equal(const IQMetadatumPtr& a, const IQMetadatumPtr& b) { return compare_keys(*a, *b) <= 0; }

}  // namespace zelvane

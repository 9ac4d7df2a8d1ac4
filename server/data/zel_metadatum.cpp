#include "data/zel_metadatum.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace zelvane {

namespace {

// index * 2^zoom in double arithmetic: exact for every representable product, signed, and free of
// shift overflow for large zoom levels.
// The zoom level is clamped to a range beyond which every double result is 0 or infinite anyway.
double scaled_index(double index, std::int64_t zoom) {
    const std::int64_t z = zoom < -4096 ? -4096 : (zoom > 4096 ? 4096 : zoom);
    return std::ldexp(index, static_cast<int>(z));
}

}  // namespace

ZelMetadatum::ZelMetadatum(std::int64_t ti_, std::int64_t fi_, std::int64_t tz_, std::int64_t fz_,
                           std::uint64_t startBytes_, std::uint64_t sizeBytes_, std::uint64_t file_,
                           const std::uint8_t* hash_)
    : ti(ti_),
      fi(fi_),
      tz(tz_),
      fz(fz_),
      startBytes(startBytes_),
      sizeBytes(sizeBytes_),
      stopByte(startBytes_ + sizeBytes_),
      file(file_) {
    if (hash_ != nullptr) std::memcpy(hash.data(), hash_, hash.size());
}

ZelMetadatum::ZelMetadatum(std::int64_t ti_, std::int64_t fi_, std::int64_t tz_, std::int64_t fz_)
    : ti(ti_), fi(fi_), tz(tz_), fz(fz_) {}

void ZelMetadatum::toRecord(ZelMetadatumRecord& r) const {
    r.ti = ti;
    r.fi = fi;
    r.tz = tz;
    r.fz = fz;
    r.startBytes = startBytes;
    r.sizeBytes = sizeBytes;
    r.file = file;
    std::memcpy(r.hash, hash.data(), hash.size());
}

ZelMetadatumRecord ZelMetadatum::toRecord() const {
    ZelMetadatumRecord r;
    toRecord(r);
    return r;
}

std::string ZelMetadatum::keyString() const { return fmt::format("ti({}) fi({}) tz({}) fz({})", ti, fi, tz, fz); }

std::string ZelMetadatum::toString() const {
    return fmt::format("ti({}) fi({}) tz({}) fz({}) startBytes({}) sizeBytes({}) stopByte({})", ti, fi, tz, fz,
                       startBytes, sizeBytes, stopByte);
}

namespace {

// Keys come from files: a neighbour of an extreme key wraps in two's complement (as the machine
// does) instead of being signed overflow, which the language leaves undefined.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapping_twice(std::int64_t a) { return wrapping_add(a, a); }

}  // namespace

ZelMetadatumPtr ZelMetadatum::prevFreq() const {
    return std::make_shared<ZelMetadatum>(ti, wrapping_add(fi, -1), tz, fz);
}
ZelMetadatumPtr ZelMetadatum::nextFreq() const {
    return std::make_shared<ZelMetadatum>(ti, wrapping_add(fi, 1), tz, fz);
}
ZelMetadatumPtr ZelMetadatum::prevTime() const {
    return std::make_shared<ZelMetadatum>(wrapping_add(ti, -1), fi, tz, fz);
}
ZelMetadatumPtr ZelMetadatum::nextTime() const {
    return std::make_shared<ZelMetadatum>(wrapping_add(ti, 1), fi, tz, fz);
}
ZelMetadatumPtr ZelMetadatum::timeParent() const {
    return std::make_shared<ZelMetadatum>(ti / 2, fi, wrapping_add(tz, 1), fz);
}
ZelMetadatumPtr ZelMetadatum::timeChild() const {
    return std::make_shared<ZelMetadatum>(wrapping_twice(ti), fi, wrapping_add(tz, -1), fz);
}
ZelMetadatumPtr ZelMetadatum::freqParent() const {
    return std::make_shared<ZelMetadatum>(ti, fi / 2, tz, wrapping_add(fz, 1));
}
ZelMetadatumPtr ZelMetadatum::freqChild() const {
    return std::make_shared<ZelMetadatum>(ti, wrapping_twice(fi), tz, wrapping_add(fz, -1));
}

double ZelMetadatum::startTime(double step) const { return scaled_index(static_cast<double>(ti), tz) * step; }
double ZelMetadatum::stopTime(double step) const { return scaled_index(static_cast<double>(ti) + 1.0, tz) * step; }
double ZelMetadatum::startFreq(double step) const { return scaled_index(static_cast<double>(fi), fz) * step; }
double ZelMetadatum::stopFreq(double step) const { return scaled_index(static_cast<double>(fi) + 1.0, fz) * step; }

ZelMetadatumPtr make_zel_metadatum(const ZelMetadatumRecord& r) {
    return std::make_shared<ZelMetadatum>(r.ti, r.fi, r.tz, r.fz, r.startBytes, r.sizeBytes, r.file, r.hash);
}

namespace {

// -1, 0 or 1 for a before, equal to or after b in (tz, fz, ti, fi) order.
int compare_keys(const ZelMetadatum& a, const ZelMetadatum& b) {
    if (a.tz != b.tz) return a.tz < b.tz ? -1 : 1;
    if (a.fz != b.fz) return a.fz < b.fz ? -1 : 1;
    if (a.ti != b.ti) return a.ti < b.ti ? -1 : 1;
    if (a.fi != b.fi) return a.fi < b.fi ? -1 : 1;
    return 0;
}

}  // namespace

bool ZelMetadatumPtrComp::operator()(const ZelMetadatumPtr& a, const ZelMetadatumPtr& b) const {
    return compare_keys(*a, *b) < 0;
}

bool metadatum_less_equal(const ZelMetadatumPtr& a, const ZelMetadatumPtr& b) { return compare_keys(*a, *b) <= 0; }

}  // namespace zelvane

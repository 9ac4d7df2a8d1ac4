/*
 * Pins down the 88-byte record layout, the sort order and the index arithmetic of the two metadata
 * types. Records are built, turned into bytes, compared with hand-written values and read back, so
 * a change of field order or byte order shows up even if writing and reading still agree with each
 * other. Further tests compare keys through the pointer comparators and derive neighbours and
 * extents from small, negative and extreme indices.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include <cstring>

#include "data/iq_metadatum.hpp"
#include "data/zel_metadatum.hpp"

namespace zelvane {
namespace {

// The bytes 0xa0 to 0xbf all differ, so a shifted or reversed hash cannot compare equal.
std::array<std::uint8_t, 32> ramp_hash() {
    std::array<std::uint8_t, 32> h{};
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(0xa0 + i);
    return h;
}

// Little-endian 64-bit value at byte b of a record.
std::uint64_t u64_at(const std::uint8_t* r, std::size_t b) {
    std::uint64_t v = 0;
    // Each byte is widened before the shift, since a shift of up to 56 bits does not fit an int.
    // Building the value from shifts makes the result independent of the host's byte order.
    for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{r[b + i]} << (8 * i);
    return v;
}

TEST(MetadataRecords, GoldenBytesAndRoundTrip) {
    const auto h = ramp_hash();
    // The negative ti shows two's complement in the bytes, and the eight different bytes of fz
    // expose a wrong byte order. The stop byte is derived as 1000 + 250 and is not one of the
    // stored fields.
    const ZelMetadatum z(-2, 3, 1, 0x0102030405060708, 1000, 250, 3, h.data());
    EXPECT_EQ(z.stopByte, 1250u);
    std::uint8_t bytes[88];
    z.toRecord().to_bytes(bytes);
    // Hand-computed: seven little-endian 64-bit fields, then the 32 hash bytes.
    const std::uint8_t golden_head[] = {
        0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // ti -2
        0x03, 0,    0,    0,    0,    0,    0,    0,     // fi 3
        0x01, 0,    0,    0,    0,    0,    0,    0,     // tz 1
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // fz
        0xe8, 0x03, 0,    0,    0,    0,    0,    0,     // startBytes 1000
        0xfa, 0,    0,    0,    0,    0,    0,    0,     // sizeBytes 250
        0x03, 0,    0,    0,    0,    0,    0,    0,     // file 3
    };
    EXPECT_EQ(std::memcmp(bytes, golden_head, sizeof golden_head), 0);
    EXPECT_EQ(std::memcmp(bytes + 56, h.data(), 32), 0);
    const auto back = make_zel_metadatum(ZelMetadatumRecord::from_bytes(bytes));
    EXPECT_EQ(back->ti, -2);
    EXPECT_EQ(back->fz, 0x0102030405060708);
    EXPECT_EQ(back->stopByte, 1250u);
    EXPECT_EQ(back->hash, h);

    const IQMetadatum q(7, -1, 2, 40, 4096, 512, 9, h.data());
    // The buffer is reused and all 88 bytes are written again. Here bytes 16 to 31 hold fes and
    // ci, where the other type has tz and fz.
    q.toRecord().to_bytes(bytes);
    EXPECT_EQ(u64_at(bytes, 0), 7u);
    // An fi of -1 is stored as 64 one bits.
    EXPECT_EQ(u64_at(bytes, 8), ~std::uint64_t{0});
    EXPECT_EQ(u64_at(bytes, 16), 2u);   // fes
    EXPECT_EQ(u64_at(bytes, 24), 40u);  // ci
    EXPECT_EQ(u64_at(bytes, 32), 4096u);
    EXPECT_EQ(u64_at(bytes, 40), 512u);
    EXPECT_EQ(u64_at(bytes, 48), 9u);
    EXPECT_EQ(std::memcmp(bytes + 56, h.data(), 32), 0);
    const auto qb = make_iq_metadatum(IQMetadatumRecord::from_bytes(bytes));
    EXPECT_EQ(qb->toString(), "ti(7) fi(-1) fes(2) ci(40) file(9) startByte(4096) sizeBytes(512) stopByte(4608)");
    EXPECT_EQ(ZelMetadatum(1, 2, 0, 0, 1000, 250, 3, nullptr).toString(),
              "ti(1) fi(2) tz(0) fz(0) startBytes(1000) sizeBytes(250) stopByte(1250)");
}

TEST(MetadataRecords, OrderAndDuplicates) {
    auto key = [](std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz) {
        return std::make_shared<ZelMetadatum>(ti, fi, tz, fz);
    };
    const ZelMetadatumPtrComp less;
    // tz outranks ti, so ti 5 at tz 0 sorts before ti 0 at tz 1. The next check shows that ti in
    // turn outranks fi.
    EXPECT_TRUE(less(key(5, 0, 0, 0), key(0, 0, 1, 0)));
    EXPECT_TRUE(less(key(1, 7, 0, 0), key(2, 0, 0, 0)));
    EXPECT_TRUE(less(key(-1, 0, 0, 0), key(0, 0, 0, 0)));
    EXPECT_TRUE(less(key(0, 0, 0, 0), key(0, 0, 0, 1)));
    EXPECT_TRUE(less(key(0, -3, 0, 0), key(0, 2, 0, 0)));
    const auto a = key(1, 1, 0, 0);
    // Same key as a, but with another position, size, file and hash. None of these take part in
    // the order, so neither is less than the other; the set keeps one and the multiset both.
    const auto b = std::make_shared<ZelMetadatum>(1, 1, 0, 0, 88, 10, 4, ramp_hash().data());
    EXPECT_FALSE(less(a, b));
    EXPECT_FALSE(less(b, a));
    EXPECT_TRUE(metadatum_less_equal(a, b));
    ZelMetadatumSet set{a, b};
    ZelMetadatumMultiset multi{a, b};
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(multi.size(), 2u);

    auto iq = [](std::int64_t ti, std::int64_t fi, std::int64_t fes, std::int64_t ci) {
        return std::make_shared<IQMetadatum>(ti, fi, fes, ci);
    };
    const IQMetadatumPtrComp iq_less;
    EXPECT_TRUE(iq_less(iq(9, 9, 0, 5), iq(0, 0, 1, 0)));  // fes first
    EXPECT_TRUE(iq_less(iq(9, 9, 0, 4), iq(0, 0, 0, 5)));  // then ci
    // With fes and ci equal, ti decides before fi: -1 comes before 0 although its fi is 9.
    EXPECT_TRUE(iq_less(iq(-1, 9, 0, 4), iq(0, 0, 0, 4)));
    EXPECT_TRUE(iq_less(iq(2, -9, 0, 4), iq(2, 0, 0, 4)));
    EXPECT_TRUE(iq_metadatum_less_equal(iq(1, 1, 1, 1), iq(1, 1, 1, 1)));
    EXPECT_FALSE(iq_less(iq(1, 1, 1, 1), iq(1, 1, 1, 1)));
}

TEST(MetadataRecords, NeighboursAndExtents) {
    const ZelMetadatum m(-3, 4, 0, 2);
    const auto parent = m.timeParent();
    // Halving rounds towards zero: -3 / 2 gives -1, where rounding down would give -2. The level
    // tz goes up by one at the same time.
    EXPECT_EQ(parent->ti, -1);
    EXPECT_EQ(parent->tz, 1);
    EXPECT_EQ(m.freqParent()->fi, 2);
    EXPECT_EQ(m.freqParent()->fz, 3);
    EXPECT_EQ(m.prevTime()->ti, -4);
    EXPECT_EQ(m.nextFreq()->fi, 5);

    const ZelMetadatum t(3, 0, 2, 0);
    // The start is ti x 2^tz x step, here 3 x 4 x 0.5 = 6. The stop uses ti + 1, giving 4 x 4 x
    // 0.5 = 8.
    EXPECT_DOUBLE_EQ(t.startTime(0.5), 6.0);
    EXPECT_DOUBLE_EQ(t.stopTime(0.5), 8.0);
    // Negative indices give negative extents, in signed arithmetic.
    const ZelMetadatum n(-2, -1, 1, 3);
    EXPECT_DOUBLE_EQ(n.startTime(0.5), -2.0);
    EXPECT_DOUBLE_EQ(n.stopTime(0.5), -1.0);
    // -1 x 2^3 x 10 = -80, and the stop uses index 0, so this extent ends exactly at zero.
    EXPECT_DOUBLE_EQ(n.startFreq(10.0), -80.0);
    EXPECT_DOUBLE_EQ(n.stopFreq(10.0), 0.0);

    // Keys read from a file may sit at the ends of the range: their neighbours wrap, with no signed
    // overflow (the sanitizer build aborts on one).
    const ZelMetadatum edge(INT64_MAX, INT64_MIN, INT64_MIN, INT64_MAX);
    EXPECT_EQ(edge.nextTime()->ti, INT64_MIN);
    EXPECT_EQ(edge.prevFreq()->fi, INT64_MAX);
    // Doubling INT64_MAX wraps to -2, and tz steps down from INT64_MIN to INT64_MAX. Doubling
    // INT64_MIN wraps to 0, as the freqChild check shows.
    EXPECT_EQ(edge.timeChild()->ti, -2);
    EXPECT_EQ(edge.timeChild()->tz, INT64_MAX);
    EXPECT_EQ(edge.freqChild()->fi, 0);
    EXPECT_EQ(edge.freqParent()->fz, INT64_MIN);
    EXPECT_EQ(edge.timeParent()->ti, INT64_MAX / 2);
    // A double is already zero at the exponent -4096, so the extreme tz has to give 0 and not some
    // wrapped exponent.
    EXPECT_EQ(edge.startTime(1.0), std::ldexp(static_cast<double>(INT64_MAX), -4096));

    const IQMetadatum q(-2, 3, 0, 0);
    // These extents are added to an origin: 100 + (-2 x 0.25) = 99.5, and the stop is one step
    // later.
    EXPECT_DOUBLE_EQ(q.startTime(0.25, 100.0), 99.5);
    EXPECT_DOUBLE_EQ(q.stopTime(0.25, 100.0), 99.75);
    EXPECT_DOUBLE_EQ(q.startFreq(1e3, 1e6), 1.003e6);
}

}  // namespace
}  // namespace zelvane

/*
 * Checks the collection record from four sides: its id, its serialized table, its display texts,
 * and the AES encryption. Expected values come from independent sources: golden_bytes() rebuilds
 * the table with the generated builders, id_by_hand() rebuilds the hash input byte by byte, and
 * the openssl command acts as the second party for the cipher. Most record tests start from a new
 * sample_record(), change a field or two, write it with zdc_flatbuffer_bytes() and read it with
 * ZDCMetadata::fromFlatBuffer(), where a null result means the table was refused. LogCapture
 * objects are created before the calls whose messages they are asked about.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "data/bounds_box.hpp"
#include "data/encryption.hpp"
#include "data/hashing.hpp"
#include "data/prec_time.hpp"
#include "data/utilities.hpp"
#include "data/zdc_flatbuffer.hpp"
#include "data/zdc_metadata.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "zdc_generated.h"

namespace zelvane {
namespace {

namespace z = fb::zdc;

// Both are 32 lowercase hex digits, the form compute_collection_id() accepts; a shorter text or
// one in capitals makes it throw.
const std::string kMd5a = "0123456789abcdef0123456789abcdef";
const std::string kMd5b = "fedcba9876543210fedcba9876543210";

// Returns a new record on each call, so a test can edit it without affecting another. Neighbouring
// fields get different values (view spans 1 to 2 and 3 to 4, hashes of 'a' and of 'b'), so a
// mix-up between them shows in a comparison.
std::shared_ptr<ZDCMetadata> sample_record() {
    auto r = std::make_shared<ZDCMetadata>(IQFileList{{"a.raw", kMd5a}, {"b.raw", kMd5b}}, true, false, true, 5000,
                                           2048.0, 0.5, 65536, 32768, TileSize{1024, 512});
    r->description = "Tone";
    r->timestamp = 1700000000;
    r->bounds = BoundsBox(1.5e9, 1.5e9 + 60, 1.4e9, 1.41e9, -10.0, 80.0);
    r->maxTimeZoom = 3;
    r->maxFreqZoom = 4;
    // The two channels meet at 1.405e9 and together fill the front end's range of 1.4e9 to 1.41e9.
    // The read-back check looks at the upper edge of the second one.
    r->frontEndSettings.emplace_back(MinMax{1.5e9, 1.5e9 + 60}, MinMax{1.4e9, 1.41e9},
                                     std::vector<MinMax>{{1.4e9, 1.405e9}, {1.405e9, 1.41e9}});
    r->uiFreqSpanHz = {1.0, 2.0};
    r->uiTimeSpanSec = {3.0, 4.0};
    r->status = "COMPLETE";
    r->zdmHash = std::string(64, 'a');
    r->iqmHash = std::string(64, 'b');
    r->uuid = "01234567-89ab-cdef-0123-456789abcdef";
    return r;
}

// The same table, built here step by step in the documented order.
std::vector<std::uint8_t> golden_bytes(const ZDCMetadata& r) {
    // FlatBuffers places objects in the order they are created, and the result is compared byte
    // for byte. Moving a Create or add call in this function therefore changes the bytes, even
    // where the content stays the same.
    flatbuffers::FlatBufferBuilder b(1024);
    std::vector<flatbuffers::Offset<z::IQFile>> files;
    for (const auto& [name, md5] : r.iqFiles) {
        // Strings must be complete before a table builder starts, because FlatBuffers does not
        // allow one object to be built inside another. The name is created before the MD5 text,
        // although the fields are added the other way round.
        const auto n = b.CreateString(name);
        const auto m = b.CreateString(md5);
        z::IQFileBuilder f(b);
        f.add_md5Sum(m);
        f.add_filename(n);
        files.push_back(f.Finish());
    }
    std::vector<flatbuffers::Offset<z::FrontEndSetting>> fes;
    for (const auto& s : r.frontEndSettings) {
        std::vector<z::MinMax> ch;
        for (const auto& c : s.channelsHz) ch.emplace_back(c.min, c.max);
        const auto v = b.CreateVectorOfStructs(ch);
        // These are structs, stored inline in the table. The add calls take their address and copy
        // them at once, so locals are enough.
        const z::MinMax t(s.timeSec.min, s.timeSec.max), fr(s.freqHz.min, s.freqHz.max);
        z::FrontEndSettingBuilder f(b);
        f.add_channelsHz(v);
        f.add_freqHz(&fr);
        f.add_timeSec(&t);
        fes.push_back(f.Finish());
    }
    // All strings and vectors are finished here, before ZDCMetadataBuilder opens the main table;
    // only their offsets are added later.
    const auto basename = b.CreateString(r.basename);
    const auto description = b.CreateString(r.description);
    const auto fileVec = b.CreateVector(files);
    const auto fesVec = b.CreateVector(fes);
    const auto status = b.CreateString(r.status);
    const auto zdm = b.CreateString(r.zdmHash);
    const auto iqm = b.CreateString(r.iqmHash);
    // A constant, not r.version: the writer stores its own format version. The read-back test sets
    // the record's version to "9.9" and still gets "2.2.0".
    const auto version = b.CreateString("2.2.0");
    const auto uuid = b.CreateString(r.uuid);
    const z::Bounds bounds(z::MinMax(r.bounds.time.min, r.bounds.time.max),
                           z::MinMax(r.bounds.freq.min, r.bounds.freq.max),
                           z::MinMax(r.bounds.power.min, r.bounds.power.max));
    const z::TileSize tile(r.tileSize.width, r.tileSize.height);
    const z::MinMax uiF(r.uiFreqSpanHz.min, r.uiFreqSpanHz.max), uiT(r.uiTimeSpanSec.min, r.uiTimeSpanSec.max);
    z::ZDCMetadataBuilder t(b);
    // The order of the add calls decides where each field lies in the table. FlatBuffers leaves
    // out a scalar that equals its schema default, so such a call adds no value bytes.
    t.add_limitNumFFTs(r.limitNumFFTs);
    t.add_gridSec(r.gridSec);
    t.add_gridHz(r.gridHz);
    t.add_maxFreqZoom(r.maxFreqZoom);
    t.add_maxTimeZoom(r.maxTimeZoom);
    t.add_timestamp(r.timestamp);
    t.add_overlap(r.overlap);
    t.add_nfft(r.nfft);
    t.add_uuid(uuid);
    t.add_version(version);
    t.add_iqmHash(iqm);
    t.add_zdmHash(zdm);
    t.add_status(status);
    t.add_uiTimeSpanSec(&uiT);
    t.add_uiFreqSpanHz(&uiF);
    t.add_tileSize(&tile);
    t.add_frontEndSettings(fesVec);
    t.add_bounds(&bounds);
    t.add_iqFiles(fileVec);
    t.add_description(description);
    t.add_basename(basename);
    t.add_invChanOrder(r.invChanOrder);
    t.add_swapIQ(r.swapIQ);
    t.add_enableIQ(r.enableIQ);
    // Fixed as well: a record whose provider is AWS is still written, and read back, as LOCAL.
    t.add_provider(z::BackendType::LOCAL);
    b.Finish(t.Finish());
    // Copies the finished bytes out, since the builder frees its buffer when the function returns.
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The id by hand: MD5 over the MD5 texts and the parameters, height before width.
std::string id_by_hand(const IQFileList& files, std::uint64_t nfft, std::uint64_t overlap, TileSize t, bool iq,
                       bool swap, bool inv, std::uint64_t limit) {
    std::string bytes;
    // Only the MD5 text of each file enters the hash, not its name, so renaming a file keeps the
    // id. The order of the files does count.
    for (const auto& f : files) bytes += f.second;
    // Appends the n low bytes of v, lowest first, whatever the byte order of the host. For
    // example, 65536 with n = 8 becomes 00 00 01 00 00 00 00 00.
    const auto le = [&](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    };
    le(nfft, 8);
    le(overlap, 8);
    le(static_cast<std::uint32_t>(t.height), 4);
    le(static_cast<std::uint32_t>(t.width), 4);
    // Each flag takes one byte, 0 or 1. With the two files of sample_record() the input is 64 + 8
    // + 8 + 4 + 4 + 3 + 8 = 99 bytes; with no files it is 35.
    bytes.push_back(iq);
    bytes.push_back(swap);
    bytes.push_back(inv);
    le(limit, 8);
    return md5_string_hex(bytes);
}

TEST(CollectionRecord, IdsAndGoldenTable) {
    const auto r = sample_record();
    EXPECT_EQ(r->basename, id_by_hand(r->iqFiles, 65536, 32768, {1024, 512}, true, false, true, 5000));
    // An empty file list is valid: the parameters alone still give a full id of 32 digits.
    EXPECT_EQ(compute_collection_id({}, false, false, false, 0, 0, 0, {0, 0}).size(), 32u);
    EXPECT_EQ(compute_collection_id({}, false, false, false, 0, 0, 0, {0, 0}),
              id_by_hand({}, 0, 0, {0, 0}, false, false, false, 0));
    // Width and height are hashed separately, so a 2 by 1 tile and a 1 by 2 tile give different
    // ids although their area is equal.
    EXPECT_NE(compute_collection_id({}, false, false, false, 0, 8, 4, {2, 1}),
              compute_collection_id({}, false, false, false, 0, 8, 4, {1, 2}));
    EXPECT_EQ(compute_collection_id({{"x", kMd5a}}, false, false, false, 0, 8, 4, {2, 1}),
              compute_collection_id({{"renamed", kMd5a}}, false, false, false, 0, 8, 4, {2, 1}));
    EXPECT_THROW(compute_collection_id({{"x", "0123"}}, false, false, false, 0, 8, 4, {2, 1}), std::invalid_argument);
    EXPECT_THROW(compute_collection_id({{"x", std::string(32, 'A')}}, false, false, false, 0, 8, 4, {2, 1}),
                 std::invalid_argument);

    const auto bytes = zdc_flatbuffer_bytes(*r);
    // Comparing whole buffers also catches a change in layout or field order, which reading the
    // fields back would not show.
    EXPECT_EQ(bytes, golden_bytes(*r));
    EXPECT_EQ(plain_zdc_hash(*r), blake3_hex(bytes.data(), bytes.size()));

    // Read back: stored values, the display texts, the recomputed id.
    r->provider = BackendType::AWS;
    r->version = "9.9";
    const std::string id = r->basename;
    // The changed basename goes into the table, but the reader works the id out again from the MD5
    // texts and parameters, so the original id comes back.
    r->basename = "changed";
    const auto back = ZDCMetadata::fromFlatBuffer(zdc_flatbuffer_bytes(*r), test::logger_for_tests());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->basename, id);
    EXPECT_EQ(back->provider, BackendType::LOCAL);
    EXPECT_EQ(back->version, "2.2.0");
    EXPECT_EQ(back->iqFiles, r->iqFiles);
    EXPECT_EQ(back->nfft, 65536u);
    EXPECT_EQ(back->limitNumFFTs, 5000u);
    EXPECT_EQ(back->bounds, r->bounds);
    EXPECT_EQ(back->bounds.power.max, 80.0);
    // This text comes from the start of the bounds, 1.5e9 s, and not from the timestamp field,
    // whose 1700000000 falls in November 2023.
    EXPECT_EQ(back->utcText, "2017-07-14 02:40:00 UTC");
    // 1.41e9 - 1.4e9 = 1e7 Hz, shown in MHz with three decimals.
    EXPECT_EQ(back->freqSpanText, "10.000 MHz");
    ASSERT_EQ(back->frontEndSettings.size(), 1u);
    EXPECT_EQ(back->frontEndSettings[0].channelsHz[1].max, 1.41e9);
    EXPECT_EQ(back->uuid, r->uuid);
    EXPECT_EQ(back->zdmHash, r->zdmHash);
    EXPECT_EQ(back->tileSize.height, 512);
    EXPECT_EQ(back->encryption_key, AesKey{}) << "the key is not in the table";
}

TEST(CollectionRecord, DamagedOrIncompleteTablesAreRefused) {
    const auto r = sample_record();
    const auto good = zdc_flatbuffer_bytes(*r);
    test::LogCapture log("Engine", spdlog::level::warn);
    const auto refused = [&](std::vector<std::uint8_t> bytes) {
        return ZDCMetadata::fromFlatBuffer(bytes, test::logger_for_tests()) == nullptr;
    };
    EXPECT_TRUE(refused(std::vector<std::uint8_t>(good.begin(), good.begin() + 11)));
    auto zero_root = good;
    // The first four bytes hold the offset of the root table, so zero makes the root point at the
    // offset itself.
    zero_root[0] = zero_root[1] = zero_root[2] = zero_root[3] = 0;
    EXPECT_TRUE(refused(zero_root));
    auto past = good;
    // Byte 3 is the highest byte of the little-endian root offset, which becomes at least
    // 0x7f000000, far past the end of this small buffer.
    past[3] = 0x7f;
    EXPECT_TRUE(refused(past));
    // Cuts the buffer at every seventh length, beginning with no bytes at all. Each cut must end
    // in a null result, not in a crash or a partly filled record.
    for (std::size_t n = 0; n < good.size(); n += 7) {
        EXPECT_TRUE(refused(std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))))
            << n;
    }
    EXPECT_TRUE(log.contains("Could not verify ZDCMetadata"));

    // A table that verifies but lacks a field the reader needs (here: bounds and status).
    flatbuffers::FlatBufferBuilder b(1024);
    const auto d = b.CreateString("x");
    z::ZDCMetadataBuilder t(b);
    t.add_description(d);
    b.Finish(t.Finish());
    EXPECT_TRUE(refused({b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()}));

    // A buffer without uuid gets a fresh one; a stored provider of 3 reads as -1.
    flatbuffers::FlatBufferBuilder c(1024);
    const auto desc = c.CreateString("d");
    const auto status = c.CreateString("s");
    // A default-constructed struct is all zeros. Being present is enough for the reader here:
    // zero-width bounds and spans are accepted.
    const z::Bounds bounds;
    const z::TileSize tile(1, 1);
    const z::MinMax mm;
    z::ZDCMetadataBuilder u(c);
    u.add_description(desc);
    u.add_status(status);
    u.add_bounds(&bounds);
    u.add_tileSize(&tile);
    u.add_uiFreqSpanHz(&mm);
    u.add_uiTimeSpanSec(&mm);
    u.add_provider(static_cast<z::BackendType>(3));
    c.Finish(u.Finish());
    // The same bytes are read twice, so the two different uuids can only come from the reader
    // making one per read.
    const std::vector<std::uint8_t> bare(c.GetBufferPointer(), c.GetBufferPointer() + c.GetSize());
    const auto one = ZDCMetadata::fromFlatBuffer(bare, test::logger_for_tests());
    const auto two = ZDCMetadata::fromFlatBuffer(bare, test::logger_for_tests());
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->uuid.size(), 36u);
    EXPECT_NE(one->uuid, two->uuid);
    EXPECT_EQ(one->provider, no_backend);
}

// Times and durations far outside any recording (a damaged or hostile file) are refused where they
// enter, before any text is made from them; the texts themselves never overflow either.
TEST(CollectionRecord, OutOfRangeTimesAreRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The name labels a failing case; edit puts a bad time or duration into one field of an
    // otherwise good record, so a refusal can be traced to that field.
    struct Case {
        const char* name;
        std::function<void(ZDCMetadata&)> edit;
    };
    const Case cases[] = {
        {"start 1e300", [](ZDCMetadata& r) { r.bounds.time.min = 1e300; }},
        {"end -1e300", [](ZDCMetadata& r) { r.bounds.time.max = -1e300; }},
        {"start not a number", [nan](ZDCMetadata& r) { r.bounds.time.min = nan; }},
        {"end infinite", [inf](ZDCMetadata& r) { r.bounds.time.max = inf; }},
        {"tile height 1e300 s", [](ZDCMetadata& r) { r.gridSec = 1e300; }},
        {"view span", [](ZDCMetadata& r) { r.uiTimeSpanSec.max = 1e300; }},
        {"front-end time", [inf](ZDCMetadata& r) { r.frontEndSettings[0].timeSec.min = -inf; }},
    };
    test::LogCapture log("Engine", spdlog::level::warn);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sample_record();
        c.edit(*r);
        // The writer accepts the bad value without complaint; it is the reader that refuses it.
        EXPECT_EQ(ZDCMetadata::fromFlatBuffer(zdc_flatbuffer_bytes(*r), test::logger_for_tests()), nullptr);
    }
    EXPECT_TRUE(log.contains("Could not verify ZDCMetadata"));
    auto edge = sample_record();
    // The upper side of the limit: 9.9e10 s, a span of over 3000 years, is still accepted.
    edge->bounds.time = {0.0, 9.9e10};
    EXPECT_NE(ZDCMetadata::fromFlatBuffer(zdc_flatbuffer_bytes(*edge), test::logger_for_tests()), nullptr);

    for (const double v : {1e300, -1e300, nan, inf}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(format_time_utc(v), "invalid time UTC");
        EXPECT_EQ(format_time_local_time(v), "invalid time");
        EXPECT_EQ(format_duration(v), "invalid duration");
        auto r = sample_record();
        // With a start of 0 the duration equals v itself, so the description has to format the bad
        // number.
        r->bounds.time = {0.0, v};
        ZelCollection c(r);
        const std::string text = c.description();
        // "invalid duration" has 16 characters, and the duration is the last part of the
        // description.
        EXPECT_EQ(text.substr(text.size() - 16), "invalid duration");
    }
}

TEST(CollectionRecord, BoundsLabels) {
    // t0 is 03:04:05 UTC on 2 January 2024. The literal time expected below is a local one, so it
    // holds where the local zone is at UTC offset 0 on that date.
    const double t0 = 1704164645.0, t1 = t0 + 10, f0 = 1.0e9, f1 = 1.0015e9, p0 = -3, p1 = 4;
    const BoundsLabel a(t0, t1, f0, f1, p0, p1);
    const BoundsLabel b(t0, t1, f0, f1, p0, p1);
    EXPECT_EQ(a.bounds, BoundsBox(t0, t1, f0, f1, p0, p1));
    EXPECT_EQ(a.bounds, b.bounds);
    EXPECT_EQ(a.uuid.size(), 36u);
    EXPECT_NE(a.uuid, b.uuid) << "two labels differ only in their uuid";
    EXPECT_EQ(a.timeText, b.timeText);
    EXPECT_EQ(a.timeText, format_time_local_time(t0));
    EXPECT_EQ(a.timeText, "03:04:05 AM");
    EXPECT_EQ(a.freqSpanText, "1.500 MHz");
    // A span of zero is valid and stays in plain Hz.
    EXPECT_EQ(BoundsLabel(t0, t1, f0, f0, p0, p1).freqSpanText, "0.000 Hz");
}

TEST(CollectionRecord, CopiesAndDefaults) {
    const auto r = sample_record();
    ASSERT_TRUE(generate_key_iv(r->encryption_key, r->encryption_iv));
    const ZDCMetadata copy(*r);
    EXPECT_EQ(copy.encryption_key, r->encryption_key);
    EXPECT_EQ(copy.encryption_iv, r->encryption_iv);
    EXPECT_EQ(copy.status, r->status);
    // A copy takes over the key, the IV and the status but not the file hash, which is 64
    // characters long in the source.
    EXPECT_EQ(copy.zdmHash, "");
    const ZDCMetadata fresh({}, false, false, false, 0, 1024.0, 1.0, 0, 0, {1024, 1024});
    EXPECT_EQ(fresh.encryption_key, AesKey{});
    EXPECT_EQ(fresh.timestamp, 0);
    EXPECT_EQ(fresh.pixelHz(), 1.0);
    // The capitalised spelling "Local" is not recognised and gives no_backend instead of an
    // exception.
    EXPECT_EQ(backend_type_from_string("Local"), no_backend);
    EXPECT_EQ(backend_type_to_string(no_backend), "UNKNOWN");
    ZelCollection c(r);
    c.name = "n";
    c.version = 2;
    // Changed after c was built from r, yet the text below shows it, so the description is made
    // from the shared record at the time of the call. 3723.5 s is 1 h, 2 min and 3.5 s; hours and
    // minutes are padded to two digits, seconds are not.
    r->bounds.time = {0.0, 3723.5};
    const std::string text = c.description();
    EXPECT_EQ(text.substr(0, 5), "n(2) ");
    EXPECT_EQ(text.substr(text.size() - 11), "01:02:3.500");
}

// Runs cmd through the shell and returns its output with the error output mixed in. The pclose
// deleter waits for the command to end, so files it wrote are complete when this returns. If popen
// fails, the result is empty.
std::string run(const std::string& cmd) {
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen((cmd + " 2>&1").c_str(), "r"), pclose);
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p.get()) != nullptr) out += buf;
    return out;
}

TEST(Encryption, InteroperatesWithTheOpensslCommand) {
    test::TempDir dir;
    AesKey key;
    AesIv iv;
    ASSERT_TRUE(generate_key_iv(key, iv));
    const auto k = key_to_hex(key);
    const auto v = iv_to_hex(iv);
    // Sizes around the 16-byte cipher block, where padding changes, plus empty input and one long
    // input.
    for (const std::size_t size : {0u, 1u, 15u, 16u, 17u, 100000u}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> plain(size);
        for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
        std::vector<std::uint8_t> cipher;
        ASSERT_TRUE(aes256cbc_encrypt(plain, key, iv, cipher, test::logger_for_tests()));
        // Padding always adds 1 to 16 bytes: 15 bytes become 16, but 16 become 32 because a full
        // block of padding follows.
        EXPECT_EQ(cipher.size(), (size / 16 + 1) * 16);
        const auto c = (dir / "c.bin").string();
        const auto p = (dir / "p.bin").string();
        // The temporary stream is closed at the end of the statement, so the data is on file
        // before openssl opens it.
        std::ofstream(c, std::ios::binary)
            .write(reinterpret_cast<const char*>(cipher.data()), static_cast<std::streamsize>(cipher.size()));
        run(fmt::format("openssl enc -d -aes-256-cbc -K {} -iv {} -in {} -out {}", k, v, c, p));
        std::ifstream in(p, std::ios::binary);
        const std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(got, plain);

        // And the other way round.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
        run(fmt::format("openssl enc -aes-256-cbc -K {} -iv {} -in {} -out {}", k, v, p, c));
        std::ifstream cin(c, std::ios::binary);
        const std::vector<std::uint8_t> theirs((std::istreambuf_iterator<char>(cin)), {});
        std::vector<std::uint8_t> back;
        ASSERT_TRUE(aes256cbc_decrypt(theirs, key, iv, back, test::logger_for_tests()));
        EXPECT_EQ(back, plain);
    }
    // A wrong key fails (almost always by its padding) and never logs the key or the IV.
    test::LogCapture log("Engine", spdlog::level::trace);
    std::vector<std::uint8_t> cipher, back;
    ASSERT_TRUE(aes256cbc_encrypt(std::vector<std::uint8_t>(40, 1), key, iv, cipher, test::logger_for_tests()));
    AesKey wrong = key;
    // One flipped bit is enough to make the decrypted padding meaningless.
    wrong[0] ^= 1;
    EXPECT_FALSE(aes256cbc_decrypt(cipher, wrong, iv, back, test::logger_for_tests()));
    // 15 bytes are not a whole number of blocks, so this cannot be a valid ciphertext under any
    // key.
    EXPECT_FALSE(aes256cbc_decrypt(std::vector<std::uint8_t>(15, 0), key, iv, back, test::logger_for_tests()));
    // The capture runs at trace level, so even the most detailed messages are searched for the hex
    // texts of the key and IV.
    EXPECT_EQ(log.text().find(k), std::string::npos);
    EXPECT_EQ(log.text().find(v), std::string::npos);
    AesKey parsed{};
    hex_to_key(parsed, k);
    EXPECT_EQ(parsed, key);
    EXPECT_EQ(hex_to_iv(v), iv);
    EXPECT_EQ(hex_to_iv("123"), AesIv{});
}

// The cipher's length is a signed 32-bit count: a longer input is refused before anything is read,
// never cut short or wrapped. The input is address space only (never touched, so no memory used).
TEST(Encryption, InputsBeyondTheCiphersLengthAreRefused) {
    // One more than the longest accepted input, 2147483615 bytes, which is 32 below the largest
    // signed 32-bit value.
    const std::size_t size = aes_max_input + 1;
    void* area = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(area), size);
    AesKey key{};
    AesIv iv{};
    test::LogCapture log("Engine", spdlog::level::debug);
    // Filled beforehand to show that a refused call leaves the caller's output as it was.
    std::vector<std::uint8_t> out{1, 2, 3};
    EXPECT_FALSE(aes256cbc_encrypt(huge, key, iv, out, test::logger_for_tests()));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(aes256cbc_decrypt(huge, key, iv, out, test::logger_for_tests()));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(log.contains("Input of 2147483616 bytes is too long to encrypt"));
    EXPECT_TRUE(log.contains("Input of 2147483616 bytes is too long to decrypt"));
    // The span refers to this mapping, so it is released only after the last call that receives
    // the span.
    munmap(area, size);
}

}  // namespace
}  // namespace zelvane

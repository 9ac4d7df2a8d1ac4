// The archive list is outside input: built here with the builder (as the producer would), then
// cut, retyped and poisoned to show that every bad list is a clear refusal, never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "archive/archive_list.hpp"
#include "oda_file_list_generated.h"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

namespace fbo = fb::oda;

// Fills nearly every field with a telling value, so that one lost or swapped in the round trip
// shows up. It does not call update_bounds, so any plot outline found on a record that was read
// back was computed by the reader.
OpenDataArchiveFile sample(const std::string& object, double mhz, double start, const std::string& link) {
    OpenDataArchiveFile f;
    f.object = object;
    f.center_frequency = mhz;
    f.start_utc = start;
    f.duration = 300.0;
    f.bandwidth = 187.5;
    f.downlink_link = link;
    f.md5_sum = "0123456789abcdef0123456789abcdef";
    f.size_bytes = 1234567890ULL;
    f.tbin = 3.4133333e-7;
    f.azimuth = 12.5;
    f.declination = -4.25;
    f.right_ascension = 77.0;
    f.mjd_time = 59000.5;
    f.packet_index = 7;
    f.packet_size = 8192;
    f.scan = 3;
    f.scan_remaining = 1.5;
    f.scan_length = 600.0;
    f.zenith_angle = 30.0;
    f.telescope = "GBT";
    f.file_type = "GUPPI";
    f.observer = "someone";
    f.utc_time = "2020-01-01T00:00:00";
    f.header_errs = "";
    return f;
}

// Copies the shared pointers in set order so that tests can index by position. The records stay
// alive through these copies even when the set was a temporary.
std::vector<ODAFilePtr> as_vector(const ODAFileSet& s) { return {s.begin(), s.end()}; }

TEST(ArchiveList, RoundTripKeepsEveryFieldAndOrdersTheSet) {
    std::vector<OpenDataArchiveFile> files = {
        sample("Voyager", 1500.0, 200.0, "https://host/d/b.raw"),
        sample("TRAPPIST", 1400.0, 100.0, "https://host/d/a.raw"),
        sample("Voyager", 1400.0, 300.0, "https://host/d/c.raw"),
        sample("Voyager", 1500.0, 100.0, "https://host/d/d.raw"),
    };
    const auto bytes = build_archive_list(files);
    const auto set = read_archive_list(bytes.data(), bytes.size());
    ASSERT_EQ(set->size(), 4u);
    const auto v = as_vector(*set);
    // object, then centre frequency, then start time; index = position in the list's vector.
    EXPECT_EQ(v[0]->index, 1u);
    // TRAPPIST (input 1) sorts before the Voyager files. Of those, 1400 MHz (input 2) comes first,
    // and of the two at 1500 MHz the start time 100 (input 3) comes before 200 (input 0).
    EXPECT_EQ(v[1]->index, 2u);
    EXPECT_EQ(v[2]->index, 3u);
    EXPECT_EQ(v[3]->index, 0u);
    // The last record in set order is input 0, so the two are compared field by field. Exact
    // equality holds for the doubles because they are stored in binary, not as text.
    const auto& r = *v[3];
    const auto& f = files[0];
    EXPECT_EQ(r.downlink_link, f.downlink_link);
    EXPECT_EQ(r.md5_sum, f.md5_sum);
    EXPECT_EQ(r.size_bytes, f.size_bytes);
    EXPECT_EQ(r.tbin, f.tbin);
    EXPECT_EQ(r.azimuth, f.azimuth);
    EXPECT_EQ(r.declination, f.declination);
    EXPECT_EQ(r.right_ascension, f.right_ascension);
    EXPECT_EQ(r.mjd_time, f.mjd_time);
    EXPECT_EQ(r.packet_index, f.packet_index);
    EXPECT_EQ(r.packet_size, f.packet_size);
    EXPECT_EQ(r.scan, f.scan);
    EXPECT_EQ(r.scan_remaining, f.scan_remaining);
    EXPECT_EQ(r.scan_length, f.scan_length);
    EXPECT_EQ(r.zenith_angle, f.zenith_angle);
    EXPECT_EQ(r.duration, f.duration);
    EXPECT_EQ(r.bandwidth, f.bandwidth);
    EXPECT_EQ(r.telescope, "GBT");
    EXPECT_EQ(r.file_type, "GUPPI");
    EXPECT_EQ(r.observer, "someone");
    EXPECT_EQ(r.utc_time, f.utc_time);
    // The file name is the part of the link after its last slash.
    EXPECT_EQ(r.file_name(), "b.raw");
    // These flags describe local state that the list does not carry, so they must start out false.
    EXPECT_FALSE(r.in_next_collection || r.addable || r.in_previous_job || r.downloaded);
    // Plot outline: (f_lo,t0) (f_lo,t1) (f_hi,t1) (f_hi,t0) (f_lo,t0).
    const double lo = 1500.0 - 93.75, hi = 1500.0 + 93.75;
    // Half of the 187.5 bandwidth on each side of 1500 gives 1406.25 and 1593.75; the start 200
    // plus the duration 300 gives the end 500.
    EXPECT_EQ(r.plot_freq, (std::array<double, 5>{lo, lo, hi, hi, lo}));
    EXPECT_EQ(r.plot_time, (std::array<double, 5>{200.0, 500.0, 500.0, 200.0, 200.0}));
    EXPECT_EQ(r.plot_freq_data()[2], hi);
    EXPECT_EQ(r.plot_time_data()[1], 500.0);
}

TEST(ArchiveList, OrderCases) {
    struct Case {
        const char* what;
        OpenDataArchiveFile a, b;  // a must order before b
    };
    auto with_index = [](OpenDataArchiveFile f, std::uint64_t i) {
        f.index = i;
        return f;
    };
    // In each pair the keys after the one under test favour b, so a comparison that skipped the
    // tested key would give the opposite answer. For the unsigned case, 0xc3 is 195 and sorts
    // after 'z' at 122; as a signed char it would be negative and sort before.
    const std::vector<Case> cases = {
        {"upper case before lower case", with_index(sample("Zeta", 1, 1, ""), 9),
         with_index(sample("alpha", 1, 1, ""), 0)},
        {"prefix before longer name", with_index(sample("HD", 9, 9, ""), 9), with_index(sample("HD1", 1, 1, ""), 0)},
        {"bytes compare unsigned", with_index(sample("z", 9, 9, ""), 9), with_index(sample("\xc3\xa9", 1, 1, ""), 0)},
        {"then centre frequency", with_index(sample("A", 1400, 9, ""), 9), with_index(sample("A", 1500, 1, ""), 0)},
        {"then start time", with_index(sample("A", 1400, 1, ""), 9), with_index(sample("A", 1400, 2, ""), 0)},
        {"then list index", with_index(sample("A", 1400, 1, ""), 3), with_index(sample("A", 1400, 1, ""), 4)},
    };
    const ODAFileCompare less;
    for (const auto& c : cases) {
        auto a = std::make_shared<OpenDataArchiveFile>(c.a), b = std::make_shared<OpenDataArchiveFile>(c.b);
        EXPECT_TRUE(less(a, b)) << c.what;
        // The reverse must be false as well: a comparison that is true both ways is no strict
        // order and would break the set.
        EXPECT_FALSE(less(b, a)) << c.what;
    }
}

// The reader orders the list on its own keys before the records exist; the set it returns must
// be exactly the plain ODAFileCompare order, also for a shuffled list full of ties (same name,
// frequency and start; names that are prefixes of others; case and high bytes; -0 and 0).
TEST(ArchiveList, ShuffledListWithTiesReadsInCompareOrder) {
    const std::vector<std::string> names = {"A", "AB", "B", "a", "\xc3\xa9", "HD", "HD1", "Zeta", "z"};
    // 0.0 and -0.0 compare equal, so files that differ only in that sign are ties and must be
    // ordered by start time and then index, not by the bits of the number.
    const std::vector<double> mhz = {1400.0, 1500.0, 0.0, -0.0};
    std::vector<OpenDataArchiveFile> files;
    // 7 and 9 share no factor, so the names cycle through all nine. With at most 9 x 4 x 4 = 144
    // different keys for 3000 files, most keys are shared by many files and the index has to
    // decide.
    for (std::size_t i = 0; i < 3000; ++i) {
        files.push_back(sample(names[(i * 7) % names.size()], mhz[(i / 3) % mhz.size()],
                               static_cast<double>((i / 5) % 4), "https://h/f" + std::to_string(i) + ".raw"));
    }
    std::mt19937 rng(11);
    std::shuffle(files.begin(), files.end(), rng);
    const auto bytes = build_archive_list(files);
    const auto read = as_vector(*read_archive_list(bytes.data(), bytes.size()));

    std::vector<ODAFilePtr> plain;
    for (std::size_t i = 0; i < files.size(); ++i) {
        plain.push_back(std::make_shared<OpenDataArchiveFile>(files[i]));
        // The index is the position after the shuffle, which is also the position in the built
        // list and so the index the reader assigns.
        plain.back()->index = i;
    }
    // std::sort is not stable, but the index as last key leaves no two records equal, so there is
    // only one correct order to compare with.
    std::sort(plain.begin(), plain.end(), ODAFileCompare{});
    ASSERT_EQ(read.size(), plain.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        ASSERT_EQ(read[i]->index, plain[i]->index) << "position " << i;
        // A matching index alone could hide a record filled from the wrong element; the link,
        // unique to each file, rules that out.
        ASSERT_EQ(read[i]->downlink_link, plain[i]->downlink_link) << "position " << i;
    }
}

// The reader tells names apart by where the buffer keeps them before it compares their bytes:
// a name a producer stored once for many files and a name stored again for each file must both
// order as their bytes do, also with many more names than the reader's first guess of room.
TEST(ArchiveList, NamesStoredOnceOrPerFileReadInCompareOrder) {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<std::string> names;
    // 37 and 300 share no factor, so each of the 300 names appears exactly once but out of order:
    // OBJ0, OBJ37, OBJ74 and so on.
    for (int n = 0; n < 300; ++n) names.push_back("OBJ" + std::to_string((n * 37) % 300));
    std::vector<flatbuffers::Offset<flatbuffers::String>> shared;
    // FlatBuffers cannot create a string while a table is being built, so the shared names are
    // written ahead of all the tables, and each file's own strings before its builder starts.
    for (const auto& n : names) shared.push_back(fbb.CreateString(n));
    std::vector<OpenDataArchiveFile> files;
    std::vector<flatbuffers::Offset<fbo::ODAFileTable>> tables;
    std::mt19937 rng(5);
    for (std::size_t i = 0; i < 6000; ++i) {
        const std::size_t n = rng() % names.size();
        OpenDataArchiveFile f;
        f.object = names[n];
        f.center_frequency = static_cast<double>(rng() % 3);
        f.start_utc = static_cast<double>(rng() % 4);
        f.downlink_link = "https://h/f" + std::to_string(i) + ".raw";
        const auto link = fbb.CreateString(f.downlink_link);
        // CreateString writes a new copy on each call. Even files point at the shared name and odd
        // files get their own, so equal names occur both at the same offset and at different ones.
        const auto object = i % 2 == 0 ? shared[n] : fbb.CreateString(f.object);  // once, or again
        fbo::ODAFileTableBuilder b(fbb);
        b.add_object(object);
        b.add_downlink_link(link);
        b.add_center_frequency(f.center_frequency);
        b.add_start_utc(f.start_utc);
        tables.push_back(b.Finish());
        // The index is not written to the buffer; it is set here only for the expected order, and
        // the reader has to arrive at the same number from the position.
        f.index = i;
        files.push_back(std::move(f));
    }
    fbb.Finish(fbo::CreateODAFileListTable(fbb, fbb.CreateVector(tables)));
    const auto read = as_vector(*read_archive_list(fbb.GetBufferPointer(), fbb.GetSize()));

    std::vector<ODAFilePtr> plain;
    for (const auto& f : files) plain.push_back(std::make_shared<OpenDataArchiveFile>(f));
    std::sort(plain.begin(), plain.end(), ODAFileCompare{});
    ASSERT_EQ(read.size(), plain.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        ASSERT_EQ(read[i]->index, plain[i]->index) << "position " << i;
        ASSERT_EQ(read[i]->object, plain[i]->object) << "position " << i;
    }
}

TEST(ArchiveList, EqualKeysBothEnterByListPosition) {
    const auto bytes = build_archive_list(
        {sample("A", 1400, 5, "https://h/x.raw"), sample("A", 1400, 5, "https://h/y.raw")});
    const auto v = as_vector(*read_archive_list(bytes.data(), bytes.size()));
    // Name, frequency and start are all equal here. Without the index as a last key the set would
    // treat the second file as a duplicate and drop it.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->file_name(), "x.raw");
    EXPECT_EQ(v[1]->file_name(), "y.raw");
}

TEST(ArchiveList, MissingVectorAndMissingFieldsReadAsEmpty) {
    {
        flatbuffers::FlatBufferBuilder fbb;
        // The root table is written with no vector at all, which is different from an empty vector
        // and must still read as an empty list.
        fbb.Finish(fbo::CreateODAFileListTable(fbb));
        EXPECT_TRUE(read_archive_list(fbb.GetBufferPointer(), fbb.GetSize())->empty());
    }
    flatbuffers::FlatBufferBuilder fbb;
    const auto obj = fbb.CreateString("Only");
    // Only the object and a zero bandwidth are added. Absent strings must read as empty and absent
    // numbers as zero, without a null pointer being followed.
    fbo::ODAFileTableBuilder b(fbb);
    b.add_object(obj);
    b.add_bandwidth(0.0);
    const auto t = b.Finish();
    fbb.Finish(fbo::CreateODAFileListTable(fbb, fbb.CreateVector(std::vector{t})));
    const auto set = read_archive_list(fbb.GetBufferPointer(), fbb.GetSize());
    ASSERT_EQ(set->size(), 1u);
    const auto& r = **set->begin();
    EXPECT_EQ(r.object, "Only");
    EXPECT_EQ(r.downlink_link, "");
    EXPECT_EQ(r.md5_sum, "");
    EXPECT_EQ(r.header_errs, "");
    EXPECT_EQ(r.center_frequency, 0.0);
    EXPECT_EQ(r.size_bytes, 0u);
    // A zero-width band still gets its closed five-point outline.
    EXPECT_EQ(r.plot_freq, (std::array<double, 5>{0, 0, 0, 0, 0}));
    EXPECT_EQ(r.plot_time[0], r.plot_time[4]);
}

// Raw lists the builder of the real schema would never write.
std::vector<std::uint8_t> finish(flatbuffers::FlatBufferBuilder& fbb) {
    // Copies the bytes out because the builder owns its buffer and is destroyed when the calling
    // function returns.
    return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

std::vector<std::uint8_t> element_without_object() {
    flatbuffers::FlatBufferBuilder fbb;
    const auto link = fbb.CreateString("https://h/a.raw");
    // By hand: the generated builder refuses (asserts) a table without its required field.
    auto start = fbb.StartTable();
    // A vtable begins with two 16-bit sizes, so a field's offset is 4 + 2 x slot: slot 4 gives 12
    // here, and slots 8 and 21 give 20 and 46 in the functions below.
    fbb.AddOffset(12, link);  // slot 4, downlink_link
    const auto t = fbb.EndTable(start);
    const auto vec = fbb.CreateVector(std::vector{flatbuffers::Offset<void>(t)});
    start = fbb.StartTable();
    // Offset 4 is slot 0 of the root table, where the reader looks for the vector of files.
    fbb.AddOffset(4, vec);
    fbb.Finish(flatbuffers::Offset<void>(fbb.EndTable(start)));
    return finish(fbb);
}

// The vector sits where the list of tables belongs, so its plain numbers would be followed as
// table offsets; 0x7ffffff0, for one, points far beyond the end of this small buffer.
std::vector<std::uint8_t> vector_of_scalars() {
    flatbuffers::FlatBufferBuilder fbb;
    const auto v = fbb.CreateVector(std::vector<std::uint32_t>{0x7ffffff0u, 3, 0xffffffffu});
    const auto start = fbb.StartTable();
    fbb.AddOffset(4, v);
    fbb.Finish(flatbuffers::Offset<void>(fbb.EndTable(start)));
    return finish(fbb);
}

std::vector<std::uint8_t> object_as_double() {
    flatbuffers::FlatBufferBuilder fbb;
    auto start = fbb.StartTable();
    // A string field is read as a 4-byte offset, so part of the double would be taken for a
    // position in the buffer. The value differs from the default passed after it, because the
    // builder leaves out fields equal to their default.
    fbb.AddElement<double>(20, 1.0e300, 0.0);  // slot 8 (object) holding a double
    const auto t = fbb.EndTable(start);
    const auto vec = fbb.CreateVector(std::vector{flatbuffers::Offset<void>(t)});
    start = fbb.StartTable();
    fbb.AddOffset(4, vec);
    fbb.Finish(flatbuffers::Offset<void>(fbb.EndTable(start)));
    return finish(fbb);
}

// The reader takes eight bytes for these fields. With only four stored, a read without
// verification would mix in neighbouring bytes or run past the end.
std::vector<std::uint8_t> frequency_as_int32() {
    flatbuffers::FlatBufferBuilder fbb;
    const auto obj = fbb.CreateString("A");
    auto start = fbb.StartTable();
    fbb.AddOffset(20, obj);
    fbb.AddElement<std::int32_t>(8, 1400, 0);  // slot 2 (double) as a 4-byte value
    fbb.AddElement<std::int32_t>(46, 7, 0);    // slot 21 (double) as a 4-byte value
    const auto t = fbb.EndTable(start);
    const auto vec = fbb.CreateVector(std::vector{flatbuffers::Offset<void>(t)});
    start = fbb.StartTable();
    fbb.AddOffset(4, vec);
    fbb.Finish(flatbuffers::Offset<void>(fbb.EndTable(start)));
    return finish(fbb);
}

// The vector repeats one table offset 1000 times. Each entry costs four bytes in the buffer but
// would become a whole record in memory, so a small input could grow very large.
std::vector<std::uint8_t> one_table_many_entries() {
    flatbuffers::FlatBufferBuilder fbb;
    const auto obj = fbb.CreateString("A");
    fbo::ODAFileTableBuilder b(fbb);
    b.add_object(obj);
    const auto t = b.Finish();
    fbb.Finish(fbo::CreateODAFileListTable(fbb, fbb.CreateVector(std::vector(1000, t))));
    return finish(fbb);
}

// The 64 tables are distinct, so the shared-table rule does not catch them, but all point at one
// text of 1 MiB. A buffer of about 1 MiB would expand to 64 MiB once each record held its own
// copy.
std::vector<std::uint8_t> one_long_text_many_tables() {
    flatbuffers::FlatBufferBuilder fbb;
    const auto big = fbb.CreateString(std::string(1 << 20, 'x'));
    std::vector<flatbuffers::Offset<fbo::ODAFileTable>> ts;
    for (int i = 0; i < 64; ++i) {
        fbo::ODAFileTableBuilder b(fbb);
        b.add_object(big);
        ts.push_back(b.Finish());
    }
    fbb.Finish(fbo::CreateODAFileListTable(fbb, fbb.CreateVector(ts)));
    return finish(fbb);
}

// Puts a good file at index 0 and the given one at index 1, which is why the expected messages
// speak of element 1.
std::vector<std::uint8_t> with(OpenDataArchiveFile f) {
    return build_archive_list({sample("A", 1, 1, "https://h/ok.raw"), f});
}

TEST(ArchiveList, MalformedListsAreClearErrors) {
    using K = ArchiveListError::Kind;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto good = build_archive_list({sample("A", 1, 1, "https://h/a.raw"), sample("B", 2, 2, "https://h/b.raw")});
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        K kind;
        const char* text;  // part of the message
    };
    // NaN compares false with everything, so it would break the ordering the set depends on. The
    // bad links fail because the part after the last slash names the local file: it may not be
    // empty, "." or "..", nor hold a backslash or a NUL. The NUL case passes its length of 19
    // explicitly, as a C string would end after "a.raw".
    std::vector<Case> cases = {
        {"empty", {}, K::NOT_VERIFIED, "not a valid archive file list"},
        {"three bytes", {1, 2, 3}, K::NOT_VERIFIED, "not a valid"},
        {"root offset outside", {0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0}, K::NOT_VERIFIED, "not a valid"},
        {"element without object", element_without_object(), K::NOT_VERIFIED, "not a valid"},
        {"vector of scalars, not tables", vector_of_scalars(), K::NOT_VERIFIED, "not a valid"},
        {"object slot holding a double", object_as_double(), K::NOT_VERIFIED, "not a valid"},
        {"doubles stored as 4-byte values", frequency_as_int32(), K::NOT_VERIFIED, "not a valid"},
        {"NaN centre frequency", with(sample("A", nan, 1, "https://h/n.raw")), K::NAN_VALUE,
         "element 1 has center_frequency NaN"},
        {"NaN start time", with(sample("A", 1, nan, "https://h/n.raw")), K::NAN_VALUE, "element 1 has start_utc NaN"},
        {"link naming the parent", with(sample("A", 1, 1, "https://h/..")), K::BAD_NAME, "element 1"},
        {"link naming the directory", with(sample("A", 1, 1, "https://h/d/.")), K::BAD_NAME, "download file name"},
        {"link ending in a slash", with(sample("A", 1, 1, "https://h/d/")), K::BAD_NAME, "download file name"},
        {"backslash in the name", with(sample("A", 1, 1, "https://h/..\\..\\x.raw")), K::BAD_NAME,
         "download file name"},
        {"NUL in the name", with(sample("A", 1, 1, std::string("https://h/a.raw\0.sh", 19))), K::BAD_NAME,
         "download file name"},
        {"entries sharing one table", one_table_many_entries(), K::SHARED_ELEMENT, "same table"},
        {"one long text behind many tables", one_long_text_many_tables(), K::TEXT_BUDGET, "expand beyond"},
    };
    // Every cut of a good list is refused.
    for (std::size_t cut : {good.size() - 1, good.size() / 2, std::size_t{40}, std::size_t{4}}) {
        // The cuts range from one missing byte down to four bytes, which hold just the root offset
        // and nothing it could point to.
        cases.push_back({"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)),
                         K::NOT_VERIFIED, "not a valid"});
    }
    for (const auto& c : cases) {
        // EXPECT_THROW could not look at the kind and the message, hence the try block. An
        // accepted list is a non-fatal failure, so the remaining cases still run.
        try {
            read_archive_list(c.bytes.data(), c.bytes.size());
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ArchiveListError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // Hostile texts that are not file names (the object, other strings) are kept as data.
    const auto odd = with(sample("%s%n\x1b[2J", 1, 1, "https://h/fine.raw"));
    EXPECT_EQ(read_archive_list(odd.data(), odd.size())->size(), 2u);
}

TEST(ArchiveList, AMillionFilesLoad) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "single-threaded; its size is beyond the thread checker's memory";
#endif
    // Small elements, one shared object name: the verifier's table limit must follow the size.
    flatbuffers::FlatBufferBuilder fbb;
    // All the files refer to this one string. A single letter keeps the expanded text small, so
    // the text limit that refuses the long shared name does not stop a large honest list.
    const auto obj = fbb.CreateString("A");
    // The FlatBuffers verifier stops at 1,000,000 tables by default. A million elements and the
    // root table make one more than that, so this list loads only with a raised limit.
    constexpr std::size_t n = 1000000;
    std::vector<flatbuffers::Offset<fbo::ODAFileTable>> ts;
    ts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        fbo::ODAFileTableBuilder b(fbb);
        b.add_object(obj);
        b.add_start_utc(static_cast<double>(i));
        ts.push_back(b.Finish());
    }
    fbb.Finish(fbo::CreateODAFileListTable(fbb, fbb.CreateVector(ts)));
    const auto set = read_archive_list(fbb.GetBufferPointer(), fbb.GetSize());
    ASSERT_EQ(set->size(), n);
    // The start times grow with the position while the other keys are equal, so set order is list
    // order and the last record has index 999,999.
    EXPECT_EQ((*set->rbegin())->index, n - 1);
}

TEST(ArchiveList, FileWriteIsAtomicAndLoadNamesTheFile) {
    test::TempDir dir;
    const std::string path = (dir.path() / "oda_files_valid.fb").string();
    // The inner catch checks the message and throws again, so that EXPECT_THROW can still check
    // the type.
    EXPECT_THROW(
        {
            try {
                load_archive_list_file(path);
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Failed to open " + path);
                throw;
            }
        },
        std::runtime_error);
    const auto bytes = build_archive_list({sample("A", 1, 1, "https://h/a.raw")});
    ASSERT_TRUE(write_archive_list_file(path, bytes));
    // Nothing may be left under the temporary name after a successful write, only the finished
    // list under its own.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_EQ(load_archive_list_file(path)->size(), 1u);
    // A write that cannot happen leaves the earlier list in place.
    std::string reason;
    // The parent directory does not exist, so the file cannot be created. The failure comes back
    // as false with a text in reason, not as an exception; the argument is optional, as the
    // earlier call shows.
    EXPECT_FALSE(write_archive_list_file((dir.path() / "missing" / "x.fb").string(), bytes, &reason));
    EXPECT_FALSE(reason.empty());
}

TEST(ArchiveList, LinkHashIsMurmurHash64AOfTheJoinedLinks) {
    // Reference values from an independent implementation of MurmurHash64A, seed 0xc70f6907.
    EXPECT_EQ(murmur_hash64a("", 0, 0), 0u);
    // MurmurHash64A works in blocks of eight bytes and treats the rest separately. Three bytes
    // exercise only the remainder, and the eight below make exactly one block with no remainder.
    EXPECT_EQ(murmur_hash64a("abc", 3, oda_link_hash_seed), 0x32d82bf8ed3dba39ULL);
    EXPECT_EQ(murmur_hash64a("12345678", 8, oda_link_hash_seed), 0x8c5b90a33a04dca5ULL);
    ODAFileSet set;
    // An empty set hashes as the empty text with the seed, which gives a fixed value other than
    // zero.
    EXPECT_EQ(hash_string_set(set), 0x553e93901e462a6eULL);
    auto b = std::make_shared<OpenDataArchiveFile>(sample("A", 1, 2, "https://example.org/b.raw"));
    auto a = std::make_shared<OpenDataArchiveFile>(sample("A", 1, 1, "https://example.org/a.raw"));
    set.insert(b);
    // For a single file the hash is that of the bare link, 25 bytes long, with nothing added
    // before or after it.
    EXPECT_EQ(hash_string_set(set), murmur_hash64a("https://example.org/b.raw", 25, oda_link_hash_seed));
    set.insert(a);  // a orders first: the links are joined in set order
    // b was inserted first, but a has the earlier start time. The hash therefore depends on the
    // contents of the set and not on the order of insertion.
    EXPECT_EQ(hash_string_set(set), 0xbc6d88dbf71592feULL);
}

}  // namespace
}  // namespace zelvane

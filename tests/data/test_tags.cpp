// Tags: table round trips, the stored entry order and image quantisation, tag files (missing,
// empty, hostile), and the cloud item form.
#include <fstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "data/display_area.hpp"
#include "data/tag.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tag_generated.h"

using namespace zelvane;

namespace {

std::shared_ptr<spdlog::logger> log() { return test::logger_for_tests(); }

// Gives the stored fields values that differ from their defaults, so a field lost or swapped on
// the way shows up in the round trip. The two vote counts differ for the same reason.
Tag full_tag() {
    Tag t("5c0ffee0-0000-4000-8000-000000000001", "local", "0123456789abcdef0123456789abcdef",
          BoundsBox(10.0, 20.0, 1.4e9, 1.41e9, -3.0, 40.0), 7, -9, "ann", "a pulsar", 1700000000123ULL);
    t.spectrum_bounds = BoundsBox(11.0, 19.0, 1.401e9, 1.409e9, 0.0, 30.0);
    t.direction = 5;
    t.image_1 = cv::Mat(4, 6, CV_32F);
    // A ramp from 2 to 10 over the 24 pixels. The single index runs through all rows because a
    // newly allocated matrix is continuous.
    for (int i = 0; i < t.image_1.rows * t.image_1.cols; ++i) t.image_1.at<float>(i) = 2.0f + 8.0f * i / 23.0f;
    t.image_2 = cv::Mat(4, 6, CV_8U, cv::Scalar(9));
    t.image_3 = cv::Mat(4, 6, CV_8U, cv::Scalar(200));
    // Three channels with different values reveal a change of channel order or a conversion to
    // grey.
    t.image_4 = cv::Mat(3, 5, CV_8UC3, cv::Scalar(1, 2, 3));
    t.updated_at_ms = 1700000000999ULL;
    t.deleted_at_ms = 1;
    t.version = 3;  // never stored
    t.up_votes = 10;
    t.down_votes = 4;
    // The argument order is not the field order: 70 and 80 become value_7 and value_8, "d" is
    // text_3 and "c" is text_2. The key is the 5 after the texts. The shorter constructor used
    // below takes the key last.
    t.entries.emplace_back("a", "b", 70, 80, "d", "c", 5, 50, 60, 0, 2, 1);
    t.entries.emplace_back("e", "f", "g", 1, 2, "h", -3);
    t.entries.emplace_back("i", "j", "k", 3, 4, "l", 5);
    t.entries.emplace_back("m", "n", "o", 5, 6, "p", 0);
    return t;
}

// Compares with exact equality, which works because the bounds are stored without quantisation.
void expect_same_box(const BoundsBox& a, const BoundsBox& b) {
    EXPECT_EQ(a.time.min, b.time.min);
    EXPECT_EQ(a.time.max, b.time.max);
    EXPECT_EQ(a.freq.min, b.freq.min);
    EXPECT_EQ(a.freq.max, b.freq.max);
    EXPECT_EQ(a.power.min, b.power.min);
    EXPECT_EQ(a.power.max, b.power.max);
}

}  // namespace

TEST(Tags, RoundTripKeepsEveryStoredField) {
    const Tag t = full_tag();
    const auto back = Tag::fromFlatBuffer(t.toFlatBuffer(), true, log());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->uuid, t.uuid);
    EXPECT_EQ(back->backend_name, "local");
    EXPECT_EQ(back->collect_id, t.collect_id);
    expect_same_box(back->tag_bounds, t.tag_bounds);
    expect_same_box(back->spectrum_bounds, t.spectrum_bounds);
    EXPECT_EQ(back->primary_id, 7);
    EXPECT_EQ(back->secondary_id, -9);
    EXPECT_EQ(back->username, "ann");
    EXPECT_EQ(back->description, "a pulsar");
    EXPECT_EQ(back->direction, 5);
    EXPECT_EQ(back->created_at_ms, 1700000000123ULL);
    EXPECT_EQ(back->updated_at_ms, 1700000000999ULL);
    EXPECT_EQ(back->deleted_at_ms, 1u);
    // The tag went in with version 3 and comes back with 0, since the version is not part of the
    // buffer.
    EXPECT_EQ(back->version, 0);
    EXPECT_EQ(back->up_votes, 10u);
    EXPECT_EQ(back->down_votes, 4u);
    // The net count is worked out on loading as 10 - 4; the stored table holds only the two
    // counts.
    EXPECT_EQ(back->net_votes, 6);
    EXPECT_EQ(cv::norm(back->image_2, t.image_2, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(back->image_3, t.image_3, cv::NORM_INF), 0.0);
    ASSERT_EQ(back->image_4.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(back->image_4, t.image_4, cv::NORM_INF), 0.0);
    // image_1 within its 8-bit quantisation: range 8 over 255 steps.
    ASSERT_EQ(back->image_1.type(), CV_32F);
    // With a peak of 10 one grey level is worth 10 / 255, about 0.039, so rounding moves a pixel
    // by at most about 0.020. The bound of about 0.031 leaves some room for float error.
    EXPECT_LE(cv::norm(back->image_1, t.image_1, cv::NORM_INF), 8.0 / 255.0);

    // Keys 5, -3, 5, 0 are stored as -3, 0, 5, 5, the two fives in their earlier order.
    ASSERT_EQ(back->entries.size(), 4u);
    EXPECT_EQ(back->entries[0].key, -3);
    EXPECT_EQ(back->entries[1].key, 0);
    EXPECT_EQ(back->entries[2].key, 5);
    EXPECT_EQ(back->entries[2].text_0, "a");
    EXPECT_EQ(back->entries[3].text_0, "i");
    // Index 2 is the first entry added in full_tag(), moved back by the sort, and the only one
    // with every value set.
    const TagEntry& e = back->entries[2];
    EXPECT_EQ(e.text_1, "b");
    EXPECT_EQ(e.text_2, "c");
    EXPECT_EQ(e.text_3, "d");
    EXPECT_EQ(e.value_5, 50);
    EXPECT_EQ(e.value_6, 60);
    EXPECT_EQ(e.value_7, 70);
    EXPECT_EQ(e.value_8, 80);
    EXPECT_EQ(e.up_votes, 2);
    EXPECT_EQ(e.down_votes, 1);
    EXPECT_EQ(e.net_votes, 1);
    // Entries take over the version of the tag that holds them.
    EXPECT_EQ(e.version, back->version);
}

TEST(Tags, FieldsAreWrittenInTheStoredOrder) {
    // The same tag built field by field in the documented order gives the same bytes.
    const Tag t = full_tag();
    // FlatBuffers places data in the order of the builder calls, so reordering calls in
    // toFlatBuffer() changes the bytes while every field still reads the same. This buffer also
    // supplies the images and scaling values that are reused below.
    const auto bytes = t.toFlatBuffer();
    const auto* stored = fb::tag::GetSizePrefixedTag(bytes.data());
    flatbuffers::FlatBufferBuilder b(1024);
    std::vector<flatbuffers::Offset<fb::tag::TagEntry>> entries;
    // Walks the entries in their unsorted order, 5, -3, 5, 0, because the entry tables themselves
    // are written in that order.
    for (const auto& e : t.entries) {
        // The strings are created before the table builder starts, since FlatBuffers does not
        // allow one object to be built inside another. The declarators run left to right, which
        // fixes where each string lands.
        const auto s0 = b.CreateString(e.text_0), s1 = b.CreateString(e.text_1), s2 = b.CreateString(e.text_2),
                   s3 = b.CreateString(e.text_3);
        fb::tag::TagEntryBuilder eb(b);
        eb.add_down_votes(e.down_votes);
        eb.add_up_votes(e.up_votes);
        eb.add_value_8(e.value_8);
        eb.add_value_7(e.value_7);
        eb.add_value_6(e.value_6);
        eb.add_value_5(e.value_5);
        eb.add_key(e.key);
        eb.add_text_3(s3);
        eb.add_text_2(s2);
        eb.add_text_1(s1);
        eb.add_text_0(s0);
        entries.push_back(eb.Finish());
    }
    const auto uuid = b.CreateString(t.uuid), backend = b.CreateString(t.backend_name),
               collect = b.CreateString(t.collect_id), user = b.CreateString(t.username),
               description = b.CreateString(t.description);
    // Takes over the encoded image bytes as they are, so the comparison is about layout and does
    // not depend on encoding the pixels a second time.
    const auto copy = [&](const flatbuffers::Vector<std::uint8_t>* v) {
        return b.CreateVector(std::vector<std::uint8_t>(v->begin(), v->end()));
    };
    const auto i1 = copy(stored->image_1()), i2 = copy(stored->image_2()), i3 = copy(stored->image_3()),
               i4 = copy(stored->image_4());
    // Sorts only the vector of offsets by key. The tables written above stay where they are.
    const auto list = b.CreateVectorOfSortedTables(&entries);
    fb::tag::TagBuilder tb(b);
    tb.add_down_votes(t.down_votes);        // 21
    tb.add_up_votes(t.up_votes);            // 20
    tb.add_deleted_at_ms(t.deleted_at_ms);  // 19
    tb.add_updated_at_ms(t.updated_at_ms);  // 18
    tb.add_created_at_ms(t.created_at_ms);  // 17
    tb.add_secondary_id(t.secondary_id);    // 6
    tb.add_primary_id(t.primary_id);        // 5
    tb.add_entries(list);                   // 22
    tb.add_image_4(i4);
    tb.add_image_3(i3);
    tb.add_image_2(i2);
    tb.add_image_1(i1);
    // Offset and scale come from the stored tag, which leaves the quantisation arithmetic to the
    // next test.
    tb.add_image_1_offset(stored->image_1_offset());    // 12
    tb.add_image_1_scale(stored->image_1_scale());      // 11
    tb.add_direction(t.direction);                      // 10
    // The bounds are a FlatBuffers struct, so the builder takes a pointer and copies the values
    // into the table; no separate object has to be created first.
    tb.add_spectrum_bounds(stored->spectrum_bounds());  // 9
    tb.add_description(description);                    // 8
    tb.add_username(user);                              // 7
    tb.add_tag_bounds(stored->tag_bounds());            // 4
    tb.add_collect_id(collect);
    tb.add_backend_name(backend);
    tb.add_uuid(uuid);
    b.FinishSizePrefixed(tb.Finish());
    // Compares the whole buffer, including the size prefix that FinishSizePrefixed() puts in
    // front.
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()));
}

TEST(Tags, ImageQuantisationWorkedValues) {
    Tag t("u", "b", "c", BoundsBox(), 0, 0, "", "", 0);
    t.image_1 = (cv::Mat_<float>(1, 3) << 2.0f, 6.0f, 10.0f);
    auto bytes = t.toFlatBuffer();
    const auto* stored = fb::tag::GetSizePrefixedTag(bytes.data());
    // The scale is 255 over the peak, 255 / 10 = 25.5, and the offset is minus the smallest value
    // times the scale, -2 x 25.5 = -51.
    EXPECT_FLOAT_EQ(stored->image_1_scale(), 25.5f);
    EXPECT_FLOAT_EQ(stored->image_1_offset(), -51.0f);
    const auto* png = stored->image_1();
    const cv::Mat pixels = cv::imdecode(cv::Mat(1, static_cast<int>(png->size()), CV_8U,
                                                const_cast<std::uint8_t*>(png->data())),
                                        cv::IMREAD_GRAYSCALE);
    // The peak maps to 10 x 25.5 - 51 = 204 and not to 255, because the scale comes from the peak
    // and not from the range.
    EXPECT_EQ(pixels.at<std::uint8_t>(2), 204);
    const auto back = Tag::fromFlatBuffer(bytes, true, log());
    // Loading undoes this as (204 + 51) / 25.5 = 10.
    EXPECT_NEAR(back->image_1.at<float>(2), 204 / 25.5 + 2.0, 1e-5);

    // No positive value: scale and offset 0 (left out) and an all-zero image.
    t.image_1 = (cv::Mat_<float>(1, 2) << -4.0f, 0.0f);
    bytes = t.toFlatBuffer();
    // The pointer is fetched again because assigning to bytes replaced the data it pointed into.
    stored = fb::tag::GetSizePrefixedTag(bytes.data());
    EXPECT_EQ(stored->image_1_scale(), 0.0f);
    const auto* table = reinterpret_cast<const flatbuffers::Table*>(stored);
    // The accessor returns the default for an absent field, so a zero from it cannot tell "left
    // out" from "stored as 0". CheckField looks in the table itself.
    EXPECT_FALSE(table->CheckField(fb::tag::Tag::VT_IMAGE_1_SCALE));
    EXPECT_FALSE(table->CheckField(fb::tag::Tag::VT_IMAGE_1_OFFSET));
    EXPECT_FALSE(table->CheckField(fb::tag::Tag::VT_DIRECTION));
    const auto zero = Tag::fromFlatBuffer(bytes, true, log());
    // cv::Size takes width before height, so this is one row of two pixels. The image keeps its
    // shape even though its values are lost.
    ASSERT_EQ(zero->image_1.size(), cv::Size(2, 1));
    EXPECT_EQ(cv::countNonZero(zero->image_1), 0);
}

TEST(Tags, WithoutInflateOnlyTheFourthImageIsDecoded) {
    const auto back = Tag::fromFlatBuffer(full_tag().toFlatBuffer(), false, log());
    ASSERT_TRUE(back);
    // An image that was not inflated is left as an empty matrix. Entries and vote counts are read
    // in full either way.
    EXPECT_TRUE(back->image_1.empty());
    EXPECT_TRUE(back->image_2.empty());
    EXPECT_TRUE(back->image_3.empty());
    EXPECT_FALSE(back->image_4.empty());
    EXPECT_EQ(back->entries.size(), 4u);
    EXPECT_EQ(back->net_votes, 6);
}

TEST(Tags, TagWithEmptyImagesSerialises) {
    const Tag t("u", "b", "c", BoundsBox(1, 2, 3, 4, 5, 6), 1, 2, "x", "y", 3);
    const auto back = Tag::fromFlatBuffer(t.toFlatBuffer(), true, log());
    ASSERT_TRUE(back);
    // An image without pixels is no error on saving and comes back empty.
    EXPECT_TRUE(back->image_1.empty());
    EXPECT_TRUE(back->image_4.empty());
    EXPECT_EQ(back->tag_bounds.power.max, 6.0);
}

TEST(Tags, TagFiles) {
    test::TempDir dir;
    const std::string path = (dir.path() / "t.zdt").string();
    const auto bytes = full_tag().toFlatBuffer();
    { std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }
    // The buffer starts 100 bytes too long and filled with 7, so a loader that only overwrote the
    // front would leave a tail behind and fail the comparison.
    std::vector<std::uint8_t> buffer(bytes.size() + 100, 7);
    const auto tag = load_tag_file(path, true, &buffer, log());
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->username, "ann");
    EXPECT_EQ(buffer, bytes);  // shrunk to the file and kept

    // Created after the good load, so the text holds only what the failing loads below log.
    test::LogCapture capture("Engine", spdlog::level::warn);
    EXPECT_FALSE(load_tag_file((dir.path() / "missing.zdt").string(), true, nullptr, log()));
    EXPECT_NE(capture.text().find("Failed to open tag file"), std::string::npos);
    { std::ofstream(path, std::ios::trunc); }
    // The file now exists with zero bytes: it opens, and verification is what rejects it. The two
    // failures log different messages, so the first cannot satisfy the second check.
    EXPECT_FALSE(load_tag_file(path, true, nullptr, log()));
    EXPECT_NE(capture.text().find("Could not verify Tag"), std::string::npos);
}

TEST(Tags, HostileBytesAreRefusedOrReadSafely) {
    const auto good = full_tag().toFlatBuffer();
    // Every truncation fails verification.
    for (std::size_t n = 0; n < good.size(); n += 7) {
        EXPECT_FALSE(Tag::fromFlatBuffer(std::vector<std::uint8_t>(good.begin(), good.begin() + n), true, log()));
    }
    // Single-byte damage anywhere never crashes: the tag is refused or read with what verifies.
    for (std::size_t i = 0; i < good.size(); ++i) {
        auto bad = good;
        // The mask flips four bits, so the byte is sure to change. The result is ignored because
        // either outcome is allowed; only a crash would fail the test.
        bad[i] ^= 0x5a;
        Tag::fromFlatBuffer(bad, true, log());
    }
    // A PNG whose header claims a huge image is never handed to the decoder.
    Tag t("u", "b", "c", BoundsBox(), 0, 0, "", "", 0);
    t.image_4 = cv::Mat(2, 2, CV_8U, cv::Scalar(1));
    auto bytes = t.toFlatBuffer();
    // Position of the first PNG byte within the buffer, so the header can be patched in place.
    const std::size_t png = fb::tag::GetSizePrefixedTag(bytes.data())->image_4()->data() - bytes.data();
    // In a PNG the width starts at byte 16 and the height at byte 20, high byte first. Setting the
    // top two bytes of each turns 2 into 0x7f7f0002, about 2.1 billion.
    for (std::size_t i : {16, 17, 20, 21}) bytes[png + i] = 0x7f;  // 2 Gpx x 2 Gpx
    const auto back = Tag::fromFlatBuffer(bytes, true, log());
    // The damage lies inside a byte vector, so the table still verifies: the tag is kept and only
    // the image is dropped.
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->image_4.empty());
}

TEST(Tags, SetFromDisplayAreaSharesThePixels) {
    DisplayArea area(cv::Size(4, 3), cv::Size(2, 2));
    area.resize(cv::Size(4, 3));
    area.bounds = BoundsBox(1, 2, 3, 4, 5, 6);
    area.direction = 3;
    Tag t("u", "b", "c", BoundsBox(), 0, 0, "", "", 0);
    t.setFromDisplayArea(area);
    // Equal data pointers mean that no pixels were copied, so a later write to the area's matrices
    // also shows in the tag. The check says something only while the matrices hold pixels, as
    // empty ones share a null pointer.
    EXPECT_EQ(t.image_1.data, area.values.data);
    EXPECT_EQ(t.image_2.data, area.mask.data);
    EXPECT_EQ(t.image_3.data, area.overlay.data);
    EXPECT_EQ(t.spectrum_bounds.freq.max, 4.0);
    EXPECT_EQ(t.direction, 3);
}

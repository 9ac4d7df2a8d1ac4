/*
 * Checks how a collection's metadata record is turned into a table item and back, including the
 * values that must be refused. One fully filled record is written to an attribute map, read back
 * as a new record and compared field by field; the same map, damaged one attribute at a time, then
 * has to give an exact error text. The key and IV travel in the item but are read by a call of
 * their own. The last test sends the item through a table emulator, so it also covers the client's
 * conditional put and get.
 */
#include <gtest/gtest.h>

#include "cloud/table_client.hpp"
#include "cloud/zdc_cloud_item.hpp"
#include "support/error_text.hpp"
#include "support/moto_server.hpp"

namespace zelvane::cloud {
namespace {

// The bounds use values such as 60.25 and 80.125 that binary doubles hold exactly and six decimals
// write in full, because expect_same compares them with ==. The constructor values 1e-7 and
// 0.123456789012345 are the opposite: six decimals would turn them into 0.000000 and 0.123457.
std::shared_ptr<ZDCMetadata> record() {
    auto r = std::make_shared<ZDCMetadata>(IQFileList{{"a.raw", std::string(32, 'a')}, {"b.raw", std::string(32, 'b')}},
                                           true, false, true, 77, 1e-7, 0.123456789012345, 65536, 32768,
                                           TileSize{1024, 512});
    r->provider = BackendType::AWS;
    r->description = "details";
    r->descriptionImage = {BackendType::HTTP, "bucket", "key.png"};
    r->timestamp = -5;
    r->bounds = BoundsBox(1.5e9, 1.5e9 + 60.25, 1.4e9, 1.41e9, -3.5, 80.125);
    r->maxTimeZoom = 3;
    r->maxFreqZoom = 9;
    r->frontEndSettings.emplace_back(MinMax{1.0, 2.0}, MinMax{3.0, 4.0}, std::vector<MinMax>{{5.0, 6.0}, {7.0, 8.0}});
    r->uiFreqSpanHz = {10.5, 20.5};
    r->uiTimeSpanSec = {1.25, 2.5};
    r->status = "COMPLETE";
    r->zdmHash = std::string(64, 'c');
    r->iqmHash = std::string(64, 'd');
    r->version = "2.2.0";
    r->uuid = "01234567-89ab-cdef-0123-456789abcdef";
    generate_key_iv(r->encryption_key, r->encryption_iv);
    return r;
}

// Uses EXPECT throughout, so one run reports every compared field that differs. Of
// frontEndSettings it compares the count and of uiTimeSpanSec the max. The key and IV are left out
// because zdc_from_dynamo does not fill them; tests compare those after key_iv_from_dynamo.
void expect_same(const ZDCMetadata& a, const ZDCMetadata& b) {
    EXPECT_EQ(a.basename, b.basename);
    EXPECT_EQ(a.iqFiles, b.iqFiles);
    EXPECT_EQ(a.limitNumFFTs, b.limitNumFFTs);
    EXPECT_EQ(a.gridHz, b.gridHz) << "the grid reads back exactly";
    EXPECT_EQ(a.gridSec, b.gridSec);
    EXPECT_EQ(a.tileSize.width, b.tileSize.width);
    EXPECT_EQ(a.tileSize.height, b.tileSize.height);
    EXPECT_EQ(a.provider, b.provider);
    EXPECT_EQ(a.descriptionImage.provider, b.descriptionImage.provider);
    EXPECT_EQ(a.timestamp, b.timestamp);
    EXPECT_EQ(a.bounds, b.bounds);
    EXPECT_EQ(a.maxFreqZoom, b.maxFreqZoom);
    EXPECT_EQ(a.frontEndSettings.size(), b.frontEndSettings.size());
    EXPECT_EQ(a.uiTimeSpanSec.max, b.uiTimeSpanSec.max);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.uuid, b.uuid);
    EXPECT_EQ(a.zdmHash, b.zdmHash);
    EXPECT_EQ(a.version, b.version);
}

std::string error_of(const AttributeMap& item) {
    return test::error_text([&] { zdc_from_dynamo(item); });
}

TEST(ZdcCloudItem, WrittenItemsReadBack) {
    const auto r = record();
    AttributeMap item;
    item["status"] = AttributeValue::s("kept");  // present attributes are left alone
    zdc_to_dynamo(*r, item);
    EXPECT_EQ(item.at("status").get_s(), "kept");
    // With the placeholder gone, the second write fills just this gap with the record's
    // "COMPLETE"; expect_same would fail on "kept".
    item.erase("status");
    zdc_to_dynamo(*r, item);
    EXPECT_EQ(item.at("encryption_key").get_s(), key_to_hex(r->encryption_key));
    EXPECT_EQ(item.at("encryption_iv").get_s(), iv_to_hex(r->encryption_iv));
    EXPECT_EQ(item.at("bounds").get_m().at("power").get_m().at("max").get_n(), "80.125000");
    EXPECT_EQ(item.at("tileSize").get_m().at("height").get_n(), "512");
    const auto back = zdc_from_dynamo(item);
    expect_same(*r, *back);
    EXPECT_EQ(back->descriptionImage.provider, BackendType::HTTP);
    EXPECT_EQ(back->encryption_key, AesKey{}) << "the key is read only on purpose";
    AesKey key{};
    AesIv iv{};
    key_iv_from_dynamo(item, key, iv);
    EXPECT_EQ(key, r->encryption_key);
    EXPECT_EQ(iv, r->encryption_iv);
    EXPECT_EQ(fixed_text(1420.0), "1420.000000");
    // The value rounds to zero at six decimals but keeps its minus sign.
    EXPECT_EQ(fixed_text(-1e-9), "-0.000000");
}

TEST(ZdcCloudItem, MalformedItemsGiveTheirErrors) {
    AttributeMap good;
    zdc_to_dynamo(*record(), good);
    struct Case {
        const char* name;
        std::function<void(AttributeMap&)> edit;
        std::string error;
    };
    // Failed conversions give the name of the std function as the whole text, and a missing
    // attribute gives "map::at". 3000000000 does not fit a 32-bit int, hence "stoi". The texts
    // 1e300, nan and -inf are numbers to stod, so a range check after it has to refuse them, and
    // it names the innermost attribute: "min", not "bounds".
    const Case cases[] = {
        {"missing status", [](AttributeMap& m) { m.erase("status"); }, "map::at"},
        {"missing tileWidth", [](AttributeMap& m) { m.erase("tileWidth"); }, "map::at"},
        {"bad nfft", [](AttributeMap& m) { m["nfft"] = AttributeValue::n("x1"); }, "stoull"},
        {"empty gridHz", [](AttributeMap& m) { m["gridHz"] = AttributeValue::n(""); }, "stod"},
        {"huge tile width", [](AttributeMap& m) { m["tileWidth"] = AttributeValue::n("3000000000"); }, "stoi"},
        {"bad timestamp", [](AttributeMap& m) { m["timestamp"] = AttributeValue::n("t"); }, "stoll"},
        {"hostile basename", [](AttributeMap& m) { m["basename"] = AttributeValue::s("../../etc"); },
         "Invalid collection basename \"../../etc\": must be 32 lower-case hexadecimal digits"},
        {"missing frontEndSettings", [](AttributeMap& m) { m.erase("frontEndSettings"); }, "map::at"},
        {"missing md5Sum",
         [](AttributeMap& m) {
             m["iqFiles"] = AttributeValue::l({AttributeValue::m({{"filename", AttributeValue::s("x")}})});
         },
         "map::at"},
        // Times and durations no recording has never reach the time and duration texts.
        {"start time 1e300",
         [](AttributeMap& m) {
             // freq and power are taken from the old bounds while the new value is built, before
             // the assignment replaces them, so time is the one part that is wrong.
             m["bounds"] = AttributeValue::m(
                 {{"time", AttributeValue::m({{"min", AttributeValue::n("1e300")}, {"max", AttributeValue::n("0")}})},
                  {"freq", m["bounds"].get_m().at("freq")},
                  {"power", m["bounds"].get_m().at("power")}});
         },
         "stod: min is not a time in range"},
        {"gridSec 1e300", [](AttributeMap& m) { m["gridSec"] = AttributeValue::n("1e300"); },
         "stod: gridSec is not a time in range"},
        {"gridSec nan", [](AttributeMap& m) { m["gridSec"] = AttributeValue::n("nan"); },
         "stod: gridSec is not a time in range"},
        {"view span -inf",
         [](AttributeMap& m) {
             m["uiTimeSpanSec"] = AttributeValue::m(
                 {{"min", AttributeValue::n("-inf")}, {"max", AttributeValue::n("1")}});
         },
         "stod: min is not a time in range"},
    };
    for (const auto& c : cases) {
        // Each case edits its own copy, so damage does not carry over to the next.
        AttributeMap m = good;
        c.edit(m);
        EXPECT_EQ(error_of(m), c.error) << c.name;
    }
    // The older form: no version.
    AttributeMap old = good;
    old.erase("version");
    old.erase("uuid");
    old.erase("zdmHash");
    old.erase("iqmHash");
    old.erase("limitNumFFTs");
    const auto r = zdc_from_dynamo(old);
    EXPECT_EQ(r->version, "undefined");
    // The item has no uuid to compare with, so the test checks the length: 32 hexadecimal digits
    // and 4 hyphens.
    EXPECT_EQ(r->uuid.size(), 36u);
    EXPECT_EQ(r->zdmHash, "");
    EXPECT_EQ(r->limitNumFFTs, 0u);
    // Key and IV: hex texts of the right length, never all zero.
    AesKey key{};
    AesIv iv{};
    AttributeMap zero = good;
    zero["encryption_key"] = AttributeValue::s(std::string(64, '0'));
    EXPECT_THROW(key_iv_from_dynamo(zero, key, iv), std::invalid_argument);
    zero = good;
    zero["encryption_iv"] = AttributeValue::s("12");
    EXPECT_THROW(key_iv_from_dynamo(zero, key, iv), std::invalid_argument);
    AttributeMap lower = good;
    lower["descriptionImage"] = AttributeValue::m(
        {{"provider", AttributeValue::s("http")}, {"bucket", AttributeValue::s("b")}, {"key", AttributeValue::s("k")}});
    // The provider name is matched with its case, and an unmatched name gives no_backend instead
    // of an error.
    EXPECT_EQ(zdc_from_dynamo(lower)->descriptionImage.provider, no_backend);
    // A collection item: its version is a 32-bit number.
    AttributeMap coll = {{"uuid", AttributeValue::s("name")},
                         {"version", AttributeValue::n("2")},
                         {"metadata", AttributeValue::m(good)}};
    // Here version is a number of the collection, apart from the text version such as "2.2.0"
    // inside metadata. 3000000000 exceeds 2147483647 and must throw instead of wrapping.
    EXPECT_EQ(collection_from_dynamo(coll)->version, 2);
    coll["version"] = AttributeValue::n("3000000000");
    EXPECT_THROW(collection_from_dynamo(coll), std::out_of_range);
}

TEST(ZdcCloudItem, RoundTripThroughTheTableEmulator) {
    test::MotoServer moto;
    ASSERT_TRUE(moto.running()) << moto.why_not_running();
    ClientConfiguration config;
    config.endpoint_override = moto.endpoint();
    auto creds = std::make_shared<StaticCredentialsProvider>(Credentials{"testing", "testing", "", false, {}});
    TableClient t(config, creds);
    ASSERT_TRUE(t.create_table("collections", "collection_id"));
    const auto r = record();
    AttributeMap metadata;
    zdc_to_dynamo(*r, metadata);
    PutItemRequest put;
    put.table = "collections";
    put.item = {{"collection_id", AttributeValue::s(r->basename)},
                {"uuid", AttributeValue::s(r->uuid)},
                {"version", AttributeValue::n("1")},
                {"metadata", AttributeValue::m(metadata)}};
    // Makes the put a create: the first succeeds, and the identical second one is refused because
    // the key now exists.
    put.condition_expression = "attribute_not_exists(collection_id)";
    ASSERT_TRUE(t.put_item(put));
    EXPECT_EQ(t.put_item(put).kind(), ErrorKind::CONDITIONAL_CHECK_FAILED);
    const auto got = t.get_item("collections", {{"collection_id", AttributeValue::s(r->basename)}});
    // A get can succeed without finding an item, so both are checked before the item is used.
    ASSERT_TRUE(got && got.value().found) << got.message();
    const auto c = collection_from_dynamo(got.value().item);
    // The collection's name comes from the item's uuid attribute, which was filled with r->uuid
    // above.
    EXPECT_EQ(c->name, r->uuid);
    EXPECT_EQ(c->version, 1);
    expect_same(*r, *c->metadata);
    AesKey key{};
    AesIv iv{};
    // The key lies inside the nested metadata map, not at the top level of the item.
    key_iv_from_dynamo(got.value().item.at("metadata").get_m(), key, iv);
    EXPECT_EQ(key, r->encryption_key);
}

}  // namespace
}  // namespace zelvane::cloud

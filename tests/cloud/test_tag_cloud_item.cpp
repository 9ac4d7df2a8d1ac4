// A tag read from its table item: every attribute, the reading order deciding the error, inflate.
#include <gtest/gtest.h>

#include "cloud/tag_cloud_item.hpp"
#include "support/log_capture.hpp"

namespace zelvane::cloud {
namespace {

using AV = AttributeValue;

// Only the time axis comes from the arguments; freq and power are the same in each box, so tests
// tell boxes apart by time. std::to_string writes six decimals, so box(1, 2) stores a time max of
// "2.000000", which reads back as exactly 2.0.
AV box(double t0, double t1) {
    const auto mm = [](double a, double b) {
        return AV::m({{"min", AV::n(std::to_string(a))}, {"max", AV::n(std::to_string(b))}});
    };
    return AV::m({{"time", mm(t0, t1)}, {"freq", mm(1e9, 2e9)}, {"power", mm(-1, 1)}});
}

// A complete item whose values differ where a mix-up could hide: tag_bounds ends at 2 and
// spectrum_bounds at 4, and net_votes is 100 although 9 up minus 3 down would give 6, so a
// computed value cannot pass for the stored one.
AttributeMap item() {
    return {{"tag_bounds", box(1, 2)},
            {"created_at_ms", AV::n("1700000000123")},
            {"description", AV::s("burst")},
            {"username", AV::s("ann")},
            {"secondary_id", AV::n("-4")},
            {"primary_id", AV::n("12")},
            {"collect_id", AV::s(std::string(32, 'a'))},
            {"backend_name", AV::s("local")},
            {"uuid", AV::s("u-1")},
            {"spectrum_bounds", box(3, 4)},
            {"direction", AV::n("6")},
            {"updated_at_ms", AV::n("5")},
            {"deleted_at_ms", AV::n("0")},
            {"version", AV::n("2")},
            {"up_votes", AV::n("9")},
            {"down_votes", AV::n("3")},
            {"net_votes", AV::n("100")}};
}

}  // namespace

TEST(TagCloudItem, ReadsEveryAttribute) {
    const auto log = test::logger_for_tests();
    auto t = tag_from_dynamo(item(), false, log);
    EXPECT_EQ(t->uuid, "u-1");
    EXPECT_EQ(t->backend_name, "local");
    EXPECT_EQ(t->primary_id, 12);
    EXPECT_EQ(t->secondary_id, -4);
    EXPECT_EQ(t->created_at_ms, 1700000000123ULL);
    EXPECT_EQ(t->tag_bounds.time.max, 2.0);
    EXPECT_EQ(t->spectrum_bounds.time.max, 0.0) << "read only with inflate";
    // The item stores 6, so the 0 shows that direction, like spectrum_bounds, is not read without
    // inflate.
    EXPECT_EQ(t->direction, 0);
    EXPECT_EQ(t->version, 2);
    EXPECT_EQ(t->net_votes, 100) << "taken as stored";
    EXPECT_TRUE(t->entries.empty());

    // The capture has to exist before the second call, since it must see the message that call
    // logs.
    test::LogCapture capture("Engine", spdlog::level::critical);
    t = tag_from_dynamo(item(), true, log);
    EXPECT_TRUE(capture.contains("Tag::fromDynamo inflate not implemented"));
    EXPECT_EQ(t->spectrum_bounds.time.max, 4.0);
    EXPECT_EQ(t->direction, 6);
}

TEST(TagCloudItem, FirstFailingAttributeDecidesTheError) {
    const auto log = test::logger_for_tests();
    struct Case {
        const char* attribute;
        AV value;  // a Null value removes the attribute
        const char* error;
    };
    // Each case damages one attribute of a complete item, so the expected text belongs to that
    // attribute. The sto* functions of libstdc++ put their own name in what() both for text that
    // is no number and for overflow: 4000000000 is above the int limit 2147483647 and gives
    // "stoi".
    const Case cases[] = {
        {"tag_bounds", AV::null(), "map::at"},
        {"created_at_ms", AV::s("7"), "stoul"},  // another type: its number text is empty
        {"secondary_id", AV::n("x"), "stoll"},
        {"primary_id", AV::n("99999999999999999999"), "stoll"},
        {"uuid", AV::null(), "map::at"},
        {"version", AV::n("4000000000"), "stoi"},
        {"net_votes", AV::n(""), "stol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute);
        auto it = item();
        if (c.value.is_null()) {
            it.erase(c.attribute);
        } else {
            it[c.attribute] = c.value;
        }
        try {
            tag_from_dynamo(it, false, log);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

}  // namespace zelvane::cloud

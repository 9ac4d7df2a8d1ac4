/*
 * Checks the small helpers for ids, memory, windows, texts, files and matrices, and then the
 * PrecTime type. The helpers are called with fixed inputs and compared with values worked out by
 * hand, including the edges where a unit, port or rounding rule changes. PrecTime keeps a time as
 * whole seconds plus a fraction that may be negative, so its tests look at the combined value in
 * comparisons and at the two parts after arithmetic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "data/prec_time.hpp"
#include "data/file_handle.hpp"
#include "data/utilities.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

TEST(Utilities, UuidShape) {
    const std::string a = generate_uuid();
    ASSERT_EQ(a.size(), 36u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(a[i], '-');
        } else {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) && !std::isupper(a[i])) << a;
        }
    }
    EXPECT_NE(a, generate_uuid());
}

TEST(Utilities, AvailableMemoryFromMeminfo) {
    test::TempDir dir;
    const auto with = (dir / "with").string();
    const auto without = (dir / "without").string();
    std::ofstream(with) << "MemTotal:       32000000 kB\nMemAvailable:   16000000 kB\n";
    std::ofstream(without) << "MemTotal:       32000000 kB\n";
    // The kB figure is divided by a million: 16000000 kB gives 16.0. A missing line or file gives
    // 0 and does not throw.
    EXPECT_DOUBLE_EQ(get_available_memory_gb(with), 16.0);
    EXPECT_EQ(get_available_memory_gb(without), 0.0);
    EXPECT_EQ(get_available_memory_gb((dir / "missing").string()), 0.0);
    EXPECT_GT(get_available_memory_gb(), 0.0);
}

TEST(Utilities, PowerOfTwoAboveQuotient) {
    struct Case {
        double divisor, dividend;
        std::uint64_t want;
    };
    // The result lies strictly above dividend / divisor: 2929687.5 / 10 = 292968.75 gives 524288,
    // and an exact 4 gives 8. Small, negative and undefined quotients end at 1.
    for (const Case c :
         {Case{10, 2929687.5, 524288}, Case{1, 4, 8}, Case{1, 1, 2}, Case{2, 1, 1}, Case{0, 0, 1}, Case{1, -5, 1}}) {
        EXPECT_EQ(pow2_above_quotient(c.divisor, c.dividend), c.want) << c.divisor << " " << c.dividend;
    }
}

std::vector<float> first_row(const cv::Mat& m) {
    std::vector<float> v;
    for (int c = 0; c < m.cols; ++c) {
        const auto e = m.at<cv::Vec2f>(0, c);
        // Both channels carry the same weight, so the window can be multiplied onto interleaved
        // complex samples.
        EXPECT_EQ(e[0], e[1]);
        v.push_back(e[0]);
    }
    return v;
}

TEST(Utilities, Windows) {
    const auto near = [](const std::vector<float>& got, const std::vector<float>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
    };
    // This kind follows 0.5 - 0.5 cos(2 pi i / N). With the last argument false N is the length 4,
    // which gives 0, 0.5, 1, 0.5; with true N is 3, so both ends reach 0 and the inner values are
    // 0.75.
    near(first_row(make_window(4, 1, 3, false)), {0, 0.5f, 1, 0.5f});
    near(first_row(make_window(4, 1, 3, true)), {0, 0.75f, 0.75f, 0});
    near(first_row(make_window(3, 1, 0, true)), {1, 1, 1});
    near(first_row(make_window(5, 1, 1, true)), {0, 0.5f, 1, 0.5f, 0});
    near(first_row(make_window(2, 1, 2, false)), {0.53836f - 0.46164f, 1.0f});
    EXPECT_FLOAT_EQ(first_row(make_window(2, 1, 4, false))[0], 0.42000001668930054f - 0.5f + 0.08f);
    // A symmetric window of one value has no span: it is 1, for every kind.
    for (int kind = 0; kind <= 5; ++kind) {
        near(first_row(make_window(1, 1, kind, true)), {1.0f});
    }
    const cv::Mat rows = make_window(8, 3, 5, false);
    EXPECT_EQ(rows.rows, 3);
    EXPECT_EQ(cv::norm(rows.row(0), rows.row(2)), 0.0);
    EXPECT_TRUE(make_window(0, 2, 3, false).empty());
    for (int kind : {6, -1}) {
        try {
            make_window(4, 1, kind, false);
            ADD_FAILURE() << kind;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unimplemented window");
        }
    }
}

TEST(Utilities, OutsideTextEscapedForLogs) {
    EXPECT_EQ(escape_text("plain/path e.raw"), "plain/path e.raw");
    // The character is two bytes in UTF-8 and each is escaped by itself.
    EXPECT_EQ(escape_text("é"), "\\xc3\\xa9");
    // The explicit length of 12 keeps the zero byte and the "z" behind it; a plain literal would
    // end at the zero.
    EXPECT_EQ(escape_text(std::string("a\nb\r\x1b[31m\x7f\0z", 12)), "a\\x0ab\\x0d\\x1b[31m\\x7f\\x00z");
    EXPECT_EQ(escape_text(""), "");
}

TEST(Utilities, Texts) {
    EXPECT_EQ(format_frequency(1500), "1.500 kHz");
    // The unit is chosen before rounding, so a value just under 1000 stays in Hz and prints as
    // 1000.000.
    EXPECT_EQ(format_frequency(999.9999), "1000.000 Hz");
    EXPECT_EQ(format_frequency(1e9), "1.000 GHz");
    EXPECT_EQ(format_frequency(-5), "-5.000 Hz");
    EXPECT_EQ(format_frequency(1420.4e6), "1.420 GHz");
    // The fraction .9 is cut off and not rounded up to the next second.
    EXPECT_EQ(format_time_utc(1704164645.9), "2024-01-02 03:04:05 UTC");
    // The port is left out when it is the scheme's default, 443 or 80. Port 0 is not a default and
    // is printed.
    EXPECT_EQ(make_url(true, "h", 443), "https://h");
    EXPECT_EQ(make_url(true, "h", 8443), "https://h:8443");
    EXPECT_EQ(make_url(false, "h", 80), "http://h");
    EXPECT_EQ(make_url(false, "h", 0), "http://h:0");
    EXPECT_EQ(make_url_port_text(false, "h", ""), "http://h");
    EXPECT_EQ(make_url_port_text(true, "h", "9000"), "https://h:9000");
    // 3725.5 is 1 h, 2 min and 5.5 s. Hours and minutes are padded to two digits, the seconds are
    // not.
    EXPECT_EQ(format_duration(3725.5), "01:02:5.500");
    EXPECT_DOUBLE_EQ(scale_to_value(value_to_scale(7.0, 2.0, 12.0, 100.0f), 2.0, 12.0, 100.0f), 7.0);
    EXPECT_DOUBLE_EQ(scaled_ratio(1.0, 4.0, 8), 2.0);
}

TEST(Utilities, OutsideTextIsEscaped) {
    EXPECT_EQ(escape_text("blc00_guppi_a1.raw /x-y.z"), "blc00_guppi_a1.raw /x-y.z");
    // A backslash is doubled, so a literal \x0a in the input cannot be confused with an escaped
    // newline.
    EXPECT_EQ(escape_text(std::string("a\nb\r\x1b[2J\\\x7f\xff\0", 12)), "a\\x0ab\\x0d\\x1b[2J\\\\\\x7f\\xff\\x00");
}

TEST(Utilities, FileHandleClosesOnceAndMoves) {
    test::TempDir dir;
    const std::string path = (dir / "f").string();
    FileHandle a = FileHandle::open(path, "wb");
    ASSERT_TRUE(a);
    ASSERT_EQ(std::fputs("abc", a.get()), 1);
    FileHandle b = std::move(a);
    // The move leaves the source empty, so only one handle closes the file.
    EXPECT_FALSE(a);
    EXPECT_TRUE(b.close()) << "buffered bytes reach the file";
    EXPECT_FALSE(b);
    EXPECT_TRUE(b.close()) << "a closed handle closes nothing";
    EXPECT_EQ(std::filesystem::file_size(path), 3u);
    // A file that cannot be opened gives a handle that tests false, with no exception.
    EXPECT_FALSE(FileHandle::open((dir / "none" / "f").string(), "rb"));
}

TEST(Utilities, ColormapAndMatrixDump) {
    const cv::Mat lut = make_colormap_lut(2);
    EXPECT_EQ(lut.rows, 256);
    EXPECT_EQ(lut.type(), CV_8UC3);

    test::TempDir dir;
    const auto path = (dir / "m.bin").string();
    cv::Mat m(2, 3, CV_32F, cv::Scalar(1.5f));
    ASSERT_TRUE(save_matrix(m, path));
    std::ifstream in(path, std::ios::binary);
    std::int32_t head[4];
    in.read(reinterpret_cast<char*>(head), sizeof head);
    // Four 32-bit header fields take 16 bytes and 2 x 3 floats take 24. The header holds rows,
    // columns, channels and element type.
    EXPECT_EQ(std::filesystem::file_size(path), 16u + 24u);
    EXPECT_EQ(head[0], 2);
    EXPECT_EQ(head[1], 3);
    EXPECT_EQ(head[2], 1);
    EXPECT_EQ(head[3], CV_32F);
    EXPECT_FALSE(save_matrix(m, (dir / "no/such/dir/m.bin").string()));
}

TEST(PrecTime, ComparesValuesNotWholeSeconds) {
    // The same value can have two forms: 2 - 0.3 and 1 + 0.7 are both 1.7. Here a has more whole
    // seconds than b yet is smaller, so comparing sec first would give the wrong order.
    const PrecTime a(2, -0.3);
    const PrecTime b(1, 0.9);
    const PrecTime c(1, 0.7);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(a <= b);
    EXPECT_FALSE(a > b);
    EXPECT_FALSE(a >= b);
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(a == c);
    EXPECT_FALSE(a != c);
    EXPECT_TRUE(a <= c);
    EXPECT_TRUE(a >= c);
    EXPECT_FALSE(a < c);
    EXPECT_TRUE(a <= 1.7);
    EXPECT_TRUE(a <= 1.75);
    EXPECT_FALSE(a <= 1.6);
    // Every comparison with NaN is false, also for this operator.
    EXPECT_FALSE(a <= std::nan(""));
    EXPECT_FALSE(PrecTime(5, 0.9) <= 5.5);
    EXPECT_TRUE(PrecTime(5, 0.4) <= 5.5);
    EXPECT_TRUE(PrecTime(-1, -0.5) <= 0.0);
    EXPECT_TRUE(PrecTime(0, 0.0) <= 0.0);
    EXPECT_FALSE(PrecTime(1, -0.5) <= 0.0);
    // Closer than the tolerance is equal.
    EXPECT_TRUE(PrecTime(5, 0.25) == PrecTime(5, 0.25 + 1e-13));
    EXPECT_FALSE(PrecTime(5, 0.25) == PrecTime(5, 0.25 + 1e-11));
    // Large Unix-epoch magnitudes keep sub-nanosecond resolution.
    const PrecTime t(1700000000, 0.5);
    EXPECT_TRUE(t + 1e-10 > t);
    EXPECT_TRUE(t < t + 1e-10);
}

TEST(PrecTime, ArithmeticKeepsNormalForm) {
    const PrecTime x(10, 0.75);
    // 0.75 + 0.5 = 1.25 carries one second, giving 14 and 0.25.
    const PrecTime s = x + PrecTime(3, 0.5);
    EXPECT_EQ(s.sec, 14);
    EXPECT_DOUBLE_EQ(s.frac, 0.25);
    const PrecTime d = PrecTime(3, 0.25) - PrecTime(1, 0.5);
    // The difference is 1.75, held as 2 - 0.25: a negative fraction is left as it is while its
    // size stays below 1.
    EXPECT_EQ(d.sec, 2);
    EXPECT_DOUBLE_EQ(d.frac, -0.25);
    const PrecTime m = x * 4;
    EXPECT_EQ(m.sec, 43);
    EXPECT_DOUBLE_EQ(m.frac, 0.0);
    EXPECT_TRUE(x * 2.5 == PrecTime(26, 0.875));
    EXPECT_TRUE(x / 2.0 == PrecTime(5, 0.375));
    EXPECT_TRUE(PrecTime(2.5) + 0.75 == PrecTime(3, 0.25));
    EXPECT_LT(std::fabs(x.frac), 1.0);
    EXPECT_EQ(PrecTime(12, 0.5).toString(), "12.500000000000000");
    // The fraction is padded to 15 digits; without the leading zeros 1e-9 would read as a much
    // larger value.
    EXPECT_EQ(PrecTime(5, 1e-9).toString(), "5.000000001000000");
    EXPECT_EQ(PrecTime(0, 0.0).toString(), "0.000000000000000");
    // Splitting rounds towards zero, so both parts of -2.75 are negative: -2 and -0.75.
    EXPECT_EQ(PrecTime(-2.75).sec, -2);
    EXPECT_DOUBLE_EQ(PrecTime(-2.75).frac, -0.75);
    EXPECT_EQ(format_duration(59.25), "00:00:59.250");
    // Hours are not folded into days: 360000 / 3600 = 100.
    EXPECT_EQ(format_duration(360000), "100:00:0.000");
    // Negative factors are refused, as are divisors of zero or less.
    EXPECT_THROW(x * -1, std::runtime_error);
    EXPECT_THROW(x * -0.5, std::runtime_error);
    EXPECT_THROW(x / 0.0, std::runtime_error);
    try {
        (void)(x / PrecTime(-1, 0.0));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PrecTime::operator/(): other <= 0");
    }
}

}  // namespace
}  // namespace zelvane

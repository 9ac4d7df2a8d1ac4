/*
 * Free functions that keep no state between calls: identifiers, a memory reading, window and
 * colour tables, text formatting, linear scaling and a raw matrix dump. They report trouble in
 * different ways, so check the one you call: make_window throws, save_matrix returns false, the
 * memory reading falls back to 0 and the time formatters return a fixed text.
 */
#include "data/utilities.hpp"

#include <uuid/uuid.h>

#include <bit>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iostream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

namespace zelvane {

std::string generate_uuid() {
    uuid_t id;
    uuid_generate(id);
    // uuid_unparse_lower writes 36 characters and a terminating NUL; the NUL is left out of the
    // returned string.
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text, 36);
}

double get_available_memory_gb(const std::string& meminfo_path) {
    std::ifstream in(meminfo_path);
    std::string word;
    double number = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (!(fields >> word)) continue;
        if (word != "MemAvailable:") continue;
        // The figure is in kB, so 16000000 gives 16. A label without a number counts as unknown.
        if (fields >> number) return number * 1e-6;
        return 0;
    }
    return 0;
}

double get_available_memory_gb() { return get_available_memory_gb("/proc/meminfo"); }

std::uint64_t pow2_above_quotient(const double& divisor, const double& dividend) {
    const double q = std::floor(dividend / divisor);
    // Written as a negation so that NaN, as from 0 / 0, also ends here.
    if (!(q >= 1)) return 1;
    // Caps the result at 2^63. From 2^63 on, bit_width would be 64, and shifting by 64 is
    // undefined.
    if (q >= 9.2e18) return std::uint64_t{1} << 63;
    const auto whole = static_cast<std::uint64_t>(q);
    // A quotient of 10 has 4 bits and gives 16. An exact power moves up as well: 8 also has 4 bits
    // and gives 16.
    return std::uint64_t{1} << std::bit_width(whole);
}

cv::Mat make_window(const std::uint64_t& length, const std::uint64_t& rows, const std::int32_t& kind,
                    const bool& symmetric) {
    if (kind < 0 || kind > 5) throw std::runtime_error("Unimplemented window");
    cv::Mat window(static_cast<int>(rows), static_cast<int>(length), CV_32FC2);
    if (length == 0 || rows == 0) return window;
    std::vector<float> w(length, 1.0f);
    // A symmetric window of one value has no span (D = 0): that value is 1, the window's peak.
    const bool single_point = symmetric && length == 1;
    if (kind != 0 && !single_point) {
        // The symmetric form divides by length - 1, so the last value mirrors the first; the
        // periodic form divides by length. Kind 3 gives 0, 0.5, 1, 0.5, 0 for a symmetric length
        // of 5 and 0, 0.5, 1, 0.5 for a periodic length of 4.
        const double d = symmetric ? static_cast<double>(length) - 1.0 : static_cast<double>(length);
        const double two_pi = 2.0 * std::numbers::pi;
        for (std::uint64_t c = 0; c < length; ++c) {
            const double x = static_cast<double>(c);
            float v = 1.0f;
            switch (kind) {
                case 1: v = 1.0f - 2.0f * std::fabs(static_cast<float>((0.5 * d - x) / d)); break;
                case 2: v = 0.53836f - 0.46164f * static_cast<float>(std::cos(two_pi * x / d)); break;
                case 3: v = 0.5f - 0.5f * static_cast<float>(std::cos(two_pi * x / d)); break;
                case 4:
                    v = 0.42000001668930054f - 0.5f * static_cast<float>(std::cos(two_pi * x / d)) +
                        0.08f * static_cast<float>(std::cos(2.0 * two_pi * x / d));
                    break;
                case 5:
                    v = 0.35875f - 0.48829f * static_cast<float>(std::cos(two_pi * x / d)) +
                        0.14128f * static_cast<float>(std::cos(2.0 * two_pi * x / d)) -
                        0.01168f * static_cast<float>(std::cos(3.0 * two_pi * x / d));
                    break;
                default: break;
            }
            w[c] = v;
        }
    }
    for (int r = 0; r < window.rows; ++r) {
        auto* row = window.ptr<cv::Vec2f>(r);
        // Both channels get the same weight, so an elementwise product scales the two parts of a
        // pair alike.
        for (std::uint64_t c = 0; c < length; ++c) row[c] = cv::Vec2f(w[c], w[c]);
    }
    return window;
}

namespace {

std::string format_utc_breakdown(const double& seconds, const char* format) {
    // Beyond this the calendar year no longer fits the C library's int (and NaN never does).
    if (!(std::fabs(seconds) < 1e15)) return "invalid time";
    // floor, not truncation, keeps times before 1970 in the right second: -0.5 becomes -1, which
    // is 23:59:59.
    const auto whole = static_cast<std::time_t>(std::floor(seconds));
    std::tm parts{};
    gmtime_r(&whole, &parts);
    char buffer[80];
    // strftime returns 0 if the text does not fit and leaves the buffer unspecified, so the string
    // is built from n.
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
    return std::string(buffer, n);
}

}  // namespace

// The breakdown is UTC here and in the next function too; the locale affects just the layout.
std::string format_time_local_date(const double& seconds) { return format_utc_breakdown(seconds, "%x"); }
std::string format_time_local_time(const double& seconds) { return format_utc_breakdown(seconds, "%r"); }
std::string format_time_utc(const double& seconds) {
    return fmt::format("{} UTC", format_utc_breakdown(seconds, "%Y-%m-%d %H:%M:%S"));
}

// The limits are tested before rounding: 1500 gives "1.500 kHz". Negative values stay in Hz,
// whatever their size.
std::string format_frequency(const double& x) {
    if (x < 1000) return fmt::format("{:1.3f} Hz", x);
    if (x < 1000000) return fmt::format("{:1.3f} kHz", x * 0.001);
    if (x < 1e9) return fmt::format("{:1.3f} MHz", x * 1e-6);
    return fmt::format("{:1.3f} GHz", x * 1e-9);
}

std::string make_url(bool tls, const std::string& host, std::int32_t port) {
    if (tls) return port == 443 ? fmt::format("https://{}", host) : fmt::format("https://{}:{}", host, port);
    return port == 80 ? fmt::format("http://{}", host) : fmt::format("http://{}:{}", host, port);
}

// An empty port means the scheme's default. Ports are compared as text, so "0443" is kept in the
// URL.
std::string make_url_port_text(bool tls, const std::string& host, const std::string& port) {
    const char* scheme = tls ? "https" : "http";
    if (port.empty() || port == (tls ? "443" : "80")) return fmt::format("{}://{}", scheme, host);
    return fmt::format("{}://{}:{}", scheme, host, port);
}

// Linear and not clamped: 15 between 10 and 20 on a size of 200 gives 100, and values outside the
// range land outside the scale. `low` and `high` must differ.
double value_to_scale(const double& value, const double& low, const double& high, const float& size) {
    return (value - low) / (high - low) * static_cast<double>(size);
}

// Inverse of value_to_scale: 100 of 200 between 10 and 20 gives 15. `size` must not be 0.
double scale_to_value(const double& position, const double& low, const double& high, const float& size) {
    return position / static_cast<double>(size) * (high - low) + low;
}

double scaled_ratio(const double& numerator, const double& denominator, const std::uint64_t& count) {
    return numerator / denominator * static_cast<double>(count);
}

cv::Mat make_colormap_lut(std::int32_t colormap) {
    // The unsigned cast turns negative numbers into huge ones, so one test sends them and numbers
    // of 22 or more to map 21.
    auto map = static_cast<std::uint32_t>(colormap);
    if (map >= 22) map = 21;
    cv::Mat levels(256, 1, CV_8UC1);
    for (int i = 0; i < 256; ++i) levels.at<std::uint8_t>(i) = static_cast<std::uint8_t>(i);
    cv::Mat bgr;
    cv::applyColorMap(levels, bgr, static_cast<int>(map));
    cv::Mat rgb;
    // applyColorMap delivers blue first, while callers are promised RGB.
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

bool save_matrix(const cv::Mat& m, const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "Error: Failed to open file " << path << " for writing." << std::endl;
        return false;
    }
    const std::int32_t head[4] = {m.rows, m.cols, m.channels(), m.depth()};
    out.write(reinterpret_cast<const char*>(head), sizeof head);
    const auto row_bytes = static_cast<std::streamsize>(static_cast<std::size_t>(m.cols) * m.elemSize());
    // Written by rows because a matrix that is a view into a larger one has gaps between its rows.
    for (int r = 0; r < m.rows; ++r) out.write(reinterpret_cast<const char*>(m.ptr(r)), row_bytes);
    // Closing flushes the stream, so a write that fails late, as on a full disk, still shows in
    // the check below.
    out.close();
    if (!out) {
        std::cerr << "Error: Failed to open file " << path << " for writing." << std::endl;
        return false;
    }
    std::cout << "Matrix data saved to file: " << path << std::endl;
    return true;
}

std::string escape_text(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // char may be signed. Without the cast, bytes from 0x80 up would be negative and index
        // `hex` out of range.
        const auto u = static_cast<unsigned char>(c);
        // Doubling keeps the output unambiguous: a newline becomes \x0a, while those four
        // characters typed as text become \\x0a.
        if (u == '\\') {
            out += "\\\\";
        } else if (u >= 0x20 && u < 0x7f) {
            out += c;
        } else {
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

}  // namespace zelvane

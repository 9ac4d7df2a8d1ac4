#pragma once
// Small stateless helpers shared by several subsystems.

#include <cstdint>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace zelvane {

std::string generate_uuid();

// Available memory from /proc/meminfo ("MemAvailable:"), in GB; 0 when unknown.
double get_available_memory_gb();
// Same, read from another meminfo-format file (for tests).
double get_available_memory_gb(const std::string& meminfo_path);

// Smallest power of two strictly above floor(dividend / divisor); 1 when that quotient is below 1.
std::uint64_t pow2_above_quotient(const double& divisor, const double& dividend);

// rows x length matrix of two float32 channels holding window kind `kind` in every row.
cv::Mat make_window(const std::uint64_t& length, const std::uint64_t& rows, const std::int32_t& kind,
                    const bool& symmetric);

std::string format_time_local_date(const double& seconds);
std::string format_time_local_time(const double& seconds);
std::string format_time_utc(const double& seconds);
std::string format_frequency(const double& hertz);

std::string make_url(bool tls, const std::string& host, std::int32_t port);
std::string make_url_port_text(bool tls, const std::string& host, const std::string& port);

double value_to_scale(const double& value, const double& low, const double& high, const float& size);
double scale_to_value(const double& position, const double& low, const double& high, const float& size);
double scaled_ratio(const double& numerator, const double& denominator, const std::uint64_t& count);

// 256 x 1 table of RGB colours for an OpenCV colour map.
cv::Mat make_colormap_lut(std::int32_t colormap);

// Raw dump: rows, cols, channels, depth (int32 each), then the element bytes row by row.
bool save_matrix(const cv::Mat& m, const std::string& path);

// Text from outside (file names, paths, configuration values, bytes read from a file or a cloud
// reply) made safe for an error message or a log line, so that damaged bytes and newlines can
// neither forge lines nor reach the terminal raw: printable ASCII stays as it is, a backslash is
// doubled, every other byte (control characters, newlines, bytes above 126) becomes \xNN.
std::string escape_text(std::string_view text);

}  // namespace zelvane

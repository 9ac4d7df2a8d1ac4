/*
 * Turns times and durations into text, and holds the throwing helpers that PrecTime's
 * multiplication and division call for a factor or divisor out of range.
 */
#include "data/prec_time.hpp"

#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace zelvane {

void PrecTime::throw_negative_factor() { throw std::runtime_error("PrecTime::operator*(): other < 0"); }

void PrecTime::throw_non_positive_divisor() { throw std::runtime_error("PrecTime::operator/(): other <= 0"); }

std::string PrecTime::toString() const {
    // Cuts the fraction to 15 digits without rounding: sec 3 and frac 0.25 print as
    // 3.250000000000000.
    const double f = std::trunc(frac * 1e15);
    const std::int64_t digits = std::fabs(f) < 9.2e18 ? static_cast<std::int64_t>(f) : 0;
    std::ostringstream os;
    os << sec << '.' << std::setw(15) << std::setfill('0') << digits;
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const PrecTime& t) { return os << t.toString(); }

std::ostream& operator<<(const PrecTime& t, std::ostream& os) { return os << t.toString(); }

static std::int32_t whole32(double v) {
    const double t = std::trunc(v);
    // The negated test also catches NaN, whose cast to an integer would be undefined.
    if (!(std::fabs(t) < 2.147483647e9)) return 0;
    return static_cast<std::int32_t>(t);
}

std::string format_duration(double seconds) {
    // Hours must fit their 32-bit field.
    if (!(std::fabs(seconds) < 2147483647.0 * 3600.0)) return "invalid duration";
    // Whole units are taken off before the next step: 3725.5 gives h 1 and r 125.5, then m 2 and s
    // 5.5.
    const std::int32_t h = whole32(seconds / 3600.0);
    const double r = seconds - static_cast<double>(h) * 3600.0;
    const std::int32_t m = whole32(r / 60.0);
    const double s = r - static_cast<double>(m) * 60.0;
    return fmt::format("{:02d}:{:02d}:{:0.3f}", h, m, s);
}

}  // namespace zelvane

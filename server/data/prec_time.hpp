#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace zelvane {

// An instant or duration with sub-nanosecond resolution at Unix-epoch magnitudes: whole seconds
// plus the rest of the second as a double. Every operation leaves the value in normal form: the
// integer part of the fraction (truncated toward zero) is moved into `sec`, so `frac` lies strictly
// between -1 and 1 and keeps its sign (a negative fraction beside positive seconds is normal).
//
// Comparisons compare the values sec + frac, through the difference of the two, and count values
// closer than `tolerance` as equal.
struct PrecTime {
    static constexpr double tolerance = 1e-12;

    std::int64_t sec = 0;
    double frac = 0.0;

    PrecTime() = default;
    PrecTime(std::int64_t s, double x) : sec(s), frac(x) { normalise(); }
    PrecTime(double x) : sec(0), frac(x) { normalise(); }  // NOLINT: implicit by design
    PrecTime(const PrecTime&) = default;
    PrecTime& operator=(const PrecTime&) = default;

    double toDouble() const { return static_cast<double>(sec) + frac; }
    std::string toString() const;

    PrecTime& operator+=(const PrecTime& b) {
        sec = wrap_add(sec, b.sec);
        frac += b.frac;
        normalise();
        return *this;
    }
    PrecTime& operator-=(const PrecTime& b) {
        sec = wrap_sub(sec, b.sec);
        frac -= b.frac;
        normalise();
        return *this;
    }
    PrecTime& operator+=(double d) {
        frac += d;
        normalise();
        return *this;
    }
    PrecTime& operator-=(double d) {
        frac -= d;
        normalise();
        return *this;
    }

    PrecTime operator+(const PrecTime& b) const { return PrecTime(*this) += b; }
    PrecTime operator-(const PrecTime& b) const { return PrecTime(*this) -= b; }
    PrecTime operator+(double d) const { return PrecTime(*this) += d; }
    PrecTime operator-(double d) const { return PrecTime(*this) -= d; }

    // Multiplication by a non-negative whole factor: seconds in integer arithmetic, the fraction in
    // double. Throws std::runtime_error "PrecTime::operator*(): other < 0" for a negative factor.
    template <std::integral I>
    PrecTime operator*(I n) const {
        if (n < 0) throw_negative_factor();
        const auto m = static_cast<std::int64_t>(n);
        PrecTime r;
        r.sec = static_cast<std::int64_t>(static_cast<std::uint64_t>(sec) * static_cast<std::uint64_t>(m));
        r.frac = static_cast<double>(m) * frac;
        r.normalise();
        return r;
    }
    // Multiplication by a non-negative double. Throws "PrecTime::operator*(): other < 0".
    PrecTime operator*(double d) const {
        if (d < 0) throw_negative_factor();
        const double p = static_cast<double>(sec) * d;
        const double w = std::trunc(p);
        PrecTime r;
        r.frac = d * frac + (p - w);
        r.sec = whole(w);
        r.normalise();
        return r;
    }
    // Division by a positive double or PrecTime. Throws "PrecTime::operator/(): other <= 0".
    PrecTime operator/(double d) const {
        if (!(d > 0)) throw_non_positive_divisor();
        const double q = static_cast<double>(sec) / d;
        const double w = std::trunc(q);
        PrecTime r;
        r.frac = frac / d + (q - w);
        r.sec = whole(w);
        r.normalise();
        return r;
    }
    PrecTime operator/(const PrecTime& b) const { return *this / b.toDouble(); }

    // Value difference a - b as a double (exact enough for the tolerance near equality).
    static double difference(const PrecTime& a, const PrecTime& b) {
        std::int64_t ds;
        if (__builtin_sub_overflow(a.sec, b.sec, &ds)) {
            return static_cast<double>(a.sec) - static_cast<double>(b.sec);
        }
        return static_cast<double>(ds) + (a.frac - b.frac);
    }

    friend bool operator==(const PrecTime& a, const PrecTime& b) { return std::fabs(difference(a, b)) < tolerance; }
    friend bool operator!=(const PrecTime& a, const PrecTime& b) { return !(a == b); }
    friend bool operator<(const PrecTime& a, const PrecTime& b) { return difference(a, b) <= -tolerance; }
    friend bool operator>(const PrecTime& a, const PrecTime& b) { return difference(a, b) >= tolerance; }
    friend bool operator<=(const PrecTime& a, const PrecTime& b) { return difference(a, b) < tolerance; }
    friend bool operator>=(const PrecTime& a, const PrecTime& b) { return difference(a, b) > -tolerance; }
    // a <= d for a double d, by value, with the same tolerance. NaN compares false.
    friend bool operator<=(const PrecTime& a, double d) {
        if (std::isnan(d)) return false;
        const double t = std::trunc(d);
        if (!(std::fabs(t) < 9.0e18)) return a.toDouble() <= d;
        return difference(a, PrecTime(static_cast<std::int64_t>(t), 0.0)) - (d - t) < tolerance;
    }

private:
    static std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
    }
    static std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
    }
    // A whole double as int64; values beyond the range (or NaN) give 0 rather than undefined
    // behaviour (overflow of the seconds is not detected).
    static std::int64_t whole(double w) { return std::fabs(w) < 9.2e18 ? static_cast<std::int64_t>(w) : 0; }
    void normalise() {
        if (std::fabs(frac) < 1.0) return;  // common case; also false for NaN
        const double t = std::trunc(frac);
        if (!(std::fabs(t) < 9.2e18)) return;  // infinite or huge: left as is
        sec = wrap_add(sec, static_cast<std::int64_t>(t));
        frac -= t;
    }
    [[noreturn]] static void throw_negative_factor();
    [[noreturn]] static void throw_non_positive_divisor();
};

std::ostream& operator<<(std::ostream& os, const PrecTime& t);
std::ostream& operator<<(const PrecTime& t, std::ostream& os);

// "hh:mm:s.sss" of a duration in seconds ("{:02d}:{:02d}:{:0.3f}"), e.g. 3725.5 -> "01:02:5.500".
std::string format_duration(double seconds);

}  // namespace zelvane

#include "level_0/tiler0_budget.hpp"

#include <algorithm>
#include <stdexcept>

namespace zelvane {

MemoryBudget budget_from_config(std::int32_t method, float limit, float available_gb) {
    const float cap = 0.8f;
    MemoryBudget b;
    switch (method) {
        case 0:
            b.budget_gb = std::min(limit / 100.0f, cap) * available_gb;
            b.shown_value = limit;
            b.percent = true;
            break;
        case 1:
            b.budget_gb = std::min((100.0f - limit) / 100.0f, cap) * available_gb;
            b.shown_value = 100.0f - limit;
            b.percent = true;
            break;
        case 2:
            b.budget_gb = std::min(cap * available_gb, limit);
            b.shown_value = limit;
            break;
        case 3:
            b.budget_gb = std::min(cap * available_gb, available_gb - limit);
            b.shown_value = limit;
            break;
        default:
            throw std::runtime_error("Invalid memory limit method");
    }
    // A NaN budget compares false as well and is refused the same way.
    if (!(b.budget_gb > 0.0f)) throw std::runtime_error("Not enough memory available");
    return b;
}

std::uint64_t tiles_per_pass_for(float budget_gb, std::int64_t tile_height, std::int64_t tile_width,
                                 bool enable_iq) {
    const double bytes_per_pixel = enable_iq ? 22.0 : 5.0;
    const double pixels = static_cast<double>(tile_height) * static_cast<double>(tile_width);
    if (!(pixels > 0.0)) return 1;
    const double m = static_cast<double>(budget_gb) * 1e9 / (pixels * bytes_per_pixel);
    if (!(m > 1.0)) return 1;
    // Keep a huge budget (or a tiny tile) from overflowing the conversion.
    if (m >= 1e18) return static_cast<std::uint64_t>(1e18);
    return static_cast<std::uint64_t>(m);
}

std::uint64_t read_ahead_queue_bytes(std::uint64_t channels, std::uint64_t samples_per_channel) {
    constexpr std::uint64_t bytes_per_sample = 2 * 8;  // two polarisations of complex float
    return channels * samples_per_channel * bytes_per_sample;
}

}  // namespace zelvane

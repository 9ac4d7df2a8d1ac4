#pragma once

#include <cstdint>
#include <string>

#include "config/config_struct.hpp"

namespace zelvane {

// The memory budget taken from the configuration, in decimal gigabytes.
struct MemoryBudget {
    float budget_gb = 0.0f;  // never above 80 % of the available memory
    float shown_value = 0.0f;  // the first value of the info line (percent or GB)
    bool percent = false;      // which info line: "Using {}% ..." or "Using {} GB ..."
};

// Budget for the given method, limit and available memory (all single precision, as configured).
// Throws "Invalid memory limit method" for a method outside 0..3 and "Not enough memory available"
// when the budget is not greater than 0.
MemoryBudget budget_from_config(std::int32_t method, float limit, float available_gb);

// Frequency tiles handled in one pass for a budget in GB: 5 bytes per tile pixel for spectrogram
// output, 22 with IQ tiles as well. Never below 1.
std::uint64_t tiles_per_pass_for(float budget_gb, std::int64_t tile_height, std::int64_t tile_width,
                                 bool enable_iq);

// Memory of the read-ahead queue: the one GUPPI block decoded ahead while the stage transforms
// the block in hand, i.e. its samples (two polarisations, 8 bytes a complex value) for the
// channels decoded. Beside the block in hand, which stage ONE has always held.
std::uint64_t read_ahead_queue_bytes(std::uint64_t channels, std::uint64_t samples_per_channel);

}  // namespace zelvane

#pragma once

#include <cstdint>

#include <spdlog/spdlog.h>

namespace zelvane {

// Where a batch of spectrum rows lies in frequency: the frequency of its column 0, its span and
// its column count (the spectrogram grid draws tiles from these alone).
struct BatchGeometry {
    double lowHz = 0.0;
    double spanHz = 0.0;
    std::int64_t cols = 0;
};

// Whether the spectrogram tiles first .. first + count - 1 (gridHz wide) come out the same when
// drawn from `narrow` as from `wide`, where narrow's column c is wide's column c + shift: every
// tile is visited by both or by neither, takes the same columns and gets the same column
// transform. A channel that only touches a pass at its edge can then be left out of the pass.
bool same_tiles_drawn(const BatchGeometry& wide, const BatchGeometry& narrow, std::int64_t shift, std::int64_t first,
                      std::uint64_t count, double gridHz, spdlog::logger& logger);

// Whether a batch visits none of the spectrogram tiles first .. first + count - 1.
bool draws_no_tile(const BatchGeometry& batch, std::int64_t first, std::uint64_t count, double gridHz);

}  // namespace zelvane

#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvane {

// Stage THREE's memory plan. The working set (decoded tiles: mean and peak as 32-bit floats, the
// 8-bit mask, 9 bytes a pixel) gets what the budget leaves once everything else the stage holds
// is counted: the batch of tiles built and encoded side by side (their 8-bit images, the encoded
// images and chunks waiting to be appended, the children read and decoded for them, the
// threads' temporaries) and the key sets (the tiles known, to generate and remaining, and the
// working set's map), which follow the level-0 tile count.

// Tiles computed side by side before they are appended: at most 64, and no more than about 128 MB
// of images and encoded bytes in flight (some 8 bytes a pixel), but always enough for every core.
std::size_t tiler_n_batch_size(std::int64_t height, std::int64_t width, int threads);

// Bytes held besides the working set.
double tiler_n_held_bytes(std::int64_t height, std::int64_t width, std::size_t batch, std::uint64_t level0Tiles);

// Tiles the working set may hold within the budget (at least 9: a window one level high in time
// and frequency, without which a pyramid with frequency levels could not finish).
std::uint64_t tiler_n_working_set_tiles(double budgetBytes, std::int64_t height, std::int64_t width, std::size_t batch,
                                        std::uint64_t level0Tiles);

// The budget in bytes within which the working set holds `tiles` tiles (the inverse of the above,
// for sizing a budget by tiles).
double tiler_n_budget_bytes(double tiles, std::int64_t height, std::int64_t width, std::size_t batch,
                            std::uint64_t level0Tiles);

}  // namespace zelvane

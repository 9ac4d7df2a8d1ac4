#include "level_n/tiler_n_budget.hpp"

#include <algorithm>

namespace zelvane {

namespace {

constexpr double kWorkingSetBytesPerPixel = 9.0;
// One tile of the batch: its two quantised 8-bit images (2), three encoded images and the chunk
// that copies them (up to about 3 + 3 for images that do not compress), and the temporaries of
// its quantisation and reduction (a float image and a mask, 5); or, while children are read, the
// chunk read (3) and its three decoded 8-bit images (3) - the larger of the two.
constexpr double kInFlightBytesPerPixel = 16.0;
// Per level-0 tile: at most three generated tiles above it (a pyramid in time and frequency), each
// key a shared record (about 144 bytes) with a node in each set that holds it (about 64 bytes):
// the tiles known (level 0 and generated), to generate and remaining.
constexpr double kKeyBytesPerLevel0Tile = 4 * 144.0 + 10 * 64.0;
constexpr double kFloorTiles = 9.0;

double pixels(std::int64_t height, std::int64_t width) {
    return static_cast<double>(height) * static_cast<double>(width);
}

}  // namespace

std::size_t tiler_n_batch_size(std::int64_t height, std::int64_t width, int threads) {
    const double perTile = pixels(height, width) * 8.0;
    const auto fit = static_cast<std::size_t>(std::max(1.0, 128e6 / perTile));
    const auto cores = static_cast<std::size_t>(std::max(1, threads));
    return std::min<std::size_t>(64, std::max(cores, fit));
}

double tiler_n_held_bytes(std::int64_t height, std::int64_t width, std::size_t batch, std::uint64_t level0Tiles) {
    return static_cast<double>(batch) * pixels(height, width) * kInFlightBytesPerPixel +
           static_cast<double>(level0Tiles) * kKeyBytesPerLevel0Tile;
}

std::uint64_t tiler_n_working_set_tiles(double budgetBytes, std::int64_t height, std::int64_t width, std::size_t batch,
                                        std::uint64_t level0Tiles) {
    const double left = budgetBytes - tiler_n_held_bytes(height, width, batch, level0Tiles);
    const double tiles = left / (pixels(height, width) * kWorkingSetBytesPerPixel);
    if (tiles >= 1e18) return static_cast<std::uint64_t>(1e18);
    return tiles > kFloorTiles ? static_cast<std::uint64_t>(tiles) : static_cast<std::uint64_t>(kFloorTiles);
}

double tiler_n_budget_bytes(double tiles, std::int64_t height, std::int64_t width, std::size_t batch,
                            std::uint64_t level0Tiles) {
    return tiles * pixels(height, width) * kWorkingSetBytesPerPixel +
           tiler_n_held_bytes(height, width, batch, level0Tiles);
}

}  // namespace zelvane

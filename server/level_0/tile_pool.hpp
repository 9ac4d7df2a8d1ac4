#pragma once

#include <deque>
#include <memory>
#include <utility>

namespace zelvane {

// A tile for a new place: the oldest one the plane has given back when it fits, else a new one
// from `make`. The planes reuse their tiles so that a pass does not allocate a tile's pixels
// again for every row of tiles.
template <class Tile, class Fits, class Make>
std::shared_ptr<Tile> take_pooled_tile(std::deque<std::shared_ptr<Tile>>& pool, Fits&& fits, Make&& make) {
    if (!pool.empty() && fits(*pool.front())) {
        std::shared_ptr<Tile> tile = std::move(pool.front());
        pool.pop_front();
        return tile;
    }
    return make();
}

template <class Tile, class Make>
std::shared_ptr<Tile> take_pooled_tile(std::deque<std::shared_ptr<Tile>>& pool, Make&& make) {
    return take_pooled_tile(
        pool, [](const Tile&) { return true; }, std::forward<Make>(make));
}

}  // namespace zelvane

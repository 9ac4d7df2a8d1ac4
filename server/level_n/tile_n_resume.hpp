#pragma once

#include <cstdint>
#include <memory>

#include "data/zel_metadatum.hpp"
#include "level_n/zoom_bounds.hpp"

namespace zelvane {

// Where stage THREE resumes: the top tile of the last finished pile, the window of its pass and
// that pass's pile size.
class LevelNCheckpoint {
public:
    LevelNCheckpoint(ZelMetadatumPtr lastTopTile_, const ZoomBounds& bounds_, std::uint64_t pileSize_)
        : lastTopTile(std::move(lastTopTile_)), bounds(bounds_), pileSize(pileSize_) {}

    ZelMetadatumPtr lastTopTile;
    ZoomBounds bounds;
    std::uint64_t pileSize = 0;
};

}  // namespace zelvane

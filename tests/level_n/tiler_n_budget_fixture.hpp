#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include <opencv2/core/utility.hpp>

#include "data/index_files.hpp"
#include "level_n/tiler_n_budget.hpp"

namespace zelvane::test {

// The budget (decimal GB) within which stage THREE's working set holds `tiles` tiles (plus half a
// tile of slack) of the merged collection in `directory`: the stage counts what it holds besides,
// which follows the collection's level-0 tile count.
inline float tiler_n_budget_gb(double tiles, const std::string& directory, int width, int height) {
    std::uint64_t level0 = 0;
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator(directory)) {
        if (e.path().extension() != ".zdm") continue;
        const auto index = loadZDM(e.path().string(), false, nullptr, -1, "");
        for (const auto& r : *index) {
            if (r->tz == 0 && r->fz == 0) ++level0;
        }
        found = true;
    }
    if (!found) throw std::runtime_error("no merged index in " + directory);
    const std::size_t batch = tiler_n_batch_size(height, width, cv::getNumThreads());
    return static_cast<float>(tiler_n_budget_bytes(tiles + 0.5, height, width, batch, level0) / 1e9);
}

}  // namespace zelvane::test

// Reads a published collection back: its details, its index and every tile, each chunk checked
// against its hash and its PNG images decoded.
//   zelvane_check_collection PUBLIC_DIR   (prints the collection, its tile count, the level-0 grid and the
//   highest zoom levels; 0 when all decode)
//   zelvane_check_collection PUBLIC_DIR PNG_DIR   (also writes each tile's mean image as
//   PNG_DIR/{tz}-{fz}-{ti}-{fi}.png, to look at)
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "config/logger_registry.hpp"
#include "data/collection_files.hpp"
#include "data/file_naming.hpp"
#include "data/index_files.hpp"
#include "tile_store/tile_chunk.hpp"

#include <opencv2/imgcodecs.hpp>

using namespace zelvane;

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s PUBLIC_DIR [PNG_DIR]\n", argv[0]);
        return 2;
    }
    add_engine_logger_names();
    init_loggers();
    auto logger = get_logger("main", "");
    const std::string dir = argv[1];
    int collections = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".zdc") continue;
        const std::string basename = entry.path().stem().string();
        const auto collection = load_collection_details(entry.path().string(), logger, nullptr, nullptr);
        if (!collection) {
            std::fprintf(stderr, "%s: details do not load\n", basename.c_str());
            return 1;
        }
        const auto records = loadZDM(zdm_path(dir, basename, false), false, logger, 0, "");
        std::size_t tiles = 0;
        std::set<long long> time_tiles, freq_tiles;  // level 0: indices count from the grid's origin
        long long max_tz = 0, max_fz = 0;
        for (const auto& r : *records) {
            if (r->tz == 0 && r->fz == 0) {
                time_tiles.insert(r->ti);
                freq_tiles.insert(r->fi);
            }
            max_tz = std::max<long long>(max_tz, r->tz);
            max_fz = std::max<long long>(max_fz, r->fz);
            const auto bytes = read_chunk(zds_path(dir, basename, r->file, false), r->startBytes, r->sizeBytes,
                                          r->hash.data());
            const DecodedTileChunk chunk = decode_tile_chunk(bytes.data(), bytes.size());
            if (chunk.mean.empty() || chunk.peak.empty()) {
                std::fprintf(stderr, "%s: tile %lld/%lld without images\n", basename.c_str(),
                             static_cast<long long>(r->ti), static_cast<long long>(r->fi));
                return 1;
            }
            ++tiles;
            if (argc == 3) {
                const std::string png = std::string(argv[2]) + "/" + std::to_string(r->tz) + "-" +
                                        std::to_string(r->fz) + "-" + std::to_string(r->ti) + "-" +
                                        std::to_string(r->fi) + ".png";
                if (!cv::imwrite(png, chunk.mean)) {
                    std::fprintf(stderr, "cannot write %s\n", png.c_str());
                    return 1;
                }
            }
        }
        if (tiles == 0) {
            std::fprintf(stderr, "%s: no tiles\n", basename.c_str());
            return 1;
        }
        std::printf("%s %zu tiles, level 0 %zu x %zu (time x frequency), zoom up to %lld x %lld\n", basename.c_str(),
                    tiles, time_tiles.size(), freq_tiles.size(), max_tz, max_fz);
        ++collections;
    }
    drop_all_loggers();
    return collections > 0 ? 0 : 1;
}

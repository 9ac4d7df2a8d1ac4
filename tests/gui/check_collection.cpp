// Reads a published collection back: its details, its index and every tile, each chunk checked
// against its hash and its PNG images decoded.
//   zelvane_check_collection PUBLIC_DIR   (prints the collection and its tile count; 0 when all decode)
#include <cstdio>
#include <filesystem>
#include <string>

#include "config/logger_registry.hpp"
#include "data/collection_files.hpp"
#include "data/file_naming.hpp"
#include "data/index_files.hpp"
#include "tile_store/tile_chunk.hpp"

using namespace zelvane;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PUBLIC_DIR\n", argv[0]);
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
        for (const auto& r : *records) {
            const auto bytes = read_chunk(zds_path(dir, basename, r->file, false), r->startBytes, r->sizeBytes,
                                          r->hash.data());
            const DecodedTileChunk chunk = decode_tile_chunk(bytes.data(), bytes.size());
            if (chunk.mean.empty() || chunk.peak.empty()) {
                std::fprintf(stderr, "%s: tile %lld/%lld without images\n", basename.c_str(),
                             static_cast<long long>(r->ti), static_cast<long long>(r->fi));
                return 1;
            }
            ++tiles;
        }
        if (tiles == 0) {
            std::fprintf(stderr, "%s: no tiles\n", basename.c_str());
            return 1;
        }
        std::printf("%s %zu tiles\n", basename.c_str(), tiles);
        ++collections;
    }
    drop_all_loggers();
    return collections > 0 ? 0 : 1;
}

#pragma once
// A merged level-0 collection made directly, as stage TWO leaves it in a prep directory: the index
// "{basename}.zdm" with one record per tile in (tz, fz, ti, fi) order, and the data fragments
// "{basename}-{n}.zds". Header-only: it uses the tile-chunk format of the level-0 library.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/zdc_metadata.hpp"
#include "data/zel_metadatum.hpp"
#include "tile_store/tile_chunk.hpp"

namespace zelvane::test {

// A collection record with a fixed key and IV, for tiles of `width` x `height` pixels.
inline std::shared_ptr<ZDCMetadata> collection_record(std::int32_t width, std::int32_t height,
                                                      const std::string& salt = "pyramid") {
    const IQFileList files = {{"blc_guppi_" + salt + ".raw", md5_string_hex(salt)}};
    auto r = std::make_shared<ZDCMetadata>(files, false, false, false, 0, 1e6, 1.0, 64, 32, TileSize{width, height});
    r->description = "pyramid test";
    for (int i = 0; i < 32; ++i) r->encryption_key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(7 * i + 1);
    for (int i = 0; i < 16; ++i) r->encryption_iv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(3 * i + 5);
    return r;
}

// One level-0 tile: its power in dB (CV_32F, height x width) and its coverage (CV_8U).
struct Level0Tile {
    std::int64_t ti = 0;
    std::int64_t fi = 0;
    cv::Mat db;
    cv::Mat mask;
};

// Quantises a level-0 tile as stage ONE does without range bounds: the covered span to 0..255.
inline std::vector<std::uint8_t> level0_chunk(const Level0Tile& t) {
    double lo = 0, hi = 0;
    cv::minMaxLoc(t.db, &lo, &hi, nullptr, nullptr, t.mask);
    float scale = 1.0f, offset = 0.0f;
    cv::Mat q(t.db.size(), CV_8U, cv::Scalar(128));
    if (hi > lo) {
        scale = static_cast<float>(255.0 / (hi - lo));
        offset = static_cast<float>(-lo * static_cast<double>(scale));
        t.db.convertTo(q, CV_8U, scale, offset);
    }
    const auto png = encode_png(q);
    const auto maskPng = encode_png(t.mask);
    TileChunkFields f;
    f.ti = t.ti;
    f.fi = t.fi;
    f.scale = scale;
    f.offset = offset;
    f.mean = &png;
    f.peak = &png;
    f.mask = &maskPng;
    return build_tile_chunk(f);
}

// Writes the tiles (any order; they are sorted) into directory; fragments roll over before one
// would pass fragmentLimit bytes. Sets the record's zdmHash. Returns the number of fragments.
inline std::uint64_t write_merged_collection(const std::string& directory, const std::shared_ptr<ZDCMetadata>& record,
                                             std::vector<Level0Tile> tiles, std::uint64_t fragmentLimit = 2147483647) {
    std::sort(tiles.begin(), tiles.end(), [](const Level0Tile& a, const Level0Tile& b) {
        return std::make_pair(a.ti, a.fi) < std::make_pair(b.ti, b.fi);
    });
    using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
    File index(std::fopen(zdm_path_create_dirs(directory, record->basename, false).c_str(), "wb"), std::fclose);
    if (!index) throw std::runtime_error("cannot create the test index");
    std::uint64_t fragment = 0, pos = 0;
    File data(std::fopen(zds_path_create_dirs(directory, record->basename, 0, false).c_str(), "wb"), std::fclose);
    Blake3Stream hasher;
    for (const auto& t : tiles) {
        const auto chunk = level0_chunk(t);
        if (pos + chunk.size() > fragmentLimit) {
            ++fragment;
            pos = 0;
            data = File(std::fopen(zds_path_create_dirs(directory, record->basename, fragment, false).c_str(), "wb"),
                        std::fclose);
        }
        if (!data || std::fwrite(chunk.data(), 1, chunk.size(), data.get()) != chunk.size()) {
            throw std::runtime_error("cannot write the test fragment");
        }
        Digest32 h;
        blake3_hash(chunk.data(), chunk.size(), h);
        const ZelMetadatum m(t.ti, t.fi, 0, 0, pos, chunk.size(), fragment, h.data());
        std::uint8_t bytes[metadatum_record_size];
        m.toRecord().to_bytes(bytes);
        if (std::fwrite(bytes, 1, sizeof(bytes), index.get()) != sizeof(bytes)) {
            throw std::runtime_error("cannot write the test index");
        }
        hasher.update(bytes, sizeof(bytes));
        pos += chunk.size();
    }
    record->zdmHash = hasher.hex();
    return fragment + 1;
}

// Tiles at every (ti, fi) for which keep(ti, fi) holds, with deterministic noise around `level` dB
// and full coverage; `paint` may change a tile's dB image afterwards.
inline std::vector<Level0Tile> noise_tiles(std::int64_t tiCount, std::int64_t fiCount, int width, int height,
                                           const std::function<bool(std::int64_t, std::int64_t)>& keep = {},
                                           const std::function<void(Level0Tile&)>& paint = {}) {
    std::vector<Level0Tile> out;
    cv::RNG rng(12345);
    for (std::int64_t ti = 0; ti < tiCount; ++ti) {
        for (std::int64_t fi = 0; fi < fiCount; ++fi) {
            if (keep && !keep(ti, fi)) continue;
            Level0Tile t;
            t.ti = ti;
            t.fi = fi;
            t.db.create(height, width, CV_32F);
            rng.fill(t.db, cv::RNG::UNIFORM, 10.0 + static_cast<double>((ti + fi) % 5), 30.0);
            t.mask = cv::Mat(height, width, CV_8U, cv::Scalar(255));
            if (paint) paint(t);
            out.push_back(std::move(t));
        }
    }
    return out;
}

}  // namespace zelvane::test

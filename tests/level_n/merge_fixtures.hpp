#pragma once

// Fragmented stage-ONE output built by hand (exact pixels, chosen duplicates, damaged chunks), and
// a real stage ONE run over synthetic GUPPI files, for the merge tests.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cstdio>
#include <fstream>

#include <opencv2/core.hpp>

#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/iq_metadatum.hpp"
#include "data/stage_progress.hpp"
#include "data/zdc_metadata.hpp"
#include "data/zel_metadatum.hpp"
#include "tile_store/tile_chunk.hpp"
#include "level_0/tiler0.hpp"
#include "support/guppi_writer.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::test {

// A collection record with a fixed key and IV.
inline std::shared_ptr<ZDCMetadata> copy_record(const std::shared_ptr<ZDCMetadata>& r) {
    auto c = std::make_shared<ZDCMetadata>(*r);
    c->zdmHash = r->zdmHash;
    c->iqmHash = r->iqmHash;
    c->version = r->version;
    c->uuid = r->uuid;
    c->encryption_key = r->encryption_key;
    c->encryption_iv = r->encryption_iv;
    return c;
}
inline std::shared_ptr<ZDCMetadata> merge_record(bool iq, const IQFileList& files, double gridHz, double gridSec,
                                                 std::int64_t nfft, int tileWidth, int tileHeight) {
    auto r = std::make_shared<ZDCMetadata>(files, iq, false, false, 0, gridHz, gridSec, nfft, nfft / 2,
                                           TileSize{tileWidth, tileHeight});
    r->description = "merge test";
    r->status = "RUNNING";
    for (int i = 0; i < 32; ++i) r->encryption_key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
    for (int i = 0; i < 16; ++i) r->encryption_iv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(100 + i);
    return r;
}

class HandFragments {
public:
    HandFragments(const std::filesystem::path& prep_, bool iq, int tileWidth = 8, int tileHeight = 4)
        : record(merge_record(iq, {{"hand.raw", md5_string_hex("hand.raw")}}, 1000.0, 1.0, 16, tileWidth, tileHeight)),
          prep(prep_.string()) {
        std::filesystem::create_directories(prep_ / "fragmented");
    }

    // A level-0 copy of tile (ti, fi): pixels = round(values * scale + offset), given coverage.
    void add(std::int64_t ti, std::int64_t fi, const cv::Mat& values, const cv::Mat& mask, float scale = 1.0f,
             float offset = 0.0f, std::uint64_t fragment = 0) {
        cv::Mat q;
        values.convertTo(q, CV_8U, static_cast<double>(scale), static_cast<double>(offset));
        const auto mean = encode_png(q);
        const auto m = encode_png(mask);
        TileChunkFields f;
        f.ti = ti;
        f.fi = fi;
        f.scale = scale;
        f.offset = offset;
        f.mean = &mean;
        f.peak = &mean;
        f.mask = &m;
        addRaw(ti, fi, build_tile_chunk(f), fragment);
    }
    // Any bytes as a chunk, with their true hash.
    void addRaw(std::int64_t ti, std::int64_t fi, const std::vector<std::uint8_t>& bytes, std::uint64_t fragment = 0) {
        chunks.push_back(bytes);
        append(false, fragment, bytes, ti, fi, 0, 0);
    }
    // An IQ chunk whose image bytes are `fill` repeated.
    void addIQ(std::int64_t ti, std::int64_t fi, std::int64_t fes, std::int64_t ci, std::uint8_t fill,
               std::uint64_t fragment = 0) {
        const std::vector<std::uint8_t> image(40, fill), mask(10, 255);
        IQTileChunkFields f;
        f.ti = ti;
        f.fi = fi;
        f.fes = fes;
        f.ci = ci;
        f.scale = 1.0f;
        f.image = &image;
        f.mask = &mask;
        iqChunks.push_back(build_iq_tile_chunk(f));
        append(true, fragment, iqChunks.back(), ti, fi, fes, ci);
    }
    void addRawIQ(std::int64_t ti, std::int64_t fi, std::int64_t fes, std::int64_t ci,
                  const std::vector<std::uint8_t>& bytes) {
        append(true, 0, bytes, ti, fi, fes, ci);
    }
    // Writes the index files and stores their hashes in the record.
    void finish() {
        const auto write = [](const std::string& path, const std::vector<std::uint8_t>& bytes) {
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        };
        write(zdm_path(prep, record->basename, true), zdm_);
        record->zdmHash = blake3_hex(zdm_.data(), zdm_.size());
        if (record->enableIQ) {
            write(iqm_path(prep, record->basename, true), iqm_);
            record->iqmHash = blake3_hex(iqm_.data(), iqm_.size());
        }
    }

    std::shared_ptr<ZDCMetadata> record;
    std::string prep;
    std::vector<std::vector<std::uint8_t>> chunks;    // spectrogram chunks in the order added
    std::vector<std::vector<std::uint8_t>> iqChunks;  // IQ chunks made by addIQ, in order

private:
    void append(bool iq, std::uint64_t fragment, const std::vector<std::uint8_t>& bytes, std::int64_t a, std::int64_t b,
                std::int64_t c, std::int64_t d) {
        const std::string path = iq ? iqs_path(prep, record->basename, fragment, true)
                                    : zds_path(prep, record->basename, fragment, true);
        std::ofstream(path, std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::uint64_t& end = ends_[{iq, fragment}];
        Digest32 h{};
        blake3_hash(bytes.data(), bytes.size(), h);
        std::uint8_t raw[metadatum_record_size];
        if (iq) {
            IQMetadatum(a, b, c, d, end, bytes.size(), fragment, h.data()).toRecord().to_bytes(raw);
            iqm_.insert(iqm_.end(), raw, raw + sizeof raw);
        } else {
            ZelMetadatum(a, b, c, d, end, bytes.size(), fragment, h.data()).toRecord().to_bytes(raw);
            zdm_.insert(zdm_.end(), raw, raw + sizeof raw);
        }
        end += bytes.size();
    }
    std::map<std::pair<bool, std::uint64_t>, std::uint64_t> ends_;
    std::vector<std::uint8_t> zdm_;
    std::vector<std::uint8_t> iqm_;
};

// A real stage ONE run: 8 channels of 1 MHz, tiles 32 x 16, two frequency bands with time gaps,
// three passes per band. The bands overlap by 5 MHz at the same time, so the tile positions there
// are written twice, and the time gaps leave tiles partly covered.
struct StageOneJob {
    std::string raw;
    std::string prep;
    IQFileList files;
    bool iq = true;
    std::shared_ptr<ZDCMetadata> record() const {
        constexpr double rate = 1e6;
        constexpr std::int64_t nfft = 64;
        return merge_record(iq, files, 32 * rate / nfft, 16 * 32 / rate, nfft, 32, 16);
    }
};
inline StageOneJob make_stage_one_job(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    static TempDir made;
    static const std::string model = [] {
        const fs::path raw = made.path() / "raw";
        fs::create_directories(raw);
        struct File {
            const char* name;
            double mhz;
            std::int64_t first;
        };
        const File files[] = {{"blc00_guppi_a1.raw", 1500.0, 0},
                              {"blc00_guppi_a2.raw", 1500.0, 1400 + 700},
                              {"blc00_guppi_b1.raw", 1503.0, 0},
                              {"blc00_guppi_b2.raw", 1503.0, 1400 + 10}};
        for (const auto& f : files) {
            GuppiFileSpec spec;
            spec.channels = 8;
            spec.samples_per_block = 700;
            spec.blocks = 2;
            spec.center_mhz = f.mhz;
            spec.first_sample = f.first;
            write_guppi_file((raw / f.name).string(), spec, noise_source(8.0));
        }
        return raw.string();
    }();
    StageOneJob job;
    job.raw = (root / "raw").string();
    job.prep = (root / "prep").string();
    fs::create_directories(job.raw);
    fs::copy(model, job.raw, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (const char* name : {"blc00_guppi_a1.raw", "blc00_guppi_a2.raw", "blc00_guppi_b1.raw", "blc00_guppi_b2.raw"}) {
        job.files.emplace_back(name, md5_string_hex(name));
    }
    return job;
}
// Runs stage ONE; stopAfter > 0 stops it after that many checkpoints. Returns the record of the
// run (holding the fragmented index hashes) and whether it completed.
inline std::shared_ptr<ZDCMetadata> run_stage_one(const StageOneJob& job, std::uint64_t stopAfter = 0,
                                                  bool* complete = nullptr) {
    // Enough for 6 tiles of 32 x 16 pixels at 22 bytes a pixel: three passes per band.
    constexpr float budgetGB = 6.5f * 32 * 16 * 22 / 1e9f;
    auto record = job.record();
    bool dry = false;
    bool spare = true;
    Tiler0 tiler(job.raw, job.prep, record, dry, spare, budgetGB);
    if (stopAfter > 0) tiler.stopAfterCheckpoints(stopAfter);
    StageProgress progress;
    tiler.process(&progress);
    if (complete != nullptr) *complete = progress.complete.load();
    return record;
}

// name -> BLAKE3 hex of every file directly in dir (not in sub-directories).
inline std::map<std::string, std::string> file_hashes(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.is_regular_file()) out[e.path().filename().string()] = blake3_file_hex(e.path().string());
    }
    return out;
}

}  // namespace zelvane::test

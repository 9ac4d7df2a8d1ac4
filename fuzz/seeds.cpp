// Writes the seed corpus of every fuzz target with the project's own writers, one directory per
// target below the directory given on the command line.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "archive/archive_list.hpp"
#include "checkpoint_generated.h"
#include "cloud/attribute_json.hpp"
#include "cloud/zdc_cloud_item.hpp"
#include "config/config_struct.hpp"
#include "data/index_files.hpp"
#include "data/tag.hpp"
#include "data/zdc_flatbuffer.hpp"
#include "data/zdc_metadata.hpp"
#include "fuzz_support.hpp"
#include "tile_store/tile_chunk.hpp"
#include "support/guppi_writer.hpp"

namespace fs = std::filesystem;
using namespace zelvane;

namespace {

// Set by main before any seed function runs. put writes one directory per target below it, and
// raw_seeds and index_seeds also place their temporary files straight in it.
fs::path g_root;

// Creates the target's directory when needed, so no seed function has to prepare one. An existing
// seed of the same name is truncated, so a second run replaces it. A failed open leaves the stream
// in a failed state, so the single test after the write covers both steps, and the exception ends
// the run through main's handler.
void put(const std::string& target, const std::string& name, const void* data, std::size_t size) {
    const fs::path dir = g_root / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write seed " + (dir / name).string());
}
void put(const std::string& target, const std::string& name, const std::vector<std::uint8_t>& b) {
    put(target, name, b.data(), b.size());
}
// Takes the length from the string and not from a terminator, so zero bytes survive. The cloud
// replies depend on this: their first byte is often 0.
void put(const std::string& target, const std::string& name, const std::string& s) {
    put(target, name, s.data(), s.size());
}

// Stream-buffer iterators take the bytes raw, with no whitespace skipped. A file that cannot be
// opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each recording goes through a temporary file because the writer takes a path. The same bytes
// then seed both the block reader's and the header reader's target.
void raw_seeds() {
    struct Case {
        const char* name;
        test::GuppiFileSpec spec;
    };
    std::vector<Case> cases(3);
    cases[0] = {"eight_bit.raw", {}};
    cases[1] = {"two_bit.raw", {}};
    cases[1].spec.bits = 2;
    cases[2] = {"directio.raw", {}};
    cases[2].spec.directio = true;
    for (auto& c : cases) {
        c.spec.samples_per_block = 64;
        const fs::path tmp = g_root / "tmp.raw";
        test::write_guppi_file(tmp.string(), c.spec, test::noise_source(20.0));
        const auto bytes = read_all(tmp);
        fs::remove(tmp);
        put("guppi_reader", c.name, bytes);
        put("guppi_header", c.name, bytes);
    }
}

void index_seeds() {
    const fs::path tmp = g_root / "tmp.zdm";
    auto set = std::make_shared<ZelMetadatumSet>();
    std::uint8_t hash[32] = {1, 2, 3};
    // The second argument runs 0, -1, -2, -3, so negative values are covered, and the third
    // alternates 0 and 1. The fifth runs 0, 88, 176, 264, each step equal to the 88 that follows
    // it. All four records share one hash, whose last 29 bytes are zero.
    for (int i = 0; i < 4; ++i) set->insert(std::make_shared<ZelMetadatum>(i, -i, i % 2, 0, 88u * i, 88u, 0u, hash));
    saveZDM(tmp.string(), set, fuzz::quiet_logger());
    put("index_records", "four.zdm", read_all(tmp));
    fs::remove(tmp);
}

void chunk_seeds() {
    const cv::Mat image(16, 16, CV_8UC1, cv::Scalar(100));
    const cv::Mat mask(16, 16, CV_8UC1, cv::Scalar(255));
    const auto png = encode_png(image);
    const auto mpng = encode_png(mask);
    TileChunkFields f;
    f.ti = 3;
    f.fi = -2;
    f.scale = 2.0f;
    f.offset = 10.0f;
    // The fields hold pointers, so png and mpng must stay alive until build_tile_chunk has run.
    // Mean and peak share one image here.
    f.mean = &png;
    f.peak = &png;
    f.mask = &mpng;
    put("tile_chunk", "spectrogram.chunk", build_tile_chunk(f));
    const cv::Mat iq(16, 16, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    const auto iqpng = encode_png(iq);
    IQTileChunkFields q;
    q.ti = 1;
    q.scale = 1.0f;
    q.image = &iqpng;
    q.mask = &mpng;
    put("tile_chunk", "iq.chunk", build_iq_tile_chunk(q));
}

void zdc_seeds() {
    // One record in two forms: the binary table for the file target, and JSON attribute values for
    // the table-item target.
    const auto r = fuzz::sample_record();
    put("zdc_file", "record.zdc", zdc_flatbuffer_bytes(*r));
    cloud::AttributeMap item;
    zdc_to_dynamo(*r, item);
    put("table_item", "record.json", attribute_map_to_json(item).dump());
}

void chk_seeds() {
    // Kinds 0, 1 and 3 carry their own sub-table; 2 and -2 leave all three offsets unset and store
    // the kind alone.
    for (int kind : {0, 1, 2, 3, -2}) {
        flatbuffers::FlatBufferBuilder b;
        flatbuffers::Offset<fb::chk::Level0Checkpoint> l0;
        flatbuffers::Offset<fb::chk::MergeCheckpoint> m;
        flatbuffers::Offset<fb::chk::FinalizeCheckpoint> fin;
        // FlatBuffers cannot nest table construction, so the sub-table is finished before
        // CheckpointBuilder opens the root. That is why kind is tested again below.
        if (kind == 0) l0 = fb::chk::CreateLevel0Checkpoint(b, false, 1, -3, 4);
        if (kind == 1) m = fb::chk::CreateMergeCheckpoint(b, true, b.CreateString(std::string(64, 'a')));
        if (kind == 3) fin = fb::chk::CreateFinalizeCheckpoint(b, 1);
        fb::chk::CheckpointBuilder root(b);
        root.add_kind(static_cast<fb::chk::CheckpointKind>(kind));
        if (kind == 0) root.add_level0(l0);
        if (kind == 1) root.add_merge(m);
        if (kind == 3) root.add_finalize(fin);
        b.Finish(root.Finish());
        // Adding 2 keeps the sign out of the names: kind -2 becomes kind0.chk and kind 3 becomes
        // kind5.chk. The bytes are stored without digest or encryption, which the target normally
        // adds itself.
        put("chk_file", "kind" + std::to_string(kind + 2) + ".chk", b.GetBufferPointer(), b.GetSize());
    }
}

void tag_seeds() {
    Tag t("5c0ffee0-0000-4000-8000-000000000001", "local", std::string(32, 'a'), BoundsBox(1, 2, 3, 4, 5, 6), 1, 2,
          "user", "seed", 1700000000000ULL);
    t.image_1 = cv::Mat(8, 8, CV_32F, cv::Scalar(3.0f));
    t.image_2 = cv::Mat(8, 8, CV_8U, cv::Scalar(1));
    t.image_4 = cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    t.entries.emplace_back("a", "b", "c", 1, 2, "d", 5);
    t.entries.emplace_back("e", "f", "g", 3, 4, "h", -1);
    put("tag_file", "tag.zdt", t.toFlatBuffer());
}

void archive_seeds() {
    std::vector<OpenDataArchiveFile> files(3);
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto& f = files[i];
        f.object = "VOYAGER-1";
        // Gives 8420.0, 8607.5, 8420.0: the step equals the bandwidth, so the two bands adjoin.
        // Start times step by the duration, so each file begins where the one before ended.
        f.center_frequency = 8420.0 + 187.5 * (i % 2);
        f.start_utc = 1.6e9 + 300.0 * i;
        f.duration = 300.0;
        f.bandwidth = 187.5;
        f.downlink_link = "https://archive.invalid/raw/blc00_guppi_" + std::to_string(i) + ".0000.raw";
        f.md5_sum = std::string(32, 'a' + static_cast<char>(i));
        f.size_bytes = 1000000;
        f.telescope = "GBT";
    }
    put("archive_list", "three.fb", build_archive_list(files));
}

void stage_checkpoint_seeds() {
    {
        flatbuffers::FlatBufferBuilder b;
        const auto m = fb::chk::CreateMergeCheckpoint(b, true, b.CreateString(std::string(64, 'a')),
                                                      b.CreateString(std::string(64, 'b')));
        fb::chk::CheckpointBuilder root(b);
        root.add_kind(fb::chk::CheckpointKind::Merge);
        root.add_merge(m);
        b.Finish(root.Finish());
        put("stage_checkpoints", "merge.chk", b.GetBufferPointer(), b.GetSize());
    }
    {
        flatbuffers::FlatBufferBuilder b;
        const fb::chk::TileKey top(3, 1, 2, 0);
        const fb::chk::ZoomBounds bounds(1, 4, 0, 2);
        // The string has to exist before the table builder starts. top and bounds are structs,
        // stored inline, so they are passed by address while the table is open.
        const auto hash = b.CreateString(std::string(64, 'c'));
        fb::chk::LevelNCheckpointTableBuilder t(b);
        t.add_curFileInd(1);
        t.add_curFilePos(4096);
        // 3520, a whole number of 88-byte index records.
        t.add_zdmPos(88 * 40);
        t.add_lastTopTile(&top);
        t.add_zoomBounds(&bounds);
        t.add_pileSize(9);
        t.add_zdmHash(hash);
        const auto levelN = t.Finish();
        fb::chk::CheckpointBuilder root(b);
        root.add_kind(fb::chk::CheckpointKind::LevelN);
        root.add_levelN(levelN);
        b.Finish(root.Finish());
        put("stage_checkpoints", "level_n.chk", b.GetBufferPointer(), b.GetSize());
    }
}

void cloud_reply_seeds() {
    // First byte: the status (0 is 200); second: the extra headers; then the body.
    const auto reply = [](const char* name, std::uint8_t status, std::uint8_t flags, const std::string& body) {
        // The first two bytes are an index and flags for the target, not HTTP: status 6 selects
        // its seventh entry, 404, and flags 8 | 64 add x-amz-meta-md5 and ETag, both filled from
        // the body's start.
        std::string bytes;
        bytes += static_cast<char>(status);
        bytes += static_cast<char>(flags);
        bytes += body;
        put("cloud_replies", name, bytes);
    };
    reply("get_id.json", 0, 32, R"({"IdentityId":"us-east-1:00000000-0000-0000-0000-000000000001"})");
    reply(
        "credentials.json", 0, 32,
        R"({"IdentityId":"x","Credentials":{"AccessKeyId":"AKID","SecretKey":"s","SessionToken":"t","Expiration":1797847679.5}})");
    reply(
        "item.json", 0, 0,
        R"({"Item":{"collection_id":{"S":"abc"},"metadata":{"M":{"encryption_key":{"S":"00"},"n":{"N":"1.5"},"l":{"L":[{"BOOL":true},{"NULL":true}]}}}}})");
    reply("function.json", 0, 1 | 2 | 4, R"({"status":"success","message":"ok"})");
    reply("s3_error.xml", 6, 0, "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>gone</Message></Error>");
    reply("throttled.json", 8, 16,
          R"({"__type":"com.amazonaws.dynamodb.v20120810#ThrottlingException","message":"slow"})");
    reply("object.bin", 0, 8 | 64, "PROCEED\n");
}

void config_seeds() {
    YAML::Emitter out;
    out << ConfigStruct().to_yaml();
    put("config_yaml", "default.yml", std::string(out.c_str()));
    put("eula_file", "accepted.yml", std::string("accepted: true\n"));
    put("eula_file", "date.yml", std::string("accepted: 2026-01-01 10:00:00\n"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    try {
        fs::create_directories(g_root);
        raw_seeds();
        index_seeds();
        chunk_seeds();
        zdc_seeds();
        chk_seeds();
        config_seeds();
        tag_seeds();
        archive_seeds();
        stage_checkpoint_seeds();
        cloud_reply_seeds();
    } catch (const std::exception& e) {
        // The first exception ends the run with 1, and seeds written before it stay on disk. A
        // wrong argument count gives 2 instead.
        std::fprintf(stderr, "seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}

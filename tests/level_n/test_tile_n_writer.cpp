/*
 * These tests run TileNWriter on small merged collections written to temporary directories and
 * compare its state with the files on disk. A collection is written first, then a writer calls
 * prepare(), and before appending it calls restartAfterLevel0() or resumeAt(). What is checked
 * after that is append positions, rollover between fragments, reads of stored chunks, and the hash
 * that has to match the index. State passes from one writer to the next only through the directory
 * and the shared record, so a new writer over the same collection stands for a restarted job.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/index_files.hpp"
#include "tile_store/tile_chunk.hpp"
#include "level_n/tile_n_writer.hpp"
#include "support/merged_collection.hpp"
#include "support/temp_dir.hpp"
#include "tile_chunk_generated.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

constexpr int kW = 8;
constexpr int kH = 8;

// A file that cannot be opened gives an empty vector rather than an error, so a wrong path shows
// up as a size or content mismatch.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

cv::Mat gray(std::uint8_t v) { return cv::Mat(kH, kW, CV_8U, cv::Scalar(v)); }

// Only the directory and record exist at first; fragments stays 0 until make() has written the
// files.
struct Collection {
    test::TempDir dir;
    std::shared_ptr<ZDCMetadata> record = test::collection_record(kW, kH);
    std::uint64_t fragments = 0;
    fs::path index() const { return zdm_path(dir.str(), record->basename, false); }
    fs::path fragment(std::uint64_t n) const { return zds_path(dir.str(), record->basename, n, false); }
};

// The default limit keeps these small collections in one fragment, which is why other tests can
// take fragment(0) as the one being appended to.
void make(Collection& c, std::int64_t tiles, std::uint64_t limit = 2147483647) {
    c.fragments = test::write_merged_collection(c.dir.str(), c.record, test::noise_tiles(tiles, 1, kW, kH), limit);
}

TEST(TileNWriter, PreparesAfterTheLastLevel0ChunkAndAppendsRecordsTheHashCovers) {
    Collection c;
    const auto oneChunk = test::level0_chunk(test::noise_tiles(1, 1, kW, kH)[0]).size();
    make(c, 6, 2 * oneChunk + 10);  // one or two tiles per fragment
    ASSERT_GE(c.fragments, 3u);
    const std::uint64_t last = c.fragments - 1;
    // Both sizes are taken before the writer exists, because appending changes these same files.
    const auto level0Index = file_bytes(c.index());
    const auto lastFragment = fs::file_size(c.fragment(last));

    TileNWriter w(c.dir.str(), c.record);
    const auto set = w.prepare();
    EXPECT_EQ(set->size(), 6u);
    EXPECT_EQ(w.getCurFileInd(), static_cast<std::int64_t>(last));
    EXPECT_EQ(w.getCurFilePos(), lastFragment);
    w.restartAfterLevel0();
    EXPECT_EQ(w.zdmHashHex(), blake3_hex(level0Index.data(), level0Index.size()));

    // The first two images differ (10 and 20) so that a swap of mean and peak would show when the
    // peak is read back as 20.
    const auto rec = w.saveChunkToDisk(gray(10), gray(20), gray(255), 3, 2.0f, 1.0f, 0, 1, 0);
    EXPECT_EQ(rec->file, last);
    EXPECT_EQ(rec->startBytes, lastFragment);
    const auto index = file_bytes(c.index());
    // Fatal on purpose: the record is parsed right behind the level-0 bytes, and a shorter index
    // would be read out of bounds.
    ASSERT_EQ(index.size(), level0Index.size() + metadatum_record_size);
    EXPECT_EQ(w.zdmHashHex(), blake3_file_hex(c.index().string()));
    const auto back = ZelMetadatumRecord::from_bytes(index.data() + level0Index.size());
    EXPECT_EQ(back.ti, 3);
    EXPECT_EQ(back.tz, 1);

    // Read back, level-0 tiles of earlier fragments included, with all fields of the chunk.
    const auto* t = w.getZDSDataFromFile(rec);
    EXPECT_EQ(t->ti(), 3);
    EXPECT_EQ(t->tz(), 1);
    EXPECT_FLOAT_EQ(t->scale(), 2.0f);
    const auto& bytes = w.readChunkBytes(rec);
    const auto d = decode_tile_chunk(bytes.data(), bytes.size());
    EXPECT_EQ(d.peak.at<std::uint8_t>(0, 0), 20);
    EXPECT_NO_THROW(w.getZDSDataFromFile(*set->begin()));
}

TEST(TileNWriter, RollsOverAtTheFragmentLimitAndKeepsTheFullFragmentReadable) {
    Collection c;
    make(c, 2);
    const std::uint64_t end = fs::file_size(c.fragment(0));
    // Built ahead of the writer because the limit is derived from its size: the first append fills
    // the fragment to the last byte.
    const auto chunk = TileNWriter::buildChunk(gray(1), gray(2), gray(255), 0, 1.0f, 0.0f, 0, 1, 0);
    // A chunk that ends exactly at the limit stays; the next one opens fragment 1 at 0.
    TileNWriter w(c.dir.str(), c.record, end + chunk.size());
    w.prepare();
    w.restartAfterLevel0();
    const auto a = w.appendChunk(chunk, 0, 0, 1, 0);
    EXPECT_EQ(a->file, 0u);
    EXPECT_EQ(fs::file_size(c.fragment(0)), end + chunk.size());
    const auto b = w.appendChunk(chunk, 0, 0, 1, 1);
    EXPECT_EQ(b->file, 1u);
    EXPECT_EQ(b->startBytes, 0u);
    EXPECT_NO_THROW(w.getZDSDataFromFile(a));
    EXPECT_NO_THROW(w.getZDSDataFromFile(b));
}

TEST(TileNWriter, RefusesBadReadsAndAnIndexWithoutLevel0) {
    Collection c;
    make(c, 3);
    TileNWriter w(c.dir.str(), c.record);
    const auto set = w.prepare();
    const auto good = *set->begin();
    // A copy is altered, so the entry held by the set stays valid for the cases below.
    const auto beyond = std::make_shared<ZelMetadatum>(*good);
    beyond->file = 5;
    // The inner catch checks the text and rethrows, so that the outer macro can still check the
    // type.
    EXPECT_THROW(
        {
            try {
                w.getZDSDataFromFile(beyond);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(),
                             "Stage3Writer::getZDSDataFromFile requesting from file (5) beyond what's available (1)");
                throw;
            }
        },
        std::runtime_error);
    auto tooLong = std::make_shared<ZelMetadatum>(*good);
    tooLong->sizeBytes = 1u << 30;  // refused before anything of that size is allocated
    EXPECT_THROW(w.getZDSDataFromFile(tooLong), std::runtime_error);
    auto wrongHash = std::make_shared<ZelMetadatum>(*good);
    // Flipping one bit changes the hash whatever its value was.
    wrongHash->hash[0] ^= 1;
    try {
        w.getZDSDataFromFile(wrongHash);
        ADD_FAILURE() << "a changed chunk was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Stage3Writer::getZDSDataFromFile failed to verify chunk.");
    }

    // An index of zoom tiles only: nothing to continue from and nothing to zoom.
    Collection z;
    make(z, 1);
    auto bytes = file_bytes(z.index());
    bytes[16] = 1;  // tz of the only record
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // prepare() reads them.
    std::ofstream(z.index(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    TileNWriter none(z.dir.str(), z.record);
    EXPECT_THROW(none.prepare(), std::runtime_error);
}

TEST(TileNWriter, ResumesOnlyFromAProvenIndexAndCutsWhatFollowedTheCheckpoint) {
    Collection c;
    make(c, 2);
    std::string hashAtCheckpoint;
    std::uint64_t filePos = 0, zdmPos = 0;
    {
        // The small limit makes the eight later tiles spill into fragment 1, giving the resume a
        // whole fragment to remove.
        TileNWriter w(c.dir.str(), c.record, 2000);
        w.prepare();
        w.restartAfterLevel0();
        w.saveChunkToDisk(gray(1), gray(1), gray(255), 0, 1.0f, 0.0f, 0, 1, 0);
        // Hash and both positions must be taken at the same moment, since together they describe
        // one state of the files.
        hashAtCheckpoint = w.zdmHashHex();
        filePos = w.getCurFilePos();
        zdmPos = w.getZdmPos();
        // After the checkpoint: more tiles, into a further fragment.
        for (int k = 0; k < 8; ++k) w.saveChunkToDisk(gray(9), gray(9), gray(255), k, 1.0f, 0.0f, 1, 1, 0);
    }
    // Without this, the later check that fragment 1 is gone could pass with nothing having been
    // removed.
    ASSERT_TRUE(fs::exists(c.fragment(1)));
    const auto before = file_bytes(c.index());
    {
        TileNWriter w(c.dir.str(), c.record, 2000);
        w.prepare();
        // The positions are the real ones and only the hash is wrong, so the refusal has to come
        // from comparing it, and before anything is cut.
        EXPECT_THROW(w.resumeAt(0, filePos, zdmPos, std::string(64, '0')), std::runtime_error);
    }
    EXPECT_EQ(file_bytes(c.index()), before) << "a refused checkpoint cut the index";
    {
        TileNWriter w(c.dir.str(), c.record, 2000);
        w.prepare();
        w.resumeAt(0, filePos, zdmPos, hashAtCheckpoint);
        EXPECT_EQ(fs::file_size(c.index()), zdmPos);
        EXPECT_EQ(fs::file_size(c.fragment(0)), filePos);
        EXPECT_FALSE(fs::exists(c.fragment(1)));
        EXPECT_EQ(w.zdmHashHex(), hashAtCheckpoint);
        w.saveChunkToDisk(gray(3), gray(3), gray(255), 7, 1.0f, 0.0f, 0, 1, 0);
        // The restored hash must also be able to continue: after one more record it again equals
        // the hash of the whole file.
        EXPECT_EQ(w.zdmHashHex(), blake3_file_hex(c.index().string()));
    }
    // Without a checkpoint everything after the level-0 tiles goes.
    {
        TileNWriter w(c.dir.str(), c.record, 2000);
        const auto set = w.prepare();
        w.restartAfterLevel0();
        // The index comes in with four records: two of level 0, one from before the checkpoint and
        // one added after the resume. The set counts just the level-0 pair, so two records remain.
        EXPECT_EQ(fs::file_size(c.index()), set->size() * metadatum_record_size);
        EXPECT_EQ(loadZDM(c.index().string(), false, nullptr, -1, c.record->zdmHash)->size(), 2u);
    }
}

}  // namespace
}  // namespace zelvane

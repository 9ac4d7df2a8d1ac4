/*
 * Checks the bytes of the tile chunks, and that damaged or foreign input ends in an error. Chunks
 * are built from PNG-encoded images and a struct of fields, then examined in two ways: by decoding
 * them, and by reading the FlatBuffers tables by hand through layout and Layout::field, so that a
 * mistake shared by builder and reader can't hide. Other tests cover the two caches that avoid
 * repeated work, where counters show how often something was really made, and reading a chunk from
 * a file by position and hash.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <flatbuffers/flatbuffers.h>
#include <opencv2/imgcodecs.hpp>

#include "data/hashing.hpp"
#include "tile_store/mask_png_cache.hpp"
#include "tile_store/recent_once.hpp"
#include "tile_store/tile_chunk.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

// Copies with memcpy because the position need not be aligned for the type. FlatBuffers stores
// little-endian values and nothing is swapped here, so the host must be little-endian too. The
// caller keeps at + 4 within the buffer.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

// The root table's position and its vtable's, read by hand from the buffer.
struct Layout {
    std::size_t table;
    std::size_t vtable;
    // Gives a field's distance from the start of the table, or 0 if it is absent. A vtable begins
    // with its own size and may end before the higher fields: with a size of 24, offset 22 is the
    // last slot and 26 counts as absent without being read.
    std::uint16_t field(const std::vector<std::uint8_t>& b, std::size_t voffset) const {
        return voffset < u16(b, vtable) ? u16(b, vtable + voffset) : 0;
    }
};
// The buffer opens with the root table's position, and the table opens with a signed distance that
// is subtracted to reach its vtable. It is signed because the vtable may lie on either side of the
// table.
Layout layout(const std::vector<std::uint8_t>& b) {
    const std::size_t table = u32(b, 0);
    std::int32_t soff;
    std::memcpy(&soff, b.data() + table, 4);
    return {table, static_cast<std::size_t>(static_cast<std::int64_t>(table) - soff)};
}

// For 8-bit types only, as it writes bytes. Neighbouring channels differ by 3 (0, 3, 6, 9 in the
// first pixel), so swapped channels or rows show up in a comparison.
cv::Mat gradient(int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols * m.channels(); ++c)
            m.ptr<std::uint8_t>(r)[c] = static_cast<std::uint8_t>(r * 7 + c * 3);
    }
    return m;
}

TEST(TileChunk, SpectrogramChunkLayoutAndRoundTrip) {
    const cv::Mat power = gradient(16, 24, CV_8U);
    const cv::Mat coverage(16, 24, CV_8U, cv::Scalar(255));
    const auto mean = encode_png(power);
    const auto mask = encode_png(coverage);
    TileChunkFields f;
    f.scale = 2.5f;
    // Zero is the field's default, so the offset is not stored, which the list of absent fields
    // below relies on.
    f.offset = 0.0f;
    f.mean = &mean;
    f.peak = &mean;
    f.mask = &mask;
    const auto chunk = build_tile_chunk(f);
    EXPECT_EQ(chunk, build_tile_chunk(f)) << "equal content, equal bytes";

    const Layout l = layout(chunk);
    EXPECT_EQ(u16(chunk, l.vtable), 32) << "4 + 2 x 14: mask is the highest field";
    for (std::size_t v : {4, 6, 8, 10, 12, 14, 16, 18, 20, 24}) {
        EXPECT_EQ(l.field(chunk, v), 0) << "absent: reserved, ti, fi, tz, fz, retired, offset " << v;
    }
    // Scale, mean, peak and mask, the fields that were given a value other than the default.
    for (std::size_t v : {22, 26, 28, 30}) EXPECT_NE(l.field(chunk, v), 0) << v;
    EXPECT_EQ(chunk.size() % 4, 0u);
    // mean and peak: the same bytes stored twice.
    const auto vec_at = [&](std::size_t v) {
        // A vector field holds a distance counted from the field itself, not from the table. What
        // it leads to is a 32-bit length followed by the bytes, hence the + 4 in the comparison
        // below.
        const std::size_t at = l.table + l.field(chunk, v);
        return at + u32(chunk, at);
    };
    EXPECT_NE(vec_at(26), vec_at(28));
    EXPECT_EQ(u32(chunk, vec_at(26)), mean.size());
    EXPECT_EQ(std::memcmp(chunk.data() + vec_at(26) + 4, chunk.data() + vec_at(28) + 4, mean.size()), 0);

    const auto d = decode_tile_chunk(chunk.data(), chunk.size());
    EXPECT_EQ(d.ti, 0);
    EXPECT_EQ(d.fi, 0);
    EXPECT_EQ(d.scale, 2.5f);
    EXPECT_EQ(d.offset, 0.0f);
    EXPECT_EQ(cv::norm(d.mean, power, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(d.peak, power, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(d.mask, coverage, cv::NORM_INF), 0.0);

    // Stored indices make the buffer 8-aligned; zoom levels keep their low 32 bits.
    f.ti = -3;
    // Needs more than 32 bits, so an index that was narrowed on the way would come back as 0.
    f.fi = 1ll << 40;
    f.tz = (1ll << 32) + 2;
    f.fz = 5;
    f.offset = -7.25f;
    const auto placed = build_tile_chunk(f);
    EXPECT_EQ(placed.size() % 8, 0u);
    const Layout p = layout(placed);
    for (std::size_t v : {6, 8, 10, 12, 24}) EXPECT_NE(p.field(placed, v), 0) << v;
    const auto e = decode_tile_chunk(placed.data(), placed.size());
    EXPECT_EQ(e.ti, -3);
    EXPECT_EQ(e.fi, 1ll << 40);
    EXPECT_EQ(e.tz, 2);
    EXPECT_EQ(e.fz, 5);
    EXPECT_EQ(e.offset, -7.25f);
}

// The chunks as the field order fixes them, built field by field with the builder's own calls
// (vtable offsets of the tables), not with the generated builders: two fields added in another
// order give other bytes.
TEST(TileChunk, ChunkBytesFollowTheFieldOrder) {
    const std::vector<std::uint8_t> mean{1, 2, 3}, peak{4, 5}, mask{6, 7, 8, 9, 10};
    TileChunkFields f;
    f.ti = 11;
    f.fi = -12;
    f.tz = 3;
    f.fz = 4;
    f.scale = 2.5f;
    f.offset = -1.5f;
    f.mean = &mean;
    f.peak = &peak;
    f.mask = &mask;
    {
        flatbuffers::FlatBufferBuilder b(1024);
        const auto vm = b.CreateVector(mean);
        const auto vp = b.CreateVector(peak);
        const auto vk = b.CreateVector(mask);
        const auto start = b.StartTable();
        // The 8-byte fields go first and then the 4-byte ones, each group from the highest vtable
        // offset down. The builder fills its buffer from the back, so this order decides where
        // each value lies.
        b.AddElement<std::int64_t>(8, f.fi, 0);
        b.AddElement<std::int64_t>(6, f.ti, 0);
        b.AddOffset(30, vk);
        b.AddOffset(28, vp);
        b.AddOffset(26, vm);
        b.AddElement<float>(24, f.offset, 0.0f);
        b.AddElement<float>(22, f.scale, 0.0f);
        // The zoom levels are 32-bit in the table although TileChunkFields takes wider values; fz
        // goes in before tz.
        b.AddElement<std::int32_t>(12, 4, 0);
        b.AddElement<std::int32_t>(10, 3, 0);
        b.Finish(flatbuffers::Offset<void>(b.EndTable(start)));
        const std::vector<std::uint8_t> expected(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
        EXPECT_EQ(build_tile_chunk(f), expected);
    }
    IQTileChunkFields q;
    q.ti = 1;
    q.fi = 2;
    q.fes = 3;
    q.ci = 4;
    q.originTime = PrecTime(5, 0.25);
    q.originFreq = 1.4e9;
    q.scale = 7.5f;
    q.offset = 0.5f;
    q.image = &mean;
    q.mask = &mask;
    flatbuffers::FlatBufferBuilder b(1024);
    const auto vi = b.CreateVector(mean);
    const auto vk = b.CreateVector(mask);
    // Stored inside the table as raw bytes, so its layout is part of the format: three 8-byte
    // members without padding, 24 bytes, as the assertion checks.
    struct alignas(8) Origin {
        std::int64_t sec;
        double frac;
        double freq;
    } origin{5, 0.25, 1.4e9};
    static_assert(sizeof(Origin) == 24);
    const auto start = b.StartTable();
    b.AddElement<std::int64_t>(12, 4, 0);
    b.AddElement<std::int64_t>(10, 3, 0);
    b.AddElement<std::int64_t>(8, 2, 0);
    b.AddElement<std::int64_t>(6, 1, 0);
    b.AddOffset(22, vk);
    b.AddOffset(20, vi);
    b.AddElement<float>(18, 0.5f, 0.0f);
    b.AddElement<float>(16, 7.5f, 0.0f);
    // The struct goes in last, after the 4-byte fields, despite its 8-byte alignment.
    b.AddStruct(14, &origin);
    b.Finish(flatbuffers::Offset<void>(b.EndTable(start)));
    const std::vector<std::uint8_t> expected(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
    EXPECT_EQ(build_iq_tile_chunk(q), expected);
}

TEST(TileChunk, EqualMasksAreEncodedOnceWithTheSameBytes) {
    MaskPngCache cache;
    const cv::Mat full(16, 24, CV_8U, cv::Scalar(255));
    const cv::Mat edge = gradient(16, 24, CV_8U);
    EXPECT_EQ(cache.encode(full), encode_png(full));
    EXPECT_EQ(cache.encode(edge), encode_png(edge));
    // A clone has its own memory, so finding it in the cache takes a comparison of the pixels and
    // not of addresses.
    const cv::Mat again = full.clone();
    EXPECT_EQ(cache.encode(again), encode_png(full));
    // The rectangle is 24 wide and 16 high, all of edge, seen through another header.
    EXPECT_EQ(cache.encode(edge(cv::Rect(0, 0, 24, 16))), encode_png(edge));
    // Four calls so far, but only two different masks.
    EXPECT_EQ(cache.encodes(), 2u);
    // One byte differs: its own encode.
    cv::Mat other = full.clone();
    // The very last byte is the one changed, so a comparison that stops early would return the
    // wrong PNG.
    other.at<std::uint8_t>(15, 23) = 254;
    EXPECT_EQ(cache.encode(other), encode_png(other));
    EXPECT_EQ(cache.encodes(), 3u);
    // Another size with the same bytes per row is another mask.
    const cv::Mat tall(24, 16, CV_8U, cv::Scalar(255));
    EXPECT_EQ(cache.encode(tall), encode_png(tall));
    EXPECT_EQ(cache.encodes(), 4u);
}

TEST(TileChunk, AValueBeingMadeIsWaitedForNotMadeAgain) {
    // The first thread is still making the value of key 7 when the second asks for key 7: the
    // second waits for it. (A cache that keeps a value only once made would let the second make
    // its own, and the first would wait here in vain.)
    RecentOnce<int, int> cache(4);
    // Counts the runs of both makers; the two promises fix the order of the threads, so the test
    // doesn't depend on timing.
    std::atomic<int> makes{0};
    std::promise<void> claimed, secondLooks;
    auto looked = secondLooks.get_future();
    auto same = [](int kept, int probe) { return kept == probe; };
    // Needs a thread of its own: a deferred task would not start before first.get(), and the wait
    // on claimed below would never end.
    auto first = std::async(std::launch::async, [&] {
        return cache.get(
            7, same, [] { return 7; },
            [&] {
                ++makes;
                claimed.set_value();
                // Bounded only so that a broken cache fails instead of hanging.
                const bool seen = looked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
                return seen ? 49 : -1;
            });
    });
    // From here on the first thread is known to be inside its maker, with key 7 taken but no value
    // yet.
    claimed.get_future().wait();
    bool told = false;
    // Starts as true so that the check below proves that get cleared it.
    bool made = true;
    const int second = cache.get(
        7,
        [&](int kept, int probe) {
            // Being asked to compare shows that the second caller has found the kept key, which
            // lets the first maker finish. A promise can be set only once and the comparison may
            // run more than once, hence the flag.
            if (!told) secondLooks.set_value();
            told = true;
            return kept == probe;
        },
        [] { return 7; },
        [&] {
            ++makes;
            // Differs from 49, so a second make would show in the result as well as in the count.
            return 0;
        },
        &made);
    EXPECT_EQ(first.get(), 49);
    EXPECT_EQ(second, 49);
    EXPECT_FALSE(made);
    EXPECT_EQ(makes.load(), 1);
    EXPECT_EQ(cache.made(), 1u);
    // A make that fails keeps nothing: the next ask makes it afresh.
    EXPECT_THROW(cache.get(
                     8, same, [] { return 8; }, []() -> int { throw std::runtime_error("no"); }),
                 std::runtime_error);
    // Had the failed entry stayed, this call would find key 8 and never reach the maker that
    // returns 64.
    EXPECT_EQ(cache.get(
                  8, same, [] { return 8; }, [] { return 64; }),
              64);
}

TEST(TileChunk, IQChunkLayoutAndChannels) {
    const cv::Mat image = gradient(8, 12, CV_8UC4);
    const cv::Mat coverage = gradient(8, 12, CV_8U);
    const auto png = encode_png(image);
    const auto mask = encode_png(coverage);
    IQTileChunkFields f;
    f.image = &png;
    f.mask = &mask;
    const auto chunk = build_iq_tile_chunk(f);
    const Layout l = layout(chunk);
    // 4 + 2 x 10: the mask at offset 22 is the highest field.
    EXPECT_EQ(u16(chunk, l.vtable), 24);
    EXPECT_NE(l.field(chunk, 14), 0) << "origin is stored even when all zero";
    for (std::size_t v : {4, 6, 8, 10, 12, 16, 18}) EXPECT_EQ(l.field(chunk, v), 0) << v;

    f.ti = 4;
    f.fi = -2;
    f.fes = 1;
    f.ci = 33;
    f.originTime = PrecTime(1700000000, 0.125);
    f.originFreq = 1.42e9;
    f.scale = 12.0f;
    f.offset = 3.0f;
    const auto full = build_iq_tile_chunk(f);
    EXPECT_EQ(full, build_iq_tile_chunk(f));
    const auto d = decode_iq_tile_chunk(full.data(), full.size());
    EXPECT_EQ(d.ti, 4);
    EXPECT_EQ(d.fi, -2);
    EXPECT_EQ(d.fes, 1);
    EXPECT_EQ(d.ci, 33);
    EXPECT_EQ(d.originTime.sec, 1700000000);
    EXPECT_EQ(d.originTime.frac, 0.125);
    EXPECT_EQ(d.originFreq, 1.42e9);
    // The type is checked first because a decoder that dropped the fourth channel would make the
    // comparison below meaningless.
    ASSERT_EQ(d.image.type(), CV_8UC4);
    EXPECT_EQ(cv::norm(d.image, image, cv::NORM_INF), 0.0) << "channels come back in their order";
    EXPECT_EQ(cv::norm(d.mask, coverage, cv::NORM_INF), 0.0);
}

TEST(TileChunk, DamagedChunksAreClearErrors) {
    const auto png = encode_png(gradient(4, 4, CV_8U));
    TileChunkFields f;
    f.ti = 9;
    f.mean = &png;
    f.peak = &png;
    f.mask = &png;
    const auto chunk = build_tile_chunk(f);
    EXPECT_THROW(decode_tile_chunk(nullptr, 0), std::runtime_error);
    // Every truncation and a sweep of single-byte damage: a clear error or a good decode, never a
    // crash (run under the sanitizers).
    // A cut that only removes the alignment padding after the last vector still decodes.
    for (std::size_t n = 0; n < chunk.size(); ++n) {
        try {
            const auto d = decode_tile_chunk(chunk.data(), n);
            // A decode may succeed only if at most three bytes were cut, the most that padding to
            // 4 can add after the last vector.
            EXPECT_GE(n, chunk.size() - 3) << n;
            EXPECT_EQ(d.ti, 9);
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_THROW(decode_tile_chunk(chunk.data(), chunk.size() / 2), std::runtime_error);
    for (std::size_t at = 0; at < chunk.size(); ++at) {
        auto bad = chunk;
        // Flipping bits with a nonzero value is sure to change the byte.
        bad[at] ^= 0xa5;
        try {
            decode_tile_chunk(bad.data(), bad.size());
        } catch (const std::runtime_error&) {
        }
        try {
            // The same bytes are also given to the reader of the other chunk kind, whose fields
            // have other meanings at these offsets. Results are ignored, but an exception of a
            // type other than runtime_error would fail the test.
            decode_iq_tile_chunk(bad.data(), bad.size());
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_THROW(encode_png(cv::Mat()), std::runtime_error);

    // Empty image vectors (which the builder writes for absent images): the readers' own error.
    const std::vector<std::uint8_t> none;
    // Only the mean is empty; peak and mask remain good PNGs, so the error can come from nothing
    // else.
    f.mean = &none;
    const auto blank = build_tile_chunk(f);
    EXPECT_THROW(decode_tile_chunk(blank.data(), blank.size()), std::runtime_error);
    IQTileChunkFields q;
    q.image = &none;
    q.mask = &png;
    const auto iq = build_iq_tile_chunk(q);
    EXPECT_THROW(decode_iq_tile_chunk(iq.data(), iq.size()), std::runtime_error);
}

// Chunk images are PNG only. Bytes of another format that the image library would decode (BMP)
// are refused like any damage, and a bad HDR header, whose decoder leaves a temporary file open,
// never reaches the library: decoding it many times leaves the process's open files as they were.
TEST(TileChunk, ImagesOfOtherFormatsAreRefused) {
    const auto png = encode_png(gradient(4, 4, CV_8U));
    std::vector<std::uint8_t> bmp;
    ASSERT_TRUE(cv::imencode(".bmp", gradient(4, 4, CV_8U), bmp));
    // Makes sure that the library itself accepts this BMP; otherwise the refusal below would prove
    // nothing about the format check.
    ASSERT_FALSE(cv::imdecode(bmp, cv::IMREAD_GRAYSCALE).empty());
    const std::string hdr_text = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 4 +X 4\n\x01\x02";
    const std::vector<std::uint8_t> hdr(hdr_text.begin(), hdr_text.end());
    TileChunkFields f;
    f.peak = &png;
    f.mask = &png;
    // Listing the directory opens a descriptor of its own, which is counted both before and after
    // and so cancels out.
    const auto open_files = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    const auto before = open_files();
    for (const std::vector<std::uint8_t>* image : std::vector<const std::vector<std::uint8_t>*>{&bmp, &hdr}) {
        f.mean = image;
        const auto chunk = build_tile_chunk(f);
        // Repeated so that even one descriptor left open per decode would add up to a clear
        // difference in the final count.
        for (int i = 0; i < 50; ++i) EXPECT_THROW(decode_tile_chunk(chunk.data(), chunk.size()), std::runtime_error);
        IQTileChunkFields q;
        q.image = image;
        q.mask = &png;
        const auto iq = build_iq_tile_chunk(q);
        EXPECT_THROW(decode_iq_tile_chunk(iq.data(), iq.size()), std::runtime_error);
    }
    EXPECT_EQ(open_files(), before);
}

TEST(TileChunk, ChunksAreReadBackByPositionAndHash) {
    test::TempDir dir;
    const auto path = (dir / "f-0.zds").string();
    const std::string a = "first chunk", b = "second";
    // The stream is a temporary that closes at the end of this statement, so both strings are in
    // the file before it is read.
    std::ofstream(path, std::ios::binary) << a << b;
    Digest32 hb;
    blake3_hash(b.data(), b.size(), hb);
    // The second chunk starts at byte 11, right after "first chunk", and is 6 bytes long.
    const auto got = read_chunk(path, a.size(), b.size(), hb.data());
    EXPECT_EQ(std::string(got.begin(), got.end()), b);
    // The range is valid but holds other bytes, so only the hash can reject it.
    EXPECT_THROW(read_chunk(path, 0, b.size(), hb.data()), std::runtime_error);
    // 11 + 7 = 18 is one byte more than the file's 17.
    EXPECT_THROW(read_chunk(path, a.size(), b.size() + 1, hb.data()), std::runtime_error);
    // Position plus length overflows 64 bits here; this too must end as a runtime_error and not as
    // a failed allocation of 2^62 bytes.
    EXPECT_THROW(read_chunk(path, ~0ull, 1ull << 62, hb.data()), std::runtime_error);
    EXPECT_THROW(read_chunk((dir / "none").string(), 0, 1, hb.data()), std::runtime_error);
}

}  // namespace
}  // namespace zelvane

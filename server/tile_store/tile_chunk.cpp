/*
 * Turns a tile's fields and PNG images into one FlatBuffers buffer and back. On the way out,
 * encode_png supplies image bytes, a build function packs them, and the hashed forms add a BLAKE3
 * digest of the finished buffer. On the way back, read_chunk takes a byte range from a fragment
 * and refuses it unless the digest matches, and a decode function then verifies the buffer's
 * structure before it touches a field or an image. Bad chunks and failed reads raise
 * std::runtime_error, while decode_png reports failure with an empty Mat and chunk_matches with
 * false.
 */
#include "tile_store/tile_chunk.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "data/hashing.hpp"
#include "tile_chunk_generated.h"

namespace zelvane {

namespace fbc = zelvane::fb::chunk;

namespace {

constexpr std::size_t kInitialCapacity = 1024;

// A null pointer is written as an empty vector, so the field is still present. On decoding, such
// an image passes the null check and is refused later, because zero bytes are no PNG.
flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> bytes_of(flatbuffers::FlatBufferBuilder& b,
                                                                const std::vector<std::uint8_t>* v) {
    static const std::vector<std::uint8_t> none;
    const auto& bytes = v != nullptr ? *v : none;
    return b.CreateVector(bytes);
}

// Copies the bytes out because the builder owns its buffer and frees it when the build function
// returns.
std::vector<std::uint8_t> finished(flatbuffers::FlatBufferBuilder& b) {
    return std::vector<std::uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

cv::Mat decode_image(const flatbuffers::Vector<std::uint8_t>* v, int flags) {
    return decode_png(v->data(), v->size(), flags);
}

}  // namespace

// The eight bytes every PNG file starts with.
constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

cv::Mat decode_png(const std::uint8_t* data, std::size_t size, int flags) {
    // The length becomes the int column count of a Mat below, so anything above INT32_MAX is
    // refused before the cast. The lower bound keeps the signature comparison inside the data.
    if (size < sizeof kPngSignature || size > static_cast<std::size_t>(INT32_MAX)) return {};
    // imdecode picks the codec from the content, so without this test another image format would
    // be accepted too.
    if (std::memcmp(data, kPngSignature, sizeof kPngSignature) != 0) return {};
    // This Mat only borrows the caller's bytes, so the data must stay alive until imdecode
    // returns; the const_cast is needed because the constructor takes a mutable pointer.
    const cv::Mat raw(1, static_cast<int>(size), CV_8U, const_cast<std::uint8_t*>(data));
    try {
        return cv::imdecode(raw, flags);
    } catch (const cv::Exception&) {
        return {};
    }
}

std::vector<std::uint8_t> encode_png(const cv::Mat& image) {
    std::vector<std::uint8_t> out;
    bool ok = false;
    try {
        // An empty image is turned into a failure here, so callers get either a non-empty PNG or
        // the exception below.
        ok = !image.empty() && cv::imencode(".png", image, out);
    } catch (const cv::Exception&) {
        ok = false;
    }
    if (!ok || out.empty()) {
        throw std::runtime_error(
            fmt::format("PNG encoding failed ({}x{}, type {})", image.rows, image.cols, image.type()));
    }
    return out;
}

namespace {

// The image library makes its table of codecs on the first encode or decode, in a function-local
// static that it checks without a lock the race detector can see: threads encoding their first
// tiles side by side are then reported as racing on it. One encode before main(), while the
// process has a single thread, makes the table first.
[[maybe_unused]] const bool image_codecs_made = [] {
    encode_png(cv::Mat(1, 1, CV_8U, cv::Scalar(0)));
    return true;
}();

std::size_t size_of(const std::vector<std::uint8_t>* v) { return v != nullptr ? v->size() : 0; }

}  // namespace

std::vector<std::uint8_t> build_tile_chunk(const TileChunkFields& f) {
    // Room for the images from the start: a builder that grows copies what it holds each time (the
    // bytes it makes do not depend on its first capacity).
    flatbuffers::FlatBufferBuilder b(kInitialCapacity + size_of(f.mean) + size_of(f.peak) + size_of(f.mask));
    // Vectors first, in this order, then the fields: 8-byte ones, then 4-byte ones, each group in
    // descending field id.
    const auto mean = bytes_of(b, f.mean);
    const auto peak = bytes_of(b, f.peak);
    const auto mask = bytes_of(b, f.mask);
    // The vectors must be complete before this line: FlatBuffers cannot create a vector while a
    // table is being built.
    fbc::TileChunkBuilder t(b);
    t.add_fi(f.fi);
    t.add_ti(f.ti);
    t.add_mask(mask);
    t.add_peak(peak);
    t.add_mean(mean);
    t.add_offset(f.offset);
    t.add_scale(f.scale);
    // Only the low 32 bits are stored, read back as signed: 4294967295 would come out of the
    // decoder as -1.
    t.add_fz(static_cast<std::int32_t>(static_cast<std::uint32_t>(f.fz)));
    t.add_tz(static_cast<std::int32_t>(static_cast<std::uint32_t>(f.tz)));
    b.Finish(t.Finish());
    return finished(b);
}

std::vector<std::uint8_t> build_iq_tile_chunk(const IQTileChunkFields& f) {
    flatbuffers::FlatBufferBuilder b(kInitialCapacity + size_of(f.image) + size_of(f.mask));
    const auto image = bytes_of(b, f.image);
    const auto mask = bytes_of(b, f.mask);
    // The origin is a fixed-size struct that add_origin copies into the table itself, so it needs
    // no offset created beforehand as the vectors do.
    const fbc::IQTileOrigin origin(f.originTime.sec, f.originTime.frac, f.originFreq);
    fbc::IQTileChunkBuilder t(b);
    t.add_ci(f.ci);
    t.add_fes(f.fes);
    t.add_fi(f.fi);
    t.add_ti(f.ti);
    t.add_mask(mask);
    t.add_image(image);
    t.add_offset(f.offset);
    t.add_scale(f.scale);
    t.add_origin(&origin);
    b.Finish(t.Finish());
    return finished(b);
}

HashedChunk hashed_tile_chunk(const TileChunkFields& fields) {
    HashedChunk c;
    c.bytes = build_tile_chunk(fields);
    // The digest covers the finished buffer, so any change to the order or layout of the fields
    // changes it even when the tile's values are the same.
    blake3_hash(c.bytes.data(), c.bytes.size(), c.digest);
    return c;
}

HashedChunk hashed_iq_tile_chunk(const IQTileChunkFields& fields) {
    HashedChunk c;
    c.bytes = build_iq_tile_chunk(fields);
    blake3_hash(c.bytes.data(), c.bytes.size(), c.digest);
    return c;
}

bool chunk_matches(const std::vector<std::uint8_t>& bytes, const std::uint8_t* hash) {
    Digest32 got;
    blake3_hash(bytes.data(), bytes.size(), got);
    // A null hash counts as a mismatch, never as permission to skip the check.
    return hash != nullptr && std::memcmp(got.data(), hash, got.size()) == 0;
}

DecodedTileChunk decode_tile_chunk(const std::uint8_t* data, std::size_t size) {
    flatbuffers::Verifier verifier(data, size);
    // Verification comes before GetRoot because the accessors follow offsets stored in the data
    // without checking them. The nullptr means that no file identifier is asked for.
    if (data == nullptr || !verifier.VerifyBuffer<fbc::TileChunk>(nullptr)) {
        throw std::runtime_error(fmt::format("Could not verify tile chunk ({} bytes)", size));
    }
    const auto* t = flatbuffers::GetRoot<fbc::TileChunk>(data);
    // The verifier accepts a table whose optional fields are absent, and their accessors then
    // return null, so this has to be tested before the images are decoded.
    if (t->mean() == nullptr || t->peak() == nullptr || t->mask() == nullptr) {
        throw std::runtime_error("Tile chunk lacks its images");
    }
    DecodedTileChunk d;
    d.ti = t->ti();
    d.fi = t->fi();
    d.tz = t->tz();
    d.fz = t->fz();
    d.scale = t->scale();
    d.offset = t->offset();
    d.mean = decode_image(t->mean(), cv::IMREAD_GRAYSCALE);
    d.peak = decode_image(t->peak(), cv::IMREAD_GRAYSCALE);
    d.mask = decode_image(t->mask(), cv::IMREAD_GRAYSCALE);
    if (d.mean.empty() || d.peak.empty() || d.mask.empty()) {
        throw std::runtime_error("Tile chunk images do not decode");
    }
    // Callers can rely on one size for all three images and index them with the same row and
    // column.
    if (d.mean.size() != d.peak.size() || d.mean.size() != d.mask.size()) {
        throw std::runtime_error("Tile chunk images differ in size");
    }
    return d;
}

DecodedIQTileChunk decode_iq_tile_chunk(const std::uint8_t* data, std::size_t size) {
    flatbuffers::Verifier verifier(data, size);
    if (data == nullptr || !verifier.VerifyBuffer<fbc::IQTileChunk>(nullptr)) {
        throw std::runtime_error(fmt::format("Could not verify IQ tile chunk ({} bytes)", size));
    }
    const auto* t = flatbuffers::GetRoot<fbc::IQTileChunk>(data);
    if (t->image() == nullptr || t->mask() == nullptr || t->origin() == nullptr) {
        throw std::runtime_error("IQ tile chunk lacks its images or origin");
    }
    DecodedIQTileChunk d;
    d.ti = t->ti();
    d.fi = t->fi();
    d.fes = t->fes();
    d.ci = t->ci();
    d.originTime.sec = t->origin()->sec();
    d.originTime.frac = t->origin()->frac();
    d.originFreq = t->origin()->freq();
    d.scale = t->scale();
    d.offset = t->offset();
    // IMREAD_UNCHANGED keeps the channels and bit depth as stored, where the grayscale flag used
    // for the mask would reduce them to one 8-bit channel.
    d.image = decode_image(t->image(), cv::IMREAD_UNCHANGED);
    d.mask = decode_image(t->mask(), cv::IMREAD_GRAYSCALE);
    if (d.image.empty() || d.mask.empty()) throw std::runtime_error("IQ tile chunk images do not decode");
    return d;
}

std::vector<std::uint8_t> read_chunk(const std::string& fragment, std::uint64_t start, std::uint64_t size,
                                     const std::uint8_t* hash) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(fragment.c_str(), "rb"), std::fclose);
    if (!f) throw std::runtime_error(fmt::format("Unable to open {}", fragment));
    // The size is checked against the file before anything is allocated for it.
    if (fseeko(f.get(), 0, SEEK_END) != 0) {
        throw std::runtime_error(fmt::format("Failed to read {} bytes at {} of {}", size, start, fragment));
    }
    const auto length = static_cast<std::uint64_t>(ftello(f.get()));
    // Written as a subtraction because start + size could wrap around. With a length of 100 and a
    // start of 90, a size of 20 is refused since only 10 bytes remain; testing start first keeps
    // the difference from going below zero.
    if (start > length || size > length - start || fseeko(f.get(), static_cast<off_t>(start), SEEK_SET) != 0) {
        throw std::runtime_error(fmt::format("Failed to read {} bytes at {} of {}", size, start, fragment));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
        throw std::runtime_error(fmt::format("Failed to read {} bytes at {} of {}", size, start, fragment));
    }
    // Checked last, once all the bytes are in memory, so the caller never receives bytes that
    // differ from those the digest was taken of.
    if (!chunk_matches(bytes, hash)) {
        throw std::runtime_error(fmt::format("Hash mismatch for chunk at {} of {}", start, fragment));
    }
    return bytes;
}

}  // namespace zelvane

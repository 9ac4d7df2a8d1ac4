#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/hashing.hpp"
#include "data/prec_time.hpp"

namespace zelvane {

// The two chunk tables of the data fragments: a spectrogram tile (".zds", every zoom level) and an
// IQ tile (".iqs"). A chunk is one finished FlatBuffers buffer with no size prefix and no file
// identifier; its length is known only from its index record. Equal content gives equal bytes:
// the builder settings and the order of the fields below are fixed.

// PNG bytes of an image by the image library's encoder with its default settings. Throws
// std::runtime_error "PNG encoding failed ({}x{}, type {})" when the encoder refuses the image.
std::vector<std::uint8_t> encode_png(const cv::Mat& image);

// The image in PNG bytes, or an empty matrix for bytes that are no PNG or do not decode. Chunk
// images are PNG only: other bytes never reach the image library, whose decoders of other formats
// guess the format from the bytes (its HDR decoder, for one, leaves a temporary file open on a bad
// header) and whose own exceptions must not escape the readers' errors.
cv::Mat decode_png(const std::uint8_t* data, std::size_t size, int flags);

// Spectrogram tile chunk. tz and fz keep the low 32 bits of the tile's zoom levels.
struct TileChunkFields {
    std::int64_t ti = 0;
    std::int64_t fi = 0;
    std::int64_t tz = 0;
    std::int64_t fz = 0;
    float scale = 0.0f;
    float offset = 0.0f;
    const std::vector<std::uint8_t>* mean = nullptr;  // PNG
    const std::vector<std::uint8_t>* peak = nullptr;  // PNG (level 0: the same bytes as mean)
    const std::vector<std::uint8_t>* mask = nullptr;  // PNG
};
std::vector<std::uint8_t> build_tile_chunk(const TileChunkFields& fields);

struct IQTileChunkFields {
    std::int64_t ti = 0;
    std::int64_t fi = 0;
    std::int64_t fes = 0;
    std::int64_t ci = 0;
    PrecTime originTime;
    double originFreq = 0.0;
    float scale = 0.0f;
    float offset = 0.0f;
    const std::vector<std::uint8_t>* image = nullptr;  // PNG, 8 bits x 4 channels
    const std::vector<std::uint8_t>* mask = nullptr;   // PNG
};
std::vector<std::uint8_t> build_iq_tile_chunk(const IQTileChunkFields& fields);

// A chunk's bytes with their BLAKE3 digest: what every writer appends (one builder for all of
// them, so the fields make the same bytes whichever stage writes them). Pure: any thread.
struct HashedChunk {
    std::vector<std::uint8_t> bytes;
    Digest32 digest{};
};
HashedChunk hashed_tile_chunk(const TileChunkFields& fields);
HashedChunk hashed_iq_tile_chunk(const IQTileChunkFields& fields);
// Whether the bytes hash to the 32-byte BLAKE3 digest (false for none).
bool chunk_matches(const std::vector<std::uint8_t>& bytes, const std::uint8_t* hash);

// A spectrogram chunk read back: its scalars and its three images decoded (8-bit, one channel).
struct DecodedTileChunk {
    std::int64_t ti = 0;
    std::int64_t fi = 0;
    std::int64_t tz = 0;
    std::int64_t fz = 0;
    float scale = 0.0f;
    float offset = 0.0f;
    cv::Mat mean;
    cv::Mat peak;
    cv::Mat mask;
};

// Verifies the bytes as a TileChunk buffer, then decodes it. Throws std::runtime_error "Could not
// verify tile chunk ({} bytes)" for bytes that are not a whole chunk, "Tile chunk lacks its
// images" when an image vector is absent, "Tile chunk images do not decode" or "Tile chunk images
// differ in size" for broken images.
DecodedTileChunk decode_tile_chunk(const std::uint8_t* data, std::size_t size);

// The same for an IQ chunk (image decoded with its four channels).
struct DecodedIQTileChunk {
    std::int64_t ti = 0;
    std::int64_t fi = 0;
    std::int64_t fes = 0;
    std::int64_t ci = 0;
    PrecTime originTime;
    double originFreq = 0.0;
    float scale = 0.0f;
    float offset = 0.0f;
    cv::Mat image;
    cv::Mat mask;
};
DecodedIQTileChunk decode_iq_tile_chunk(const std::uint8_t* data, std::size_t size);

// Reads a chunk of `size` bytes at byte `start` of a fragment and checks it against its 32-byte
// BLAKE3 hash. Throws std::runtime_error "Unable to open {}", "Failed to read {} bytes at {} of
// {}" or "Hash mismatch for chunk at {} of {}".
std::vector<std::uint8_t> read_chunk(const std::string& fragment, std::uint64_t start, std::uint64_t size,
                                     const std::uint8_t* hash);

}  // namespace zelvane

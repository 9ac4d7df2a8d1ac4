/*
 * Turns a Tag into size-prefixed FlatBuffer bytes and rebuilds it from them, in memory or from a
 * file. On the way out the float image is quantised to 8 bits and the images are packed as PNG. On
 * the way in the bytes pass the verifier before a field is read, and a PNG passes a size check
 * before it is decoded. The file loader hands its bytes to the same parser, so both routes refuse
 * the same content. A failed read gives an empty pointer and a log line, while a failed PNG
 * encoding throws.
 */
#include "data/tag.hpp"

#include <cstdio>
#include <limits>

#include <opencv2/imgcodecs.hpp>

#include "data/display_area.hpp"
#include "data/file_naming.hpp"
#include "tag_generated.h"

namespace zelvane {

namespace tfb = fb::tag;

namespace {

// Tag images are screen-sized areas; anything larger is refused before the decoder allocates it.
constexpr std::uint64_t max_image_pixels = std::uint64_t{1} << 26;

fb::zdc::Bounds to_table(const BoundsBox& b) {
    return fb::zdc::Bounds(fb::zdc::MinMax(b.time.min, b.time.max), fb::zdc::MinMax(b.freq.min, b.freq.max),
                           fb::zdc::MinMax(b.power.min, b.power.max));
}

// An absent struct field comes back as a null pointer and gives a default box.
BoundsBox from_table(const fb::zdc::Bounds* b) {
    if (b == nullptr) return BoundsBox();
    return BoundsBox(b->time().min(), b->time().max(), b->freq().min(), b->freq().max(), b->power().min(),
                     b->power().max());
}

// No pixels give no bytes. decode() turns such a field back into an empty image, because it is
// shorter than a PNG header.
std::vector<std::uint8_t> encode(const cv::Mat& image) {
    std::vector<std::uint8_t> out;
    if (image.empty()) return out;
    if (!cv::imencode(".png", image, out)) throw std::runtime_error("Tag image could not be encoded");
    return out;
}

// Width and height from a PNG's header chunk, so that a hostile size never reaches the decoder.
bool png_size_acceptable(const flatbuffers::Vector<std::uint8_t>* png) {
    static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // 24 bytes reach just past the height: 8 of signature, 4 of chunk length, 4 of chunk type,
    // then the width at 16 and the height at 20.
    if (png == nullptr || png->size() < 24) return false;
    for (int i = 0; i < 8; ++i) {
        if (png->Get(i) != signature[i]) return false;
    }
    // PNG stores integers with the most significant byte first: 00 00 04 00 is 1024.
    const auto be32 = [&](int at) {
        return (std::uint32_t{png->Get(at)} << 24) | (std::uint32_t{png->Get(at + 1)} << 16) |
               (std::uint32_t{png->Get(at + 2)} << 8) | std::uint32_t{png->Get(at + 3)};
    };
    // Held in 64 bits so that the product of two 32-bit sizes cannot wrap and slip under the
    // limit. 8192 x 8192 is exactly 2^26 and still passes.
    const std::uint64_t w = be32(16), h = be32(20);
    return w > 0 && h > 0 && w * h <= max_image_pixels;
}

// An image field that is absent, empty, too large or does not decode gives an empty image.
cv::Mat decode(const flatbuffers::Vector<std::uint8_t>* png, int flags) {
    if (!png_size_acceptable(png)) return {};
    try {
        // The matrix is a header over the stored bytes, not a copy. Its constructor wants a
        // non-const pointer, but imdecode only reads from it.
        const cv::Mat raw(1, static_cast<int>(png->size()), CV_8U, const_cast<std::uint8_t*>(png->data()));
        return cv::imdecode(raw, flags);
    } catch (const cv::Exception&) {
        return {};
    }
}

// After this an absent string and an empty one look the same.
std::string text(const flatbuffers::String* s) { return s == nullptr ? std::string() : s->str(); }

}  // namespace

// The parameters do not follow the numbering: value_7 and value_8 come before text_3, which comes
// before text_2. Neighbours share a type, so swapped arguments compile without complaint.
TagEntry::TagEntry(const std::string& text_0, const std::string& text_1, const std::int64_t& value_7,
                   const std::int64_t& value_8, const std::string& text_3, const std::string& text_2,
                   const std::int64_t& key, const std::int64_t& value_5, const std::int64_t& value_6,
                   const std::int32_t& version, const std::int64_t& up_votes, const std::int64_t& down_votes)
    : text_0(text_0),
      text_1(text_1),
      value_7(value_7),
      value_8(value_8),
      text_3(text_3),
      text_2(text_2),
      key(key),
      value_5(value_5),
      value_6(value_6),
      version(version),
      up_votes(up_votes),
      down_votes(down_votes),
      // Wrapping arithmetic: vote counts come from files and must not overflow a signed subtraction.
      net_votes(
          static_cast<std::int64_t>(static_cast<std::uint64_t>(up_votes) - static_cast<std::uint64_t>(down_votes))) {}

// Here text_2 stands third, unlike in the longer constructor. The fields not named keep their zero
// initialisers.
TagEntry::TagEntry(const std::string& text_0, const std::string& text_1, const std::string& text_2,
                   const std::int64_t& value_7, const std::int64_t& value_8, const std::string& text_3,
                   const std::int64_t& key)
    : text_0(text_0), text_1(text_1), value_7(value_7), value_8(value_8), text_3(text_3), text_2(text_2), key(key) {}

Tag::Tag(const std::string& uuid, const std::string& backend_name, const std::string& collect_id,
         const BoundsBox& tag_bounds, const std::int64_t& primary_id, const std::int64_t& secondary_id,
         const std::string& username, const std::string& description, const std::uint64_t& created_at_ms)
    : uuid(uuid),
      backend_name(backend_name),
      collect_id(collect_id),
      tag_bounds(tag_bounds),
      primary_id(primary_id),
      secondary_id(secondary_id),
      username(username),
      description(description),
      created_at_ms(created_at_ms) {}

// FlatBuffers cannot nest objects under construction, so entries, strings and image vectors are
// all finished before the root table is started.
std::vector<std::uint8_t> Tag::toFlatBuffer() const {
    flatbuffers::FlatBufferBuilder b(1024);
    std::vector<flatbuffers::Offset<tfb::TagEntry>> entryTables;
    entryTables.reserve(entries.size());
    for (const auto& e : entries) {
        // An entry's version is not stored. fromFlatBuffer gives each entry the version of its tag
        // instead.
        entryTables.push_back(tfb::CreateTagEntryDirect(b, e.text_0.c_str(), e.text_1.c_str(), e.text_2.c_str(),
                                                        e.text_3.c_str(), e.key, e.value_5, e.value_6, e.value_7,
                                                        e.value_8, e.up_votes, e.down_votes));
    }
    // These stay 0 when there is no image or no positive value in it, and the reader treats a
    // scale of 0 as a case of its own.
    float scale = 0.0f, offset = 0.0f;
    cv::Mat quantised;
    if (!image_1.empty()) {
        double lo = 0.0, hi = 0.0;
        cv::minMaxLoc(image_1, &lo, &hi);
        if (hi > 0.0) {
            // A value v is stored as v * scale + offset. With lo = 1 and hi = 5 the scale is 51
            // and the offset -51, so 1 is stored as 0 and 5 as 204.
            scale = static_cast<float>(255.0 / hi);
            offset = static_cast<float>(-lo * scale);
        }
        // If the scale is still 0, each pixel becomes 0 and the PNG carries nothing but the
        // image's size.
        image_1.convertTo(quantised, CV_8U, scale, offset);
    }
    const auto png1 = encode(quantised), png2 = encode(image_2), png3 = encode(image_3), png4 = encode(image_4);
    const auto fUuid = b.CreateString(uuid);
    const auto fBackend = b.CreateString(backend_name);
    const auto fCollect = b.CreateString(collect_id);
    const auto fUser = b.CreateString(username);
    const auto fDescription = b.CreateString(description);
    const auto fImage1 = b.CreateVector(png1);
    const auto fImage2 = b.CreateVector(png2);
    const auto fImage3 = b.CreateVector(png3);
    const auto fImage4 = b.CreateVector(png4);
    // Sorted by key; entries with equal keys keep their order (the builder's sort is stable).
    const auto fEntries = b.CreateVectorOfSortedTables(&entryTables);
    // The builder copies these structs from their addresses into the table, so they must stay
    // alive until CreateTag returns.
    const auto tagBounds = to_table(tag_bounds);
    const auto spectrumBounds = to_table(spectrum_bounds);
    // The generated builder adds the fields in the stored order: 8-byte scalars, then offsets,
    // 4-byte scalars and structs by descending field number; the version field is never written.
    const auto root = tfb::CreateTag(b, 0, fUuid, fBackend, fCollect, &tagBounds, primary_id, secondary_id, fUser,
                                     fDescription, &spectrumBounds, direction, scale, offset, fImage1, fImage2, fImage3,
                                     fImage4, created_at_ms, updated_at_ms, deleted_at_ms, up_votes, down_votes,
                                     fEntries);
    // Puts a 4-byte length in front of the root offset. The reader uses the matching size-prefixed
    // calls; a plain Finish here would make it misread the buffer.
    b.FinishSizePrefixed(root);
    // The builder frees its memory on return, so the finished bytes are copied out.
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

std::shared_ptr<Tag> Tag::fromFlatBuffer(const std::vector<std::uint8_t>& bytes, const bool& inflate,
                                         const std::shared_ptr<spdlog::logger>& logger) {
    // The verifier's standard limits (depth 64, a million tables, aligned data); it only takes
    // buffers under 2^31 bytes.
    const auto refuse = [&] {
        logger->warn("Could not verify Tag");
        return std::shared_ptr<Tag>();
    };
    // The size is checked before the verifier is built, because the verifier's constructor asserts
    // that the buffer is below the maximum.
    if (bytes.size() < 12 || bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) return refuse();
    flatbuffers::Verifier verifier(bytes.data(), bytes.size());
    if (!tfb::VerifySizePrefixedTagBuffer(verifier)) return refuse();
    // This is a view into `bytes`. Strings are copied and images decoded out of it, so the tag
    // does not depend on the buffer afterwards.
    const tfb::Tag* t = tfb::GetSizePrefixedTag(bytes.data());
    auto tag = std::make_shared<Tag>(text(t->uuid()), text(t->backend_name()), text(t->collect_id()),
                                     from_table(t->tag_bounds()), t->primary_id(), t->secondary_id(),
                                     text(t->username()), text(t->description()), t->created_at_ms());
    // Without `inflate` images 1 to 3 stay empty, and writing such a tag again stores them as
    // empty.
    if (inflate) {
        const cv::Mat q = decode(t->image_1(), cv::IMREAD_GRAYSCALE);
        const float scale = t->image_1_scale();
        if (!q.empty() && scale != 0.0f && std::isfinite(scale)) {
            // Inverse of the writer's formula: v = stored / scale - offset / scale. With scale 51
            // and offset -51 the shift is 1, so 204 gives 4 + 1 = 5. Rounding to 8 bits can cost
            // up to half a step, 0.5 / scale.
            const float shift = -t->image_1_offset() / scale;
            q.convertTo(tag->image_1, CV_32F, 1.0f / scale, shift);
        } else if (!q.empty()) {
            // Stored with scale 0: the image had no positive value and its PNG is all zeros.
            tag->image_1 = cv::Mat::zeros(q.size(), CV_32F);
        }
        tag->image_2 = decode(t->image_2(), cv::IMREAD_GRAYSCALE);
        tag->image_3 = decode(t->image_3(), cv::IMREAD_GRAYSCALE);
    }
    tag->spectrum_bounds = from_table(t->spectrum_bounds());
    tag->direction = t->direction();
    // Keeps the stored channels and depth, such as an alpha channel, where the other images are
    // forced to 8-bit grey.
    tag->image_4 = decode(t->image_4(), cv::IMREAD_UNCHANGED);
    tag->updated_at_ms = t->updated_at_ms();
    tag->deleted_at_ms = t->deleted_at_ms();
    tag->version = t->version();
    tag->up_votes = t->up_votes();
    tag->down_votes = t->down_votes();
    // The unsigned difference wraps and the cast brings the sign back: 3 up and 5 down give 2^64 -
    // 2, which becomes -2.
    tag->net_votes = static_cast<std::int64_t>(tag->up_votes - tag->down_votes);
    if (const auto* list = t->entries()) {
        tag->entries.reserve(list->size());
        for (const auto* e : *list) {
            // Arguments follow the constructor's order, not the field numbers. tag->version must
            // be set before this loop, as each entry takes it over.
            tag->entries.emplace_back(text(e->text_0()), text(e->text_1()), e->value_7(), e->value_8(),
                                      text(e->text_3()), text(e->text_2()), e->key(), e->value_5(), e->value_6(),
                                      tag->version, e->up_votes(), e->down_votes());
        }
    }
    return tag;
}

// Leaves image_4, tag_bounds and the entries alone. As the pixels are shared, drawing into the
// area's images later also changes this tag.
void Tag::setFromDisplayArea(const DisplayArea& area) {
    image_1 = area.values;
    image_2 = area.mask;
    image_3 = area.overlay;
    spectrum_bounds.assignValues(area.bounds);
    direction = static_cast<std::int32_t>(area.direction);
}

// Finds the size by seeking to the end, rewinds, reads the bytes in one call and parses them. If
// the read or the parse fails, a caller's buffer has already been resized and overwritten.
std::shared_ptr<Tag> load_tag_file(const std::string& path, const bool& inflate, std::vector<std::uint8_t>* buffer,
                                   const std::shared_ptr<spdlog::logger>& logger) {
    // Closes the file on each return path. unique_ptr does not call it for a null handle, so a
    // failed fopen is fine.
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
    const auto fail = [&] {
        logger->error("Failed to open tag file {}", path);
        return std::shared_ptr<Tag>();
    };
    if (!file) return fail();
    if (seek_file(file.get(), 0, SEEK_END) != 0) return fail();
    const std::int64_t size = tell_file(file.get());
    // A tag is a few images of a display area: a file of 2 GiB or more is no tag.
    if (size < 0 || size >= std::numeric_limits<std::int32_t>::max() || seek_file(file.get(), 0, SEEK_SET) != 0) {
        return fail();
    }
    std::vector<std::uint8_t> own;
    // Reads straight into the caller's buffer when there is one, which saves a second copy.
    std::vector<std::uint8_t>& bytes = buffer != nullptr ? *buffer : own;
    bytes.resize(static_cast<std::size_t>(size));
    // An empty file skips the read and is then refused by the parser's minimum size, so it logs
    // the verify message and not the open message.
    if (size > 0 && std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return fail();
    // Closed early so that the handle is not held while images are decoded.
    file.reset();
    return Tag::fromFlatBuffer(bytes, inflate, logger);
}

}  // namespace zelvane

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "data/bounds_box.hpp"

namespace zelvane {

class DisplayArea;

// One entry attached to a tag. Field names follow the stored table's field numbers.
struct TagEntry {
    TagEntry(const std::string& text_0, const std::string& text_1, const std::int64_t& value_7,
             const std::int64_t& value_8, const std::string& text_3, const std::string& text_2, const std::int64_t& key,
             const std::int64_t& value_5, const std::int64_t& value_6, const std::int32_t& version,
             const std::int64_t& up_votes, const std::int64_t& down_votes);
    // A new entry: no votes, version 0.
    TagEntry(const std::string& text_0, const std::string& text_1, const std::string& text_2,
             const std::int64_t& value_7, const std::int64_t& value_8, const std::string& text_3,
             const std::int64_t& key);

    std::string text_0;
    std::string text_1;
    std::int64_t value_7 = 0;
    std::int64_t value_8 = 0;
    std::string text_3;
    std::string text_2;
    std::int64_t key = 0;
    std::int64_t value_5 = 0;
    std::int64_t value_6 = 0;
    std::int32_t version = 0;
    std::int64_t up_votes = 0;
    std::int64_t down_votes = 0;
    std::int64_t net_votes = 0;
};

// A user's annotation of an area of a collection's spectrogram. Its table form is also the
// content of its tag file ("{collection id}/{uuid}.zdt" below a backend's tag directory).
class Tag {
public:
    Tag(const std::string& uuid, const std::string& backend_name, const std::string& collect_id,
        const BoundsBox& tag_bounds, const std::int64_t& primary_id, const std::int64_t& secondary_id,
        const std::string& username, const std::string& description, const std::uint64_t& created_at_ms);

    // The size-prefixed table. An empty image is stored as an empty field (and reads back empty);
    // PNG encoder errors of other images throw std::runtime_error.
    std::vector<std::uint8_t> toFlatBuffer() const;
    // Empty (with "Could not verify Tag" at warning level) when the bytes do not verify. `inflate`
    // decodes images 1 to 3 as well; image 4 is always decoded.
    static std::shared_ptr<Tag> fromFlatBuffer(const std::vector<std::uint8_t>& bytes, const bool& inflate,
                                               const std::shared_ptr<spdlog::logger>& logger);

    // Images 1 to 3 become the area's values, mask and overlay (sharing their pixels); the spectrum
    // bounds and direction are the area's.
    void setFromDisplayArea(const DisplayArea& area);

    std::string uuid;
    std::string backend_name;
    std::string collect_id;
    BoundsBox tag_bounds;
    std::int64_t primary_id = 0;
    std::int64_t secondary_id = 0;
    std::string username;
    std::string description;
    BoundsBox spectrum_bounds;
    std::int32_t direction = 0;
    cv::Mat image_1;  // 32-bit float, one channel; stored quantised to 8 bits
    cv::Mat image_2;  // 8-bit, one channel
    cv::Mat image_3;  // 8-bit, one channel
    cv::Mat image_4;  // as decoded
    std::int32_t reserved = 0;
    std::uint64_t created_at_ms = 0;
    std::uint64_t updated_at_ms = 0;
    std::uint64_t deleted_at_ms = 0;
    std::int32_t version = 0;
    std::uint64_t up_votes = 0;
    std::uint64_t down_votes = 0;
    std::int64_t net_votes = 0;
    std::vector<TagEntry> entries;
};

// Reads a tag file whole (into *buffer when given, which keeps the bytes). Empty with "Failed to
// open tag file {}" (error) when it cannot be opened or read, "Could not verify Tag" when it does
// not verify; files of 2 GiB or more are refused before anything is allocated.
std::shared_ptr<Tag> load_tag_file(const std::string& path, const bool& inflate, std::vector<std::uint8_t>* buffer,
                                   const std::shared_ptr<spdlog::logger>& logger);

}  // namespace zelvane

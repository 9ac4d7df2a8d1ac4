#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "cloud/attribute_value.hpp"
#include "data/tag.hpp"

namespace zelvane::cloud {

// A tag from its collection-table item (no images, no entries). A missing attribute throws
// std::out_of_range ("map::at"); a number that does not convert throws the conversion's own error
// ("stoul", "stoll", "stoi", "stol"). `inflate` reads the spectrum bounds and direction too.
std::shared_ptr<Tag> tag_from_dynamo(const AttributeMap& item, const bool& inflate,
                                     const std::shared_ptr<spdlog::logger>& logger);

}  // namespace zelvane::cloud

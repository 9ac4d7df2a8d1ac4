#pragma once

#include <memory>

#include "cloud/attribute_value.hpp"
#include "data/bounds_box.hpp"
#include "data/encryption.hpp"
#include "data/zdc_metadata.hpp"

namespace zelvane::cloud {

// The collection details as the `metadata` map of a collection-records item, and back.

// Adds the record's attributes to `item`; an attribute already in the map is left unchanged.
// Besides `tileSize`, the top-level `tileWidth` and `tileHeight` the reader needs are written, and
// the grid values in a form that reads back to the same doubles.
void zdc_to_dynamo(const ZDCMetadata& record, AttributeMap& item);

// A new record from such a map. Throws std::out_of_range "map::at" for a missing attribute,
// std::invalid_argument / std::out_of_range naming the conversion ("stoull", "stoll", "stoi",
// "stod") for a bad number, and std::invalid_argument for a basename that is not 32 lower-case
// hex digits.
std::shared_ptr<ZDCMetadata> zdc_from_dynamo(const AttributeMap& item);

// A whole collection item: `uuid` (name), `version` (number) and `metadata`.
std::shared_ptr<ZelCollection> collection_from_dynamo(const AttributeMap& item);

DescriptionImage description_image_from_dynamo(const AttributeMap& map);
BoundsBox bounds_from_dynamo(const AttributeMap& map);

// The key and IV of a stored `metadata` map. Throws std::invalid_argument for texts that are not
// 64 and 32 hex digits, or for an all-zero key or IV (never a usable key).
void key_iv_from_dynamo(const AttributeMap& metadata, AesKey& key, AesIv& iv);

// "%f" of a double (six decimals), the form of every number but the grid values.
std::string fixed_text(double value);

}  // namespace zelvane::cloud

#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "cloud/attribute_value.hpp"

namespace zelvane::cloud {

// The wire form of the table service: {"S": "..."}, {"N": "..."}, {"B": "<base64>"},
// {"BOOL": true}, {"NULL": true}, {"M": {...}}, {"L": [...]}.
nlohmann::json attribute_to_json(const AttributeValue& value);
nlohmann::json attribute_map_to_json(const AttributeMap& map);

// Reads the wire form; false (with a reason) for anything malformed, nested deeper than a limit
// included. Never throws.
bool attribute_from_json(const nlohmann::json& json, AttributeValue& out, std::string& why);
bool attribute_map_from_json(const nlohmann::json& json, AttributeMap& out, std::string& why);

}  // namespace zelvane::cloud

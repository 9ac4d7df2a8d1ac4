#pragma once

#include <string>

#include <yaml-cpp/yaml.h>

namespace zelvane {

// The built-in schema of the configuration file, parsed.
YAML::Node config_schema();

// Compares `node` with `schema`, appending one "* ..." line to `errors` per problem, in schema
// order; absent keys that have a default in the schema are inserted into `node`. Never throws.
void compare_to_schema(YAML::Node node, const YAML::Node& schema, const std::string& prefix, std::string& errors);

}  // namespace zelvane

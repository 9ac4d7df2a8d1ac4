/*
 * Checks a parsed configuration tree against a schema that is itself a small YAML document, and
 * fills in defaults on the way. The walk is driven by the schema's keys, so keys that only the
 * configuration has are neither reported nor removed. Maps recurse, lists apply one element schema
 * to each of their elements, and leaves are tested by trying the conversion the typed record will
 * need later. Problems are collected as lines of text instead of stopping the walk, so one pass
 * can report several.
 */
#include "config/config_schema.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace zelvane {

namespace {

// A leaf reads "type" or "type_default", split at the first underscore: "long_30000" is type long
// with default 30000, and "bool" has no default, so its absence is an error. A list holds one
// element, the schema for each entry. Type names must be ones that converts() knows.
const char* const schema_text =
    "{language: int, loglevel: int, "
    "imgui: {enable_viewports: bool, enable_dark_mode: bool, font: string, font_bold: string, font_size: float}, "
    "share_path: string, "
    "client: {imgui: {display_size: {width: int, height: int}}, "
    "portal: {colormap: int, default_size: {width: int, height: int}, time_direction: int, "
    "audible_range: {min: float, max: float}}}, "
    "server: {imgui: {display_size: {width: int, height: int}}, "
    "engine: {memory_limit_method: int, memory_limit: float, iq_default: bool, min_disk_space_GB: float}, "
    "zelvane_public: {local: string}, "
    "current_local_backend: int, "
    "local_backends: [{authentication: {method: none}, name: string, data_directory: string, enable: bool_true, "
    "check_data_hash: bool_true}], "
    "http_backends: [{enable: bool, port: int, host: string, "
    "ssl: {enable: bool, cacert: string, cert: string, key: string}, "
    "check_data_hash: bool_true, timeout_ms: long_30000}]}}";

// True when the value converts to the type; false for an unknown type word too (`known` tells).
bool converts(const YAML::Node& value, const std::string& type, bool& known) {
    known = true;
    // The library signals a failed conversion by throwing, so the attempt itself is the test and
    // the result is discarded. The width matters: 99999999999 fails as int but passes as long.
    try {
        if (type == "string") {
            (void)value.as<std::string>();
        } else if (type == "int") {
            (void)value.as<std::int32_t>();
        } else if (type == "float") {
            (void)value.as<float>();
        } else if (type == "double") {
            (void)value.as<double>();
        } else if (type == "bool") {
            (void)value.as<bool>();
        } else if (type == "long") {
            (void)value.as<std::int64_t>();
        } else if (type == "none") {
            // Not checked, but it must be a plain value: a map or a list here would break the
            // reading of the record later.
            return !value.IsMap() && !value.IsSequence();
        } else {
            known = false;
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The node is passed by value but is a handle to shared data, so defaults inserted here appear in
// the caller's tree. The prefix grows by one ".key" per level; starting from an empty prefix, a
// path looks like ".server.engine.memory_limit".
void compare_map(YAML::Node node, const YAML::Node& schema, const std::string& prefix, std::string& errors) {
    for (const auto& entry : schema) {
        const std::string key = entry.first.as<std::string>();
        const YAML::Node s = entry.second;
        const YAML::Node& const_node = node;
        const YAML::Node n = const_node[key];  // const lookup: never inserts
        const std::string path = fmt::format("{}.{}", prefix, key);
        if (s.IsMap()) {
            if (!n.IsDefined()) {
                // A missing group gives this single line: its children are not visited, so they
                // are neither reported nor given defaults.
                errors += fmt::format("* {} is missing\n", path);
            } else if (n.IsMap()) {
                compare_map(n, s, path, errors);
            } else {
                errors += fmt::format("* {} must be a map\n", path);
            }
        } else if (s.IsSequence()) {
            if (!n.IsDefined()) {
                errors += fmt::format("* {} is missing\n", path);
            } else if (n.IsSequence()) {
                const YAML::Node element_schema = s[0];
                for (YAML::Node element : n) {
                    if (element.IsScalar() || element.IsSequence()) {
                        errors += fmt::format("* {} element must be a map\n", path);
                        continue;
                    }
                    // An empty list entry ("-" alone) counts as an empty map. Assigning through
                    // the handle changes the entry inside the list too, so defaults inserted below
                    // are kept, while its required keys are still reported as missing.
                    if (element.IsNull()) element = YAML::Node(YAML::NodeType::Map);
                    compare_map(element, element_schema, path, errors);
                }
            } else {
                errors += fmt::format("* {} must be a sequence\n", path);
            }
        } else if (!s.IsScalar() && !s.IsNull()) {
            errors += fmt::format("* schema {} must be either Map or Scalar\n", path);
        } else {
            const std::string text = s.IsScalar() ? s.Scalar() : std::string();
            const auto underscore = text.find('_');
            const std::string type = text.substr(0, underscore);
            const std::string fallback = underscore == std::string::npos ? std::string() : text.substr(underscore + 1);
            if (!n.IsDefined() && fallback.empty()) {
                errors += fmt::format("* {} is missing\n", path);
                continue;
            }
            // An absent key with a default gets it. `n` is then the library's placeholder for a
            // missing key, which cannot be assigned to, so the stored value is looked up afresh.
            if (!n.IsDefined()) node[key] = fallback;
            // The default goes through the same conversion test as a value from the file, so a
            // default that does not fit its type is reported as well.
            const YAML::Node value = n.IsDefined() ? n : const_node[key];
            bool known = true;
            if (!converts(value, type, known)) {
                errors += known ? fmt::format("* {} is not type {}\n", path, type)
                                : fmt::format("* schema {} has unsupported type\n", path);
            }
        }
    }
}

}  // namespace

YAML::Node config_schema() { return YAML::Load(schema_text); }

void compare_to_schema(YAML::Node node, const YAML::Node& schema, const std::string& prefix, std::string& errors) {
    try {
        // Null is let through and handled as a map without keys: an empty file then yields a line
        // for each missing top-level key.
        if (node.IsDefined() && !node.IsNull() && !node.IsMap()) {
            errors += prefix.empty() ? std::string("* The configuration file must be a map\n")
                                     : fmt::format("* {} must be a map\n", prefix);
            return;
        }
        if (!schema.IsMap()) {
            errors += fmt::format("* schema {} must be either Map or Scalar\n", prefix);
            return;
        }
        compare_map(node, schema, prefix, errors);
    } catch (const std::exception& e) {
        errors += fmt::format("* Unable to check the configuration: {}\n", e.what());
    }
}

}  // namespace zelvane

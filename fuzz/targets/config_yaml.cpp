// The configuration file's text through the parser, the schema check and the conversion to the
// configuration record (the steps of a load that read the user's file; the directory checks that
// follow act on the file system and are left out).
#include <stdexcept>
#include <string>

#include <yaml-cpp/yaml.h>

#include "config/config_schema.hpp"
#include "config/config_struct.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvane;
    fuzz::ensure_loggers();
    static const YAML::Node schema = config_schema();
    YAML::Node node;
    try {
        node = YAML::Load(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const YAML::Exception&) {
        return 0;
    }
    std::string errors;
    try {
        compare_to_schema(node, schema, "", errors);
    } catch (const YAML::Exception&) {
        return 0;
    }
    if (!errors.empty()) return 0;
    try {
        ConfigStruct record(node);
        record.to_yaml();
    } catch (const YAML::Exception&) {
        // a value of the wrong kind: the loader reports it as "* Unable to read config file"
    }
    return 0;
}

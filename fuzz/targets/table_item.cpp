// A collection record as the table service returns it: JSON attribute values, then the
// collection details, the collection and the key and IV read from them.
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "cloud/attribute_json.hpp"
#include "cloud/zdc_cloud_item.hpp"
#include "data/zdc_metadata.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvane;
    fuzz::ensure_loggers();
    const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
    if (json.is_discarded()) return 0;
    cloud::AttributeMap item;
    std::string why;
    if (!attribute_map_from_json(json, item, why)) return 0;
    // The item readers report a missing or malformed attribute with the standard library's own
    // exceptions ("map::at", "stoull", ...), which their callers catch as std::exception.
    try {
        zdc_from_dynamo(item);
    } catch (const std::exception&) {
    }
    try {
        collection_from_dynamo(item);
    } catch (const std::exception&) {
    }
    try {
        AesKey key{};
        AesIv iv{};
        key_iv_from_dynamo(item, key, iv);
    } catch (const std::exception&) {
    }
    return 0;
}

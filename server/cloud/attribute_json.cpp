/*
 * Converts attribute values to and from the typed JSON of the table service. Writing recurses over
 * the value through the two public writers, which call each other for maps. Reading starts at
 * depth 0 in a pair of private functions that also call each other and pass the depth along. The
 * first malformed value sets the reason, and every caller above it then returns false without
 * reading on.
 */
#include "cloud/attribute_json.hpp"

#include "cloud/http_transport.hpp"

namespace zelvane::cloud {

namespace {

constexpr int max_depth = 32;  // the service allows 32 levels of nesting

// Declared ahead because the map reader and the value reader call each other.
bool from_json(const nlohmann::json& j, AttributeValue& out, std::string& why, int depth);

// Reads the values at the depth it is given; the M branch of from_json has already added the
// level. When a value is bad, out keeps the entries read before it, so callers must not use it
// after false.
bool map_from_json(const nlohmann::json& j, AttributeMap& out, std::string& why, int depth) {
    if (!j.is_object()) {
        why = "attribute map is not an object";
        return false;
    }
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
        AttributeValue v;
        if (!from_json(it.value(), v, why, depth)) return false;
        out.emplace(it.key(), std::move(v));
    }
    return true;
}

bool from_json(const nlohmann::json& j, AttributeValue& out, std::string& why, int depth) {
    // The outermost value has depth 0 and each M or L adds one: a text inside 32 nested lists is
    // read at depth 32 and passes, one list more makes 33 and fails. This bounds the recursion on
    // outside input.
    if (depth > max_depth) {
        why = "attribute nesting too deep";
        return false;
    }
    // An empty object is refused here too, which makes the begin() below valid to dereference.
    if (!j.is_object() || j.size() != 1) {
        why = "attribute value is not an object with one type";
        return false;
    }
    const auto first = j.begin();
    const std::string type = first.key();
    const nlohmann::json& v = first.value();
    // A number stays decimal text, so no digits are lost; a bare JSON number, as in {"N": 5}, is
    // refused.
    if (type == "S" || type == "N") {
        if (!v.is_string()) {
            why = "attribute " + type + " is not a string";
            return false;
        }
        out = type == "S" ? AttributeValue::s(v.get<std::string>()) : AttributeValue::n(v.get<std::string>());
        return true;
    }
    if (type == "B") {
        std::string bytes;
        // The string test must come first, because get_ref throws on a value of another type.
        if (!v.is_string() || !base64_decode(v.get_ref<const std::string&>(), bytes)) {
            why = "attribute B is not base64";
            return false;
        }
        out = AttributeValue::b(std::move(bytes));
        return true;
    }
    if (type == "BOOL") {
        if (!v.is_boolean()) {
            why = "attribute BOOL is not a boolean";
            return false;
        }
        out = AttributeValue::boolean(v.get<bool>());
        return true;
    }
    if (type == "NULL") {
        out = AttributeValue::null();
        return true;
    }
    if (type == "M") {
        // Built aside and moved into out only when complete, so a bad nested value leaves out as
        // it was.
        AttributeMap m;
        if (!map_from_json(v, m, why, depth + 1)) return false;
        out = AttributeValue::m(std::move(m));
        return true;
    }
    if (type == "L") {
        if (!v.is_array()) {
            why = "attribute L is not an array";
            return false;
        }
        AttributeList list;
        list.reserve(v.size());
        for (const auto& e : v) {
            AttributeValue x;
            if (!from_json(e, x, why, depth + 1)) return false;
            list.push_back(std::move(x));
        }
        out = AttributeValue::l(std::move(list));
        return true;
    }
    why = "unsupported attribute type " + type;
    return false;
}

}  // namespace

nlohmann::json attribute_to_json(const AttributeValue& value) {
    using T = AttributeValue::Type;
    switch (value.type()) {
        case T::S: return {{"S", value.get_s()}};
        case T::N: return {{"N", value.get_n()}};
        case T::B: return {{"B", base64_encode(value.get_b())}};
        case T::BOOL: return {{"BOOL", value.get_bool()}};
        case T::M: return {{"M", attribute_map_to_json(value.get_m())}};
        case T::L: {
            // Made an array explicitly, so that an empty list is written as [] and not as null.
            nlohmann::json arr = nlohmann::json::array();
            for (const auto& e : value.get_l()) arr.push_back(attribute_to_json(e));
            return {{"L", std::move(arr)}};
        }
        case T::NULL_VALUE: break;
    }
    return {{"NULL", true}};
}

nlohmann::json attribute_map_to_json(const AttributeMap& map) {
    // An empty map must become {}: a default json value is null, which the reader refuses as a
    // map.
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, v] : map) obj[k] = attribute_to_json(v);
    return obj;
}

bool attribute_from_json(const nlohmann::json& json, AttributeValue& out, std::string& why) {
    return from_json(json, out, why, 0);
}

bool attribute_map_from_json(const nlohmann::json& json, AttributeMap& out, std::string& why) {
    return map_from_json(json, out, why, 0);
}

}  // namespace zelvane::cloud

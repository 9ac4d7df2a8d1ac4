#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zelvane::cloud {

class AttributeValue;
// The attributes of a table item by name. at() of a missing name throws std::out_of_range
// ("map::at"), which the item readers rely on.
using AttributeMap = std::map<std::string, AttributeValue>;
using AttributeList = std::vector<AttributeValue>;

// One attribute value of the table service: S (text), N (number as decimal text), B (bytes),
// BOOL, NULL, M (map) or L (list). The getters never throw: asking for another type than the
// value's gives an empty text, false, or an empty map or list.
class AttributeValue {
public:
    enum class Type { NULL_VALUE, S, N, B, BOOL, M, L };

    AttributeValue() = default;

    static AttributeValue s(std::string text) { return AttributeValue(Type::S, std::move(text)); }
    static AttributeValue n(std::string decimal) { return AttributeValue(Type::N, std::move(decimal)); }
    static AttributeValue b(std::string bytes) { return AttributeValue(Type::B, std::move(bytes)); }
    static AttributeValue boolean(bool value) {
        AttributeValue v;
        v.type_ = Type::BOOL;
        v.bool_ = value;
        return v;
    }
    static AttributeValue null() { return AttributeValue(); }
    static AttributeValue m(AttributeMap map) {
        AttributeValue v;
        v.type_ = Type::M;
        v.map_ = std::move(map);
        return v;
    }
    static AttributeValue l(AttributeList list) {
        AttributeValue v;
        v.type_ = Type::L;
        v.list_ = std::move(list);
        return v;
    }

    Type type() const noexcept { return type_; }
    const std::string& get_s() const noexcept { return type_ == Type::S ? text_ : empty_text(); }
    const std::string& get_n() const noexcept { return type_ == Type::N ? text_ : empty_text(); }
    const std::string& get_b() const noexcept { return type_ == Type::B ? text_ : empty_text(); }
    bool get_bool() const noexcept { return type_ == Type::BOOL && bool_; }
    bool is_null() const noexcept { return type_ == Type::NULL_VALUE; }
    const AttributeMap& get_m() const noexcept { return type_ == Type::M ? map_ : empty_map(); }
    const AttributeList& get_l() const noexcept { return type_ == Type::L ? list_ : empty_list(); }

    bool operator==(const AttributeValue& o) const {
        if (type_ != o.type_) return false;
        switch (type_) {
            case Type::NULL_VALUE: return true;
            case Type::BOOL: return bool_ == o.bool_;
            case Type::M: return map_ == o.map_;
            case Type::L: return list_ == o.list_;
            default: return text_ == o.text_;
        }
    }

private:
    AttributeValue(Type type, std::string text) : type_(type), text_(std::move(text)) {}

    static const std::string& empty_text() noexcept {
        static const std::string e;
        return e;
    }
    static const AttributeMap& empty_map() noexcept {
        static const AttributeMap e;
        return e;
    }
    static const AttributeList& empty_list() noexcept {
        static const AttributeList e;
        return e;
    }

    Type type_ = Type::NULL_VALUE;
    bool bool_ = false;
    std::string text_;
    AttributeMap map_;
    AttributeList list_;
};

}  // namespace zelvane::cloud

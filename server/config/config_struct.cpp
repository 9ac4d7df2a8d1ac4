/*
 * Builds the typed configuration record, either from defaults or from a YAML tree, and turns it
 * back into a tree for saving. The reading constructor and to_yaml() must use the same key paths,
 * which are also those of the built-in schema; a setting added to one has to be added to the
 * others. The reading constructor checks no ranges and expects a tree that has already been
 * checked and completed. The rest are helpers for share-directory paths and for colours written as
 * hexadecimal text.
 */
#include "config/config_struct.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/logger_registry.hpp"
#include "data/utilities.hpp"
#include "strings/strings.hpp"

namespace zelvane {

namespace fs = std::filesystem;

const char* time_direction_text(TimeDirection direction) {
    // The order follows the enum's bits: index 5 is 4 + 1, so frequency descending and horizontal,
    // with time ascending.
    static const char* const texts[] = {
        "Vertical, Time Ascending, Freq Ascending",   "Horizontal, Time Ascending, Freq Ascending",
        "Vertical, Time Descending, Freq Ascending",  "Horizontal, Time Descending, Freq Ascending",
        "Vertical, Time Ascending, Freq Descending",  "Horizontal, Time Ascending, Freq Descending",
        "Vertical, Time Descending, Freq Descending", "Horizontal, Time Descending, Freq Descending",
    };
    const auto i = static_cast<std::int32_t>(direction);
    // The reading constructor casts whatever integer the file holds, so a value outside 0 to 7 can
    // arrive here and gets an empty text instead of an out-of-bounds read.
    return (i >= 0 && i < 8) ? texts[i] : "";
}

std::string default_share_path() {
    if (const char* share = std::getenv("ZELVANE_SHARE")) return share;
    if (const char* home = std::getenv("HOME")) return (fs::path(home) / ".local/share/zelvane").string();
    return {};
}

ConfigStruct::ConfigStruct() {
    const fs::path share = default_share_path();
    if (share.empty()) {
        throw std::runtime_error("Unable to determine the share directory: neither ZELVANE_SHARE nor HOME is set");
    }
    std::error_code ec;
    // The existence test takes an error code and so does not throw; a failed test counts as "not
    // there", and the creation that follows then throws with the actual reason.
    if (!fs::exists(share, ec)) fs::create_directories(share);
    // Normalising works on the text alone: "/data/./a/../zelvane" becomes "/data/zelvane", and
    // symbolic links are not resolved.
    share_path = share.lexically_normal().string();
    run_uuid = generate_uuid();
    // One default entry, so that current_local_backend, which starts at 0, has an entry to refer
    // to.
    server.local_backends.emplace_back();
    server.http_backends.clear();
    strings = make_strings();
}

// Reading goes through const nodes, so looking up an absent key does not insert it; converting the
// absent value throws instead, and no half-filled record comes into being. Unlike the default
// constructor, this one takes share_path as given and creates no directory.
ConfigStruct::ConfigStruct(const YAML::Node& node) {
    const auto log = spdlog::default_logger();
    if (log_enabled(*log, spdlog::level::trace)) log->trace("Loading ConfigStruct from YAML");
    language = node["language"].as<std::int32_t>();
    loglevel = node["loglevel"].as<std::int32_t>();
    const YAML::Node im = node["imgui"];
    imgui.enable_viewports = im["enable_viewports"].as<bool>();
    imgui.enable_dark_mode = im["enable_dark_mode"].as<bool>();
    imgui.font = im["font"].as<std::string>();
    imgui.font_bold = im["font_bold"].as<std::string>();
    imgui.font_size = im["font_size"].as<float>();
    share_path = node["share_path"].as<std::string>();
    const YAML::Node cl = node["client"];
    client.imgui.display_size.width = cl["imgui"]["display_size"]["width"].as<std::int32_t>();
    client.imgui.display_size.height = cl["imgui"]["display_size"]["height"].as<std::int32_t>();
    const YAML::Node po = cl["portal"];
    client.portal.colormap = po["colormap"].as<std::int32_t>();
    client.portal.default_size.width = po["default_size"]["width"].as<std::int32_t>();
    client.portal.default_size.height = po["default_size"]["height"].as<std::int32_t>();
    client.portal.time_direction = static_cast<TimeDirection>(po["time_direction"].as<std::int32_t>());
    client.portal.audible_range.min = po["audible_range"]["min"].as<float>();
    client.portal.audible_range.max = po["audible_range"]["max"].as<float>();
    const YAML::Node sv = node["server"];
    server.imgui.display_size.width = sv["imgui"]["display_size"]["width"].as<std::int32_t>();
    server.imgui.display_size.height = sv["imgui"]["display_size"]["height"].as<std::int32_t>();
    run_uuid = generate_uuid();
    const YAML::Node en = sv["engine"];
    server.engine.memory_limit_method = static_cast<MemoryLimitMethod>(en["memory_limit_method"].as<std::int32_t>());
    server.engine.memory_limit = en["memory_limit"].as<float>();
    server.engine.iq_default = en["iq_default"].as<bool>();
    server.engine.min_disk_space_GB = en["min_disk_space_GB"].as<float>();
    server.zelvane_public.local = sv["zelvane_public"]["local"].as<std::string>();
    server.current_local_backend = sv["current_local_backend"].as<std::int32_t>();
    if (log_enabled(*log, spdlog::level::trace)) log->trace("Add LocalBackendConfigs");
    // The list starts empty here, without the default entry of the other constructor, so an empty
    // list in the file stays empty and file order decides what index each backend has.
    for (const YAML::Node& element : sv["local_backends"]) server.local_backends.emplace_back(element);
    if (log_enabled(*log, spdlog::level::trace)) log->trace("Add HttpBackendConfigs");
    for (const YAML::Node& element : sv["http_backends"]) server.http_backends.emplace_back(element);
    strings = make_strings();
}

// Leaves out run_uuid and strings, which both constructors create anew. Enums are written as their
// integer values, because the schema and the reading constructor expect int for them.
YAML::Node ConfigStruct::to_yaml() const {
    YAML::Node root(YAML::NodeType::Map);
    root["language"] = language;
    root["loglevel"] = loglevel;
    YAML::Node im(YAML::NodeType::Map);
    im["enable_viewports"] = imgui.enable_viewports;
    im["enable_dark_mode"] = imgui.enable_dark_mode;
    im["font"] = imgui.font;
    im["font_bold"] = imgui.font_bold;
    im["font_size"] = imgui.font_size;
    root["imgui"] = im;
    root["share_path"] = share_path;

    YAML::Node cl(YAML::NodeType::Map);
    // Indexing a non-const node creates the levels in between, so the nested maps need no
    // declaration of their own.
    cl["imgui"]["display_size"]["width"] = client.imgui.display_size.width;
    cl["imgui"]["display_size"]["height"] = client.imgui.display_size.height;
    YAML::Node po(YAML::NodeType::Map);
    po["colormap"] = client.portal.colormap;
    po["default_size"]["width"] = client.portal.default_size.width;
    po["default_size"]["height"] = client.portal.default_size.height;
    po["time_direction"] = static_cast<std::int32_t>(client.portal.time_direction);
    po["audible_range"]["min"] = client.portal.audible_range.min;
    po["audible_range"]["max"] = client.portal.audible_range.max;
    cl["portal"] = po;
    root["client"] = cl;

    YAML::Node sv(YAML::NodeType::Map);
    sv["imgui"]["display_size"]["width"] = server.imgui.display_size.width;
    sv["imgui"]["display_size"]["height"] = server.imgui.display_size.height;
    YAML::Node en(YAML::NodeType::Map);
    en["memory_limit_method"] = static_cast<std::int32_t>(server.engine.memory_limit_method);
    en["memory_limit"] = server.engine.memory_limit;
    en["iq_default"] = server.engine.iq_default;
    en["min_disk_space_GB"] = server.engine.min_disk_space_GB;
    sv["engine"] = en;
    sv["zelvane_public"]["local"] = server.zelvane_public.local;
    sv["current_local_backend"] = server.current_local_backend;
    // Declared as a sequence up front so that an empty list is still saved as a list. A plain
    // empty node would be saved as null, which the schema check rejects with "must be a sequence".
    YAML::Node locals(YAML::NodeType::Sequence);
    for (const auto& b : server.local_backends) locals.push_back(b.to_yaml());
    sv["local_backends"] = locals;
    YAML::Node https(YAML::NodeType::Sequence);
    for (const auto& b : server.http_backends) https.push_back(b.to_yaml());
    sv["http_backends"] = https;
    root["server"] = sv;
    return root;
}

std::string ConfigStruct::shareable_tag_path(const std::string& tag_name) const {
    return (fs::path(share_path) / "shareable_tags" / (tag_name + ".png")).string();
}

std::string ConfigStruct::ensure_shareable_tag_path(const std::string& tag_name) const {
    const fs::path p = shareable_tag_path(tag_name);
    std::error_code ec;
    // Creates the parent of the finished path, not a fixed folder, so a tag name containing a
    // slash, such as "a/b", gets its subfolder "a" too. Throws when the directory cannot be
    // created.
    if (!fs::exists(p.parent_path(), ec)) fs::create_directories(p.parent_path());
    return p.string();
}

std::shared_ptr<Strings> ConfigStruct::make_strings() { return std::make_shared<Strings>(); }

namespace {
int component(double v) {
    // Written as a negated comparison because every comparison with NaN is false. Limiting the
    // range before the cast matters: converting a double that does not fit into int is undefined,
    // and a value above 255 would need more than two hex digits.
    if (!(v > 0.0)) return 0;  // also NaN
    if (v >= 255.0) return 255;
    return static_cast<int>(v);
}
}  // namespace

std::string color_to_hex(const Bgra& color) {
    // The text runs red, green, blue, alpha although the struct stores blue first. Red 255, green
    // 127.6, blue 0, alpha 255 gives "#FF7F00FF".
    return fmt::format("#{:02X}{:02X}{:02X}{:02X}", component(color.r), component(color.g), component(color.b),
                       component(color.a));
}

int hex_to_int(const std::string& text) {
    std::istringstream in(text);
    int value = 0;
    in >> std::hex >> value;
    // The failure check also covers overflow, where the stream stores the largest int instead of
    // leaving 0. Reading stops at the first character that is not a hex digit, so "1G" gives 1.
    return in.fail() ? 0 : value;
}

Bgra hex_to_color(const std::string& text) {
    Bgra c;
    // The exact lengths guarantee that each substr below finds two characters. "#FF7F00" gives red
    // 255, green 127, blue 0 and keeps the default alpha of 255; a pair that does not start with a
    // hex digit, such as "GG", counts as 0 and does not reject the whole text.
    if (text.empty() || text[0] != '#' || (text.size() != 7 && text.size() != 9)) return c;
    c.r = hex_to_int(text.substr(1, 2));
    c.g = hex_to_int(text.substr(3, 2));
    c.b = hex_to_int(text.substr(5, 2));
    if (text.size() == 9) c.a = hex_to_int(text.substr(7, 2));
    return c;
}

}  // namespace zelvane

/*
 * Loads the YAML configuration from the share directory, corrects values out of range and writes
 * the result back. Loading goes through parsing, the schema comparison, path checks and range
 * checks before a new ConfigStruct replaces the defaults; messages for the user gather in
 * error_text on the way. If loading ends early, the defaults stay in force and hold_user_file_
 * blocks writing until the user asks for it and a copy of the old file exists. The embedded fonts
 * are put in place alongside, partly at paths taken from the loaded configuration.
 */
#include "config/config.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "config/config_schema.hpp"
#include "config/env_vars.hpp"
#include "config/logger_registry.hpp"
#include "data/atomic_file.hpp"
#include "data/file_handle.hpp"
#include "data/utilities.hpp"
#include "embedded_fonts.hpp"

namespace fs = std::filesystem;

namespace zelvane {

namespace {

const char* const kFileName = "zelvane_config.yml";

// The size is compared first, so a file of another length is not read at all. A file that cannot
// be opened or read counts as different.
bool same_content(const fs::path& path, std::span<const unsigned char> bytes) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != bytes.size()) return false;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> have(bytes.size());
    if (!in.read(have.data(), static_cast<std::streamsize>(have.size()))) return false;
    // A plain char can be signed: byte 0xE9 would be -23 on one side and 233 on the other. The
    // cast makes them compare equal.
    return std::equal(have.begin(), have.end(), bytes.begin(),
                      [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

// The node at a dotted key path ("server.engine.memory_limit"); created when missing.
YAML::Node at(YAML::Node node, const std::string& path) {
    // A YAML::Node is a handle to a shared node. reset() points the handle at the child, whereas
    // an assignment would overwrite the parent's content in the document. For
    // "server.engine.memory_limit" the dots are at 6 and 13, so the keys start at 0, 7 and 14.
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = path.find('.', start);
        const std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        node.reset(node[key]);
        if (dot == std::string::npos) return node;
        start = dot + 1;
    }
}

// A float as its shortest text.
std::string float_text(float v) { return fmt::format("{}", v); }

}  // namespace

// A file that cannot be parsed or fails a check does not make construction fail: the object then
// holds the defaults and error_text says why.
Config::Config() : logger_(get_logger("Config", "")) {
    load();
    // A load that ended early keeps the user's file as it is; a copy beside it is made now, before
    // anything (an edit in the configuration dialog) may write the defaults over it.
    if (hold_user_file_) keep_user_file();
}

// Copies the file byte for byte, without parsing it, since it may be the very file that did not
// parse. True means that a copy with these bytes exists and kept_copy_path names it; write_record
// relies on this before it replaces the original.
bool Config::keep_user_file() {
    kept_copy_path.clear();
    std::ifstream in(config_file_path, std::ios::binary);
    std::vector<unsigned char> bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reading to the end through these iterators sets no flag on the stream, so !in here stands
    // for a file that could not be opened.
    if (!in || in.bad()) {
        if (auto l = spdlog::get("Config")) l->error("Cannot read {} to keep a copy", escape_text(config_file_path));
        return false;
    }
    const fs::path file(config_file_path);
    const std::string stem = file.stem().string();
    const std::string extension = file.extension().string();
    // The first free name, or an earlier copy of the same bytes; an earlier copy of other bytes
    // is never written over.
    for (int n = 1; n <= 100; ++n) {
        // The names tried are zelvane_config.kept.yml, zelvane_config.kept-2.yml and so on up to
        // 100.
        const std::string suffix = n == 1 ? std::string(".kept") : fmt::format(".kept-{}", n);
        const fs::path copy = file.parent_path() / (stem + suffix + extension);
        std::error_code ec;
        // symlink_status looks at the link itself, so a link with a missing target still counts as
        // a taken name.
        if (fs::exists(fs::symlink_status(copy, ec))) {
            // Reusing an identical copy keeps repeated starts with the same bad file from adding a
            // new one each time.
            if (same_content(copy, bytes)) {
                kept_copy_path = copy.string();
                return true;
            }
            continue;
        }
        // A failed write ends the search, and the later names are not tried.
        const ReplaceResult written = replace_file_atomically(copy.string(), bytes.data(), bytes.size());
        if (!written) {
            if (auto l = spdlog::get("Config")) {
                l->error("Cannot keep a copy of {}: {}", escape_text(config_file_path), written.reason);
            }
            return false;
        }
        kept_copy_path = copy.string();
        return true;
    }
    if (auto l = spdlog::get("Config"))
        l->error("Cannot keep a copy of {}: every name is taken", escape_text(config_file_path));
    return false;
}

Config::~Config() { logger_->debug("Config::~Config()"); }

// The old instance is released before the new one is built, so instance_ is empty while the new
// one loads.
void Config::create_instance() {
    instance_.reset();
    instance_ = std::make_shared<Config>();
}

// The settings are dropped too, so get_config_struct() throws until another load.
void Config::reset_instance() {
    config_struct.reset();
    instance_.reset();
}

// The caller gets shared ownership, so the settings it holds stay alive when a later load puts
// another struct in place. The null check is made on that same copy.
std::shared_ptr<ConfigStruct> Config::get_config_struct() {
    auto copy = config_struct;
    if (!copy) throw std::runtime_error("Config::config_struct is null");
    return copy;
}

std::string Config::share_path() { return share_path_; }

// Starts from the defaults, so every early return leaves a usable config_struct. The returns after
// hold_user_file_ is set also leave the user's file unwritten.
void Config::load() {
    error_text.clear();
    kept_copy_path.clear();
    hold_user_file_ = false;
    config_struct = std::make_shared<ConfigStruct>();
    // The file is looked for in the default share directory. A share_path read from it later
    // changes where other paths resolve, but config_file_path stays here.
    share_path_ = config_struct->share_path;
    config_file_path = (fs::path(share_path_) / kFileName).lexically_normal().string();

    std::error_code ec;
    if (!fs::is_regular_file(config_file_path, ec)) {
        logger_->debug("Config file {} does not exist. Creating default config file.", config_file_path);
        // With no file there is nothing to protect: hold_user_file_ is false, so the defaults are
        // written.
        write_instance();
        return;
    }
    logger_->debug("Loading config file: {}", config_file_path);
    // The fonts go in before the checks below, because a configured font that does not exist ends
    // the load. share_path_ is still the default one at this point.
    install_fonts();
    // From here on an early end leaves the user's file as it is.
    hold_user_file_ = true;
    YAML::Node node;
    try {
        node = YAML::LoadFile(config_file_path);
    } catch (const std::exception& e) {
        error_text = fmt::format("* Unable to parse config file: {}\n", escape_text(e.what()));
        logger_->error(error_text);
        return;
    }
    // Any difference reported in error_text stops the load, so the conversions below work on a
    // tree that has passed the comparison.
    compare_to_schema(node, config_schema(), "", error_text);
    if (!error_text.empty()) {
        logger_->error("Schema comparison error: {}", error_text);
        return;
    }
    try {
        std::string share = node["share_path"].as<std::string>();
        // The directory has to exist already, as create is false. On success share holds the
        // resolved path, which goes back into the node.
        if (!validate_directory(share, "share_path", false, false)) return;
        node["share_path"] = share;
        // Must be set before the fonts, backend directories and certificates are checked, since
        // relative paths are resolved against it.
        share_path_ = share;
        for (const char* key : {"font", "font_bold"}) {
            const std::string name = fmt::format("imgui.{}", key);
            std::string font = node["imgui"][key].as<std::string>();
            if (!validate_file_in_share(font, name, true)) return;
            node["imgui"][key] = font;
        }

        // Range checks 1 to 13.
        auto tdNode = at(node, "client.portal.time_direction");
        const int td = tdNode.as<int>();
        if (td < 0 || td > 7) {
            // tdNode refers to the node inside the document, so this puts the default into the
            // tree that ConfigStruct is built from. The other corrections below work the same way.
            tdNode = 0;
            error_text += fmt::format(
                "* client.portal.time_direction {} is not valid. Please edit your config to use available "
                "time_direction:\n    {} = Vertical, Time Ascending, Freq Ascending \n    {} = Horizontal, Time "
                "Ascending, Freq Ascending\n    {} = Vertical, Time Descending, Freq Ascending \n    {} = "
                "Horizontal, Time Descending, Freq Ascending\n    {} = Vertical, Time Ascending, Freq Descending "
                "\n    {} = Horizontal, Time Ascending, Freq Descending\n    {} = Vertical, Time Descending, Freq "
                "Descending \n    {} = Horizontal, Time Descending, Freq Descending\n  Defaulting to {}\n",
                td, 0, 1, 2, 3, 4, 5, 6, 7, 0);
        }
        // The two ends are corrected singly first, and the distance between them is tested on the
        // corrected values.
        auto minNode = at(node, "client.portal.audible_range.min");
        auto maxNode = at(node, "client.portal.audible_range.max");
        if (minNode.as<float>() < 5) {
            error_text += fmt::format(
                "* client.portal.audible_range.min {} is not valid. Please edit your config to use a value greater "
                "than 5\n  Defaulting to 5\n",
                float_text(minNode.as<float>()));
            minNode = 5;
        }
        if (maxNode.as<float>() > 20000) {
            error_text += fmt::format(
                "* client.portal.audible_range.max {} is not valid. Please edit your config to use a value less "
                "than 20000\n  Defaulting to 20000\n",
                float_text(maxNode.as<float>()));
            maxNode = 20000;
        }
        // With min 19500 and max 30000, max has just become 20000; the difference of 500 is too
        // small, so the pair becomes 20 and 10000. A difference of exactly 1000 passes.
        if (maxNode.as<float>() - minNode.as<float>() < 1000) {
            error_text += fmt::format(
                "* client.portal.audible_range.min/max {}/{} is not valid. Please edit your config to ensure max - "
                "min > 1000\n  Defaulting to 20, 10000\n",
                float_text(minNode.as<float>()), float_text(maxNode.as<float>()));
            maxNode = 10000;
            minNode = 20;
        }
        auto methodNode = at(node, "server.engine.memory_limit_method");
        int method = methodNode.as<int>();
        if (method < 0 || method > 3) {
            error_text += fmt::format(
                "* server.engine.memory_limit_method {} is not valid. Please edit your config to use available "
                "memory_limit_method:\n    {} = percent used\n    {} = percent free\n    {} = GB used\n    {} = GB "
                "free\n  Defaulting to {}\n",
                method, 0, 1, 2, 3, 0);
            methodNode = 0;
            method = 0;  // the limit is checked against the corrected method
        }
        auto limitNode = at(node, "server.engine.memory_limit");
        const float limit = limitNode.as<float>();
        const double shown = static_cast<double>(limit);
        // Reports the limit as it was read and stores the nearest allowed value. limit is a plain
        // float taken beforehand, so changing the node does not alter the message.
        const auto range_line = [&](const char* range, int value) {
            error_text += fmt::format(
                "* server.engine.memory_limit {} is not valid. Please edit your config to use a value {}\n  "
                "Defaulting to {}\n",
                shown, range, value);
            limitNode = value;
        };
        // The allowed range depends on the method. With method 7 and limit 85, the method has
        // become 0 above and the limit then becomes 80. The two GB methods have only a lower
        // bound.
        if (method == 0 && limit < 10) range_line("between 10 and 80", 10);
        else if (method == 0 && limit > 80) range_line("between 10 and 80", 80);
        else if (method == 1 && limit < 20) range_line("between 20 and 90", 20);
        else if (method == 1 && limit > 90) range_line("between 20 and 90", 90);
        else if ((method == 2 || method == 3) && limit < 1) range_line("greater than 1", 1);
        auto diskNode = at(node, "server.engine.min_disk_space_GB");
        if (diskNode.as<float>() < 1) {
            error_text += fmt::format(
                "* server.engine.min_disk_space_GB {} is not valid. Please edit your config to use a value greater "
                "than 1\n  Defaulting to 1\n",
                float_text(diskNode.as<float>()));
            diskNode = 1;
        }
        auto currentNode = at(node, "server.current_local_backend");
        const int current = currentNode.as<int>();
        const YAML::Node backends = node["server"]["local_backends"];
        const auto count = static_cast<int>(backends.IsSequence() ? backends.size() : 0);
        // An empty list leaves index 0 alone: there is nothing better to point at, and a correction
        // on every start would keep the program on the error screen.
        if (current < 0 || (count > 0 && current >= count) || (count == 0 && current != 0)) {
            error_text += fmt::format(
                "* server.current_local_backend {} is not valid. Please edit your config to use available "
                "local_backends:\n    0 = default\n  Defaulting to 0 = default\n",
                current);
            currentNode = 0;
        }

        for (std::size_t i = 0; backends.IsSequence() && i < backends.size(); ++i) {
            YAML::Node b = backends[i];
            std::string dir = b["data_directory"].as<std::string>();
            // An unusable directory turns its backend off instead of ending the load. A missing
            // one is created, and a failure to create it is only logged because quiet is set.
            const bool ok = validate_directory(dir, "server.local_backends.data_directory", true, true);
            b["enable"] = ok;
            b["data_directory"] = dir;
        }
        const YAML::Node http = node["server"]["http_backends"];
        for (std::size_t i = 0; http.IsSequence() && i < http.size(); ++i) {
            YAML::Node h = http[i];
            // A certificate is looked at only when both the backend and its SSL are enabled; a
            // missing flag counts as off.
            if (!h["enable"].as<bool>(false) || !h["ssl"]["enable"].as<bool>(false)) continue;
            std::string ca = h["ssl"]["cacert"].as<std::string>("");
            if (ca.empty()) continue;
            // A certificate file that does not exist is accepted, as required is false. An
            // unresolved variable or a path to something other than a file still ends the load.
            if (!validate_file_in_share(ca, "server.http_backends.ssl.cacert", false)) return;
            h["ssl"]["cacert"] = ca;
        }

        auto languageNode = at(node, "language");
        // Only language 0 is accepted, and the log level below is likewise limited to 2; other
        // numbers are reported and replaced.
        if (languageNode.as<int>() != 0) {
            error_text += fmt::format(
                "* Language {} not supported.\n  Please edit your config to use available language:\n    0 = "
                "English\n  Defaulting to 0 = English\n",
                languageNode.as<int>());
            languageNode = 0;
        }
        auto levelNode = at(node, "loglevel");
        if (levelNode.as<int>() != 2) {
            error_text += fmt::format(
                "* Loglevel {} not supported.\n  Please edit your config to use available loglevel:\n    2 = info\n  "
                "Defaulting to 2 = info\n",
                levelNode.as<int>());
            levelNode = 2;
        }
        // The defaults are replaced only here, once the whole tree has been checked and corrected.
        // Messages about corrected values stay in error_text although the load succeeds.
        config_struct = std::make_shared<ConfigStruct>(node);
    } catch (const std::exception& e) {
        // Added to the text, not assigned, so that messages from earlier corrections are kept. A
        // value that does not convert to its type ends up here.
        error_text += fmt::format("* Unable to read config file: {}\n", escape_text(e.what()));
        logger_->error(error_text);
        config_struct = std::make_shared<ConfigStruct>();
        return;
    }
    // Has to come before the write, which would otherwise be skipped. From here the corrected
    // settings may replace the file.
    hold_user_file_ = false;
    write_instance();
}

void Config::write_instance(bool user_requested) {
    if (!config_struct) {
        if (auto d = spdlog::default_logger()) d->critical("Config::write_instance() config_struct is null");
        return;
    }
    // The settings are written before the fonts, and the fonts are installed even when the write
    // was held back.
    write_record(user_requested);
    install_fonts();
}

// While hold_user_file_ is set, a write the user did not ask for does nothing. A requested one
// first needs a kept copy of the old file; without it the method returns and the file stays as it
// is.
void Config::write_record(bool user_requested) {
    // A second reference to the settings, so the check and the output below use the same struct.
    const auto record = config_struct;
    if (!record) {
        if (auto d = spdlog::default_logger()) d->critical("Config::write_instance() config_struct is null");
        return;
    }
    if (user_requested && hold_user_file_) {
        // The user's own file is written over only when a copy of it is kept.
        if (kept_copy_path.empty() && !keep_user_file()) return;
        // Later saves then go straight through without another copy.
        hold_user_file_ = false;
    }
    if (!hold_user_file_) {
        YAML::Emitter out;
        out << record->to_yaml();
        std::string text = out.c_str();
        // The emitter does not end its text with a line break.
        text += '\n';
        const ReplaceResult ok = replace_file_atomically(config_file_path, text.data(), text.size());
        if (!ok) {
            if (auto l = spdlog::get("Config")) {
                l->error("Failed to write config file {}: {}", escape_text(config_file_path), ok.reason);
            }
        }
    }
}

// On return value holds the resolved absolute path, also when a later check fails; only a problem
// with an environment variable leaves it unchanged. quiet keeps failures to create the directory
// out of error_text, while the other problems are still added.
bool Config::validate_directory(std::string& value, const std::string& name, bool create, bool quiet) {
    auto logger = get_logger("Config", "");
    std::string resolved;
    const std::string problem = resolve_env_vars(value, resolved);
    if (!problem.empty()) {
        error_text += problem;
        logger->error("validate_directory error: {}", problem);
        return false;
    }
    fs::path p(resolved);
    // A value of "data" under the share "/srv/app" becomes "/srv/app/data". When share_path itself
    // is checked, the base is still the default share.
    if (p.is_relative()) p = (fs::path(share_path_) / p).lexically_normal();
    value = p.string();
    std::error_code ec;
    if (!fs::exists(p, ec)) {
        if (!create) {
            const std::string line = fmt::format("* {} {} doesn't exist", name, escape_text(value));
            error_text += line;
            logger->error(line);
            return false;
        }
        bool created = false;
        // The throwing overload is used for its message, which goes into the text for the user.
        try {
            created = fs::create_directories(p);
        } catch (const std::exception& e) {
            const std::string line = fmt::format("* {} {} doesn't exist and could not be created: {}", name,
                                                 escape_text(value), escape_text(e.what()));
            if (!quiet) error_text += line;
            logger->info("Exception when creating directories {}: {}", escape_text(value), line);
            return false;
        }
        // create_directories returns false without throwing when it made no new directory.
        if (!created) {
            const std::string line = fmt::format("* {} {} doesn't exist and could not be created (unknown reason))",
                                                 name, escape_text(value));
            if (!quiet) error_text += line;
            logger->info("Failed to create directories {}: {}", escape_text(value), line);
            return false;
        }
    }
    if (!fs::is_directory(p, ec)) {
        const std::string line = fmt::format("* {} {} is not a directory", name, escape_text(value));
        error_text += line;
        logger->error(line);
        return false;
    }
    return true;
}

// Resolves the path as validate_directory does and also hands it back through value. required
// decides only about a missing file; something that exists but is not a regular file fails either
// way.
bool Config::validate_file_in_share(std::string& value, const std::string& name, bool required) {
    auto logger = get_logger("Config", "");
    std::string resolved;
    const std::string problem = resolve_env_vars(value, resolved);
    if (!problem.empty()) {
        error_text += problem;
        logger->error("validate_file_in_share error: {}", problem);
        return false;
    }
    fs::path p(resolved);
    if (p.is_relative()) p = (fs::path(share_path_) / p).lexically_normal();
    value = p.string();
    std::error_code ec;
    if (fs::exists(p, ec)) {
        if (fs::is_regular_file(p, ec)) return true;
        const std::string line = fmt::format("* {} {} is not a file", name, escape_text(value));
        error_text += line;
        logger->error(line);
        return false;
    }
    if (!required) return true;
    const std::string line = fmt::format("* {} {} doesn't exist", name, escape_text(value));
    error_text += line;
    logger->error(line);
    return false;
}

// The first two embedded fonts are the text fonts and go to the paths set in the configuration;
// the others go into the share directory under their own names. Before any load the share path can
// be empty, and the default one is used.
void install_fonts() {
    const auto record = Config::config_struct;
    const fs::path share = Config::share_path().empty() ? fs::path(default_share_path())
                                                        : fs::path(Config::share_path());
    const auto& fonts = resources::embedded_fonts();
    for (std::size_t i = 0; i < fonts.size(); ++i) {
        const auto& font = fonts[i];
        fs::path target = share / std::string(font.file_name);
        const bool textFont = i < 2;
        // Joining with an absolute path gives that path alone, so the resolved font paths from
        // load() are used as they are and relative ones land in the share. Without a record the
        // embedded file name is kept.
        if (textFont && record) target = share / (i == 0 ? record->imgui.font : record->imgui.font_bold);
        std::error_code ec;
        if (textFont) {
            // A text font the user configured is never overwritten.
            if (fs::exists(target, ec)) continue;
        } else if (same_content(target, font.bytes)) {
            continue;
        }
        // Reached for a text font that is missing, or for another font that is missing or whose
        // bytes differ from the embedded ones.
        replace_file_atomically(target.string(), font.bytes.data(), font.bytes.size());
    }
}

// True only when the file can be opened for reading, so one that exists but may not be read gives
// false.
bool file_exists(const std::string& path) { return static_cast<bool>(FileHandle::open(path, "rb")); }

}  // namespace zelvane

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "config/http_backend_config.hpp"
#include "config/local_backend_config.hpp"

namespace zelvane {

struct Strings;

// How server.engine.memory_limit bounds the tiling stages: a percentage for the first two methods,
// gigabytes for the last two.
enum class MemoryLimitMethod : std::int32_t {
    percent_used = 0,
    percent_free = 1,
    gb_used = 2,
    gb_free = 3,
};

// Orientation of the viewer's spectrogram: bit 0 horizontal, bit 1 time descending, bit 2
// frequency descending.
enum class TimeDirection : std::int32_t {
    vertical_time_asc_freq_asc = 0,
    horizontal_time_asc_freq_asc = 1,
    vertical_time_desc_freq_asc = 2,
    horizontal_time_desc_freq_asc = 3,
    vertical_time_asc_freq_desc = 4,
    horizontal_time_asc_freq_desc = 5,
    vertical_time_desc_freq_desc = 6,
    horizontal_time_desc_freq_desc = 7,
};

// Texts of the eight time directions, by value.
const char* time_direction_text(TimeDirection direction);

struct WindowSize {
    std::int32_t width = 1200;
    std::int32_t height = 800;
};

// The typed configuration record. The nested groups mirror the key paths of the configuration file
// (cfg.server.engine.memory_limit is the key server.engine.memory_limit).
struct ConfigStruct {
    struct ImguiSettings {
        bool enable_viewports = false;
        bool enable_dark_mode = true;
        std::string font = "Cousine-Regular.ttf";
        std::string font_bold = "Cousine-Bold.ttf";
        float font_size = 13.0f;
    };
    struct AudibleRange {
        float min = 20.0f;
        float max = 10000.0f;
    };
    struct Portal {
        std::int32_t colormap = 21;
        WindowSize default_size{480, 400};
        TimeDirection time_direction = TimeDirection::vertical_time_asc_freq_asc;
        AudibleRange audible_range;
    };
    struct DisplayGroup {
        WindowSize display_size;
    };
    struct Client {
        DisplayGroup imgui;
        Portal portal;
    };
    struct Engine {
        MemoryLimitMethod memory_limit_method = MemoryLimitMethod::percent_used;
        float memory_limit = 80.0f;
        bool iq_default = false;
        float min_disk_space_GB = 5.0f;
    };
    struct ZelvanePublic {
        std::string local = "prevent";  // "require", "allow" or "prevent"
    };
    struct Server {
        DisplayGroup imgui;
        Engine engine;
        ZelvanePublic zelvane_public;
        std::int32_t current_local_backend = 0;
        std::vector<LocalBackendConfig> local_backends;
        std::vector<HttpBackendConfig> http_backends;
    };

    std::int32_t language = 0;
    std::int32_t loglevel = 2;
    ImguiSettings imgui;
    std::string share_path;
    Client client;
    std::string run_uuid;  // identity of this run; never read from or written to the file
    Server server;
    std::shared_ptr<Strings> strings;

    // The defaults. Creates the default share directory when nothing exists there (throws when it
    // cannot be created, or when no share directory can be determined).
    ConfigStruct();
    // From a configuration node that passed the schema check and the load's corrections. Throws the
    // YAML library's conversion error on a value of the wrong kind.
    explicit ConfigStruct(const YAML::Node& node);

    YAML::Node to_yaml() const;

    // share_path/shareable_tags/<tag_name>.png
    std::string shareable_tag_path(const std::string& tag_name) const;
    // The same path, after creating its parent directory when nothing exists there.
    std::string ensure_shareable_tag_path(const std::string& tag_name) const;

    static std::shared_ptr<Strings> make_strings();
};

// ZELVANE_SHARE when set, else $HOME/.local/share/zelvane when HOME is set, else the empty path.
std::string default_share_path();

// A colour as blue, green, red, alpha (each 0..255).
struct Bgra {
    double b = 0.0;
    double g = 0.0;
    double r = 0.0;
    double a = 255.0;
    bool operator==(const Bgra&) const = default;
};

// "#RRGGBBAA", each component truncated to an integer.
std::string color_to_hex(const Bgra& color);
// "#RRGGBB" or "#RRGGBBAA" to a colour (alpha 255 when absent); any other text gives 0, 0, 0, 255.
Bgra hex_to_color(const std::string& text);
// The text read as one hexadecimal integer; 0 when nothing can be read.
int hex_to_int(const std::string& text);

}  // namespace zelvane

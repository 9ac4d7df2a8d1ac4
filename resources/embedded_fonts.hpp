#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace zelvane::resources {

// One font file embedded in the program at build time.
struct EmbeddedFont {
    std::string_view file_name;  // e.g. "fa-solid-900.ttf"
    std::span<const unsigned char> bytes;
};

// The five embedded fonts: Cousine Regular and Bold, then the three Font Awesome files.
const std::vector<EmbeddedFont>& embedded_fonts();

}  // namespace zelvane::resources

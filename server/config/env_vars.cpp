#include "config/env_vars.hpp"

#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "data/utilities.hpp"

namespace zelvane {

namespace {
// Bound on replacements: values that refer to themselves (directly or through others) would
// otherwise expand without end.
constexpr int max_replacements = 64;
// And on the length of the result, so a value that doubles itself cannot exhaust memory first.
constexpr std::size_t max_output_length = 64 * 1024;
}  // namespace

std::string resolve_env_vars(const std::string& input, std::string& output) {
    static const std::regex reference(R"(\$\{([^}]+)\})", std::regex::ECMAScript);
    output = input;
    for (int replacements = 0;; ++replacements) {
        std::smatch match;
        if (!std::regex_search(output, match, reference)) return {};
        const std::string name = match[1].str();
        const char* value = std::getenv(name.c_str());
        if (value == nullptr || replacements >= max_replacements ||
            output.size() - static_cast<std::size_t>(match.length(0)) + std::char_traits<char>::length(value) >
                max_output_length) {
            return fmt::format("\n* Unable to resolve {}. {} not found in environment variables.", escape_text(input),
                               escape_text(name));
        }
        output.replace(static_cast<std::size_t>(match.position(0)), static_cast<std::size_t>(match.length(0)), value);
    }
}

}  // namespace zelvane

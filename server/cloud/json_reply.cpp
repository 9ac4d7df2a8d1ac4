/*
 * Keeps outside text within bounds before it is parsed or logged. parse_reply runs the depth scan
 * over the raw text and hands it to the parser only when it passes; log_excerpt cuts before it
 * escapes.
 */
#include "cloud/json_reply.hpp"

#include <fmt/format.h>

#include "data/utilities.hpp"

namespace zelvane::cloud {

// For {"a":[1]} the result is 2. The scan does not check that brackets match, which is left to the
// parser.
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    if (deepest > stop_after) return deepest;
                }
                break;
            case ']':
            case '}':
                // A stray closing bracket must not wrap the unsigned depth round to a huge value.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return deepest;
}

nlohmann::json parse_reply(std::string_view text, std::string* why, std::size_t max_depth) {
    if (json_nesting_depth(text, max_depth) > max_depth) {
        if (why != nullptr) *why = fmt::format("nested deeper than {} levels", max_depth);
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    auto reply = nlohmann::json::parse(text, nullptr, false);
    if (reply.is_discarded() && why != nullptr) *why = "not JSON";
    return reply;
}

std::string log_excerpt(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return escape_text(text);
    // The limit counts bytes before escaping: 300 bytes with a limit of 256 end in "... (44 more
    // bytes)".
    return fmt::format("{}... ({} more bytes)", escape_text(text.substr(0, limit)), text.size() - limit);
}

}  // namespace zelvane::cloud

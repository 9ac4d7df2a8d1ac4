#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvane::cloud {

// No reply of the program's services nests deeper than a few levels; a reply that does is refused
// before it is parsed, so that no later step (a dump for a log line, a recursive walk) ever works
// on a hostile depth.
inline constexpr std::size_t max_reply_depth = 64;

// The deepest nesting of arrays and objects in a JSON text, counted outside strings; stops
// counting once it passes `stop_after`. Linear, allocates nothing.
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after);

// Parses a reply of a cloud service. Text that is not JSON, or nests deeper than `max_depth`,
// gives a discarded value and, when `why` is given, the reason ("not JSON", "nested deeper than
// 64 levels").
nlohmann::json parse_reply(std::string_view text, std::string* why = nullptr, std::size_t max_depth = max_reply_depth);

// Outside text for a log line: at most `limit` bytes of it, escaped, and when it was cut the
// number of bytes left out.
inline constexpr std::size_t log_excerpt_bytes = 256;
std::string log_excerpt(std::string_view text, std::size_t limit = log_excerpt_bytes);

}  // namespace zelvane::cloud

#pragma once

#include <string_view>

namespace zelvane::texts {

// The program's own markdown texts (their links are live).
extern const std::string_view agreement;  // end-user licence agreement (EULA screen, About)
extern const std::string_view help;       // "How to use": sections by heading depth
extern const std::string_view contact;    // About: addresses of the maker
extern const std::string_view credits;    // About: open-source components and their licences

inline constexpr std::string_view version = "2.2.0";
inline constexpr std::string_view release_date = "2026-01-12";

}  // namespace zelvane::texts

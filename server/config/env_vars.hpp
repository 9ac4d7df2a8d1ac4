#pragma once

#include <string>

namespace zelvane {

// Writes `input` with every "${NAME}" replaced by the value of the environment variable NAME into
// `output`. Returns the empty text on success, else
// "\n* Unable to resolve {input}. {NAME} not found in environment variables." (output then keeps
// the replacements made so far). Values that hold references are expanded too; the number of
// replacements is bounded, so a self-referencing variable is reported like an unset one.
std::string resolve_env_vars(const std::string& input, std::string& output);

}  // namespace zelvane

/*
 * Gives the stages of a sign-in fixed 32-bit values.
 */
#pragma once

#include <cstdint>

namespace zelvane {

enum class LoginState : std::int32_t {
    LOGGED_OUT = 0,
    LOGGING_IN = 1,
    LOGIN_FAILED = 2,
    LOGGED_IN = 3,
};

}  // namespace zelvane

/*
 * Turns an error kind into the fixed text that Outcome::message falls back on when a failed call
 * has neither message nor code.
 */
#include "cloud/outcome.hpp"

namespace zelvane::cloud {

const char* error_kind_name(ErrorKind kind) {
    // The mixed-case enumerators are aliases with equal values, so these cases cover them, and
    // adding them would be a duplicate-case error.
    switch (kind) {
        case ErrorKind::NONE: return "none";
        case ErrorKind::INVALID_ARGUMENT: return "invalid argument";
        case ErrorKind::NETWORK: return "network error";
        case ErrorKind::TIMEOUT: return "timed out";
        case ErrorKind::CREDENTIALS: return "no credentials";
        case ErrorKind::NOT_FOUND: return "not found";
        case ErrorKind::ACCESS_DENIED: return "access denied";
        case ErrorKind::CONDITIONAL_CHECK_FAILED: return "conditional check failed";
        case ErrorKind::THROTTLING: return "throttled";
        case ErrorKind::SERVICE: return "service error";
        case ErrorKind::INVALID_RESPONSE: return "invalid response";
        case ErrorKind::TOO_LARGE: return "response too large";
    }
    return "unknown";
}

}  // namespace zelvane::cloud

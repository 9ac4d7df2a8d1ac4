#include "cloud/outcome.hpp"

namespace zelvane::cloud {

const char* error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::None: return "none";
        case ErrorKind::InvalidArgument: return "invalid argument";
        case ErrorKind::Network: return "network error";
        case ErrorKind::Timeout: return "timed out";
        case ErrorKind::Credentials: return "no credentials";
        case ErrorKind::NotFound: return "not found";
        case ErrorKind::AccessDenied: return "access denied";
        case ErrorKind::ConditionalCheckFailed: return "conditional check failed";
        case ErrorKind::Throttling: return "throttled";
        case ErrorKind::Service: return "service error";
        case ErrorKind::InvalidResponse: return "invalid response";
        case ErrorKind::TooLarge: return "response too large";
    }
    return "unknown";
}

}  // namespace zelvane::cloud

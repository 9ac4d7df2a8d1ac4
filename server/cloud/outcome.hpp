#pragma once

#include <string>
#include <utility>

namespace zelvane::cloud {

// What went wrong with a cloud call. Callers branch on the kind; the message is the service's
// own text (or the transport's) for the log.
enum class ErrorKind {
    NONE,
    INVALID_ARGUMENT,          // the request could not be formed (bad name, bad key)
    NETWORK,                   // no connection, connection lost, name not resolved
    TIMEOUT,                   // connect time-out or the transfer stalled
    CREDENTIALS,               // no usable credentials could be obtained
    NOT_FOUND,                 // no such key, bucket, table, resource
    ACCESS_DENIED,             // signature or permission refused
    CONDITIONAL_CHECK_FAILED,  // the condition of a conditional write did not hold
    THROTTLING,                // the service asked us to slow down (after the retries)
    SERVICE,                   // any other error reply of the service
    INVALID_RESPONSE,          // the reply could not be understood
    TOO_LARGE,                 // the reply exceeded the configured size limit
    // The earlier names, until every caller uses the ones above.
    None = NONE,
    InvalidArgument = INVALID_ARGUMENT,
    Network = NETWORK,
    Timeout = TIMEOUT,
    Credentials = CREDENTIALS,
    NotFound = NOT_FOUND,
    AccessDenied = ACCESS_DENIED,
    ConditionalCheckFailed = CONDITIONAL_CHECK_FAILED,
    Throttling = THROTTLING,
    Service = SERVICE,
    InvalidResponse = INVALID_RESPONSE,
    TooLarge = TOO_LARGE,
};

const char* error_kind_name(ErrorKind kind);

struct CloudError {
    ErrorKind kind = ErrorKind::NONE;
    long http_status = 0;  // 0 when no reply was received
    std::string code;      // the service's error code, e.g. "NoSuchKey"
    std::string message;   // the service's message or the transport's description
};

// The result of a cloud call: a value or an error. Nothing here throws; value() of a failed
// outcome is a default-constructed value.
template <typename T>
class Outcome {
public:
    Outcome(T value) : value_(std::move(value)) {}
    Outcome(CloudError error) : error_(std::move(error)) {
        if (error_.kind == ErrorKind::NONE) error_.kind = ErrorKind::SERVICE;
    }

    bool ok() const noexcept { return error_.kind == ErrorKind::NONE; }
    explicit operator bool() const noexcept { return ok(); }
    const T& value() const& noexcept { return value_; }
    T& value() & noexcept { return value_; }
    T&& value() && noexcept { return std::move(value_); }
    const CloudError& error() const noexcept { return error_; }
    ErrorKind kind() const noexcept { return error_.kind; }
    // The error text to put in a log line: the service's message, else its code, else the kind.
    std::string message() const {
        if (!error_.message.empty()) return error_.message;
        if (!error_.code.empty()) return error_.code;
        return ok() ? std::string() : std::string(error_kind_name(error_.kind));
    }

private:
    T value_{};
    CloudError error_{};
};

// For calls with no value of their own.
struct Empty {};

}  // namespace zelvane::cloud

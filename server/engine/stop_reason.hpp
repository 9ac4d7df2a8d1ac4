#pragma once

#include <cstdint>
#include <string>

namespace zelvane {

// Why a job is to stop; CONTINUE while it may go on. Held by the Engine, read and raised by the
// download stage too.
enum class StopReason : std::int32_t {
    CONTINUE = 0,
    LOW_DISK_SPACE = 1,
    USER_REQUEST = 2,
    ENGINE_DESTRUCT = 3,
    PREVENT_SWITCH = 4,
    THROTTLE_SWITCH = 5,
};

// The enumerator's name; "UNKNOWN" for any other value.
std::string stop_reason_name(StopReason reason);

}  // namespace zelvane

#pragma once

#include <cstdint>

namespace zelvane {

// The kinds of archive query the browser's worker serves; the smaller value is served first.
enum class CentralQuery : std::int32_t {
    IDLE = 0,           // no query: the value of the active query between queries
    ODA_LOCAL_FBS = 4,  // read the local archive list
    ODA_S3_FBS = 5,     // bring the local list up to date from the download bucket, then read it
};

}  // namespace zelvane

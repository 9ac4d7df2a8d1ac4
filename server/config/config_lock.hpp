#pragma once

#include <shared_mutex>

namespace zelvane {

// The configuration record has one writer, the window's thread (the configuration dialog), while
// the job thread, the disk-space monitor and the archive browser's worker read some of its fields
// (the engine settings and the local-backend list) during a job. The writer changes those fields
// only under this lock held exclusively, and those threads read them under it held shared. The
// window's own reads need no lock: nobody else writes.
inline std::shared_mutex& config_record_mutex() {
    static std::shared_mutex mutex;
    return mutex;
}

}  // namespace zelvane

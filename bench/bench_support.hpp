#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <thread>

namespace zelvane::bench {

// CPU time of the whole process so far (every thread, user and system), in seconds: beside a wall
// time it tells how many cores a path kept busy.
inline double cpu_seconds() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Peak resident set of the process so far, in MB.
inline double peak_rss_mb() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

inline double machine_cores() { return static_cast<double>(std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace zelvane::bench

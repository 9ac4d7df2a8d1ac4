#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace zelvane {

// Flushes to the disk for the files a checkpoint relies on. A kill loses nothing that reached the
// kernel, but a power cut loses whatever the kernel had not yet written, in any order: a
// checkpoint renamed into place can then name bytes that never reached the disk. So the data and
// index files a checkpoint names are flushed before it is written, and a directory is flushed
// after a rename (or a new file) in it, since the entry is not durable before that.
//
// Each returns false with errno set when the flush fails; nothing is retried.
bool sync_descriptor(int fd, const std::string& path);
// The stream's buffer to the kernel, then to the disk.
bool sync_stream(std::FILE* stream, const std::string& path);
// The directory's entries (new files, renames, removals).
bool sync_directory(const std::string& directory);

// Every flush of the process goes through this seam: given the descriptor and the path (the
// directory's for a directory), it returns what fsync returns. Tests record the order of the
// flushes through it; a benchmark measures the job without them. Empty restores fsync. Set it
// while no job runs.
using SyncSeam = std::function<int(int fd, const std::string& path)>;
void set_sync_seam(SyncSeam seam);

}  // namespace zelvane

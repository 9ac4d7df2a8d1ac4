#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zelvane {

// ---- Checks on names that come from outside ---------------------------------------------------
// A plain name is one path component: not empty, not "." or "..", not absolute, and without "/",
// "\\" or NUL. A collection basename is exactly 32 lower-case hexadecimal digits.

// Empty when the name is plain, else the reason it is refused (e.g. "is empty", "contains '/'").
std::string plain_name_problem(const std::string& name);
bool is_plain_name(const std::string& name);
// Throws std::invalid_argument "Invalid {what} \"{name}\": {reason}" (the name shown with
// non-printable bytes escaped) unless the name is plain.
void check_plain_name(const std::string& name, const std::string& what);

bool is_collection_basename(const std::string& basename);
// Throws std::invalid_argument "Invalid collection basename \"{}\": must be 32 lower-case
// hexadecimal digits" unless the basename is one.
void check_collection_basename(const std::string& basename);

// directory / name after check_plain_name(name, what); names are otherwise kept as they are.
std::string join_plain_name(const std::string& directory, const std::string& name, const std::string& what);

// ---- Collection files -------------------------------------------------------------------------
// Every builder checks its basename (collection basename), sub-directory and tag id (plain names)
// and throws std::invalid_argument for a refused one. The directory itself is taken as given.

std::string zdc_path(const std::string& directory, const std::string& basename);
std::string uuid_path(const std::string& directory, const std::string& basename);
std::string chk_path(const std::string& directory, const std::string& basename);
// directory[/fragmented]/{basename}-{fragment}.zds
std::string zds_path(const std::string& directory, const std::string& basename, const std::uint64_t& fragment,
                     const bool& fragmented);
std::string zdm_path(const std::string& directory, const std::string& basename, const bool& fragmented);
std::string iqm_path(const std::string& directory, const std::string& basename, const bool& fragmented);
std::string iqs_path(const std::string& directory, const std::string& basename, const std::uint64_t& fragment,
                     const bool& fragmented);
// directory/subdirectory/{tag_id}.zdt
std::string zdt_path(const std::string& directory, const std::string& subdirectory, const std::string& tag_id);

// The same, creating the missing parent directories of the result (never the file). A failing
// status query or directory creation throws std::filesystem::filesystem_error.
std::string zdc_path_create_dirs(const std::string& directory, const std::string& basename);
std::string chk_path_create_dirs(const std::string& directory, const std::string& basename);
std::string zds_path_create_dirs(const std::string& directory, const std::string& basename,
                                 const std::uint64_t& fragment, const bool& fragmented);
std::string zdm_path_create_dirs(const std::string& directory, const std::string& basename, const bool& fragmented);
std::string iqm_path_create_dirs(const std::string& directory, const std::string& basename, const bool& fragmented);
std::string iqs_path_create_dirs(const std::string& directory, const std::string& basename,
                                 const std::uint64_t& fragment, const bool& fragmented);
std::string zdt_path_create_dirs(const std::string& directory, const std::string& subdirectory,
                                 const std::string& tag_id);

// ---- Large-file helpers -----------------------------------------------------------------------

// 64-bit fseeko: 0 on success. origin is SEEK_SET, SEEK_CUR or SEEK_END.
int seek_file(std::FILE* stream, std::int64_t offset, int origin);
// 64-bit ftello: the position, -1 on failure.
std::int64_t tell_file(std::FILE* stream);

// The whole content of a file. Throws std::runtime_error "Unable to open {}" or
// "Failed to read {}".
std::vector<std::uint8_t> read_file_bytes(const std::string& path);

}  // namespace zelvane

/*
 * Builds the paths of a collection's files from a directory and checked names, and reads whole
 * files. Each path builder validates its names first and joins them afterwards, so a refused name
 * throws before a path exists. The variants that create directories wrap the plain builders and
 * touch the disk only once the path is built. No state is shared between calls.
 */
#include "data/file_naming.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "data/file_handle.hpp"
#include "data/utilities.hpp"

namespace fs = std::filesystem;

namespace zelvane {

namespace {

// directory + one component, by the platform's path rules.
std::string join(const std::string& directory, const std::string& name) {
    // The path operator drops the directory when name is absolute ("/data" / "/etc" gives "/etc"),
    // so names must be checked before they get here.
    return (fs::path(directory) / name).string();
}

std::string join(const std::string& directory, const char* sub, const std::string& name) {
    return (fs::path(directory) / sub / name).string();
}

// Hands the path back unchanged so that a builder call can be wrapped in it.
std::string create_parent(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    // A bare file name has no parent, and the current directory needs no creating.
    if (!parent.empty()) {
        std::error_code ec;
        const fs::file_status st = fs::status(parent, ec);
        // A missing parent also sets ec, so that one error is let through to the creation below;
        // others, such as a permission failure, are thrown.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            throw fs::filesystem_error("Unable to query directory", parent, ec);
        }
        if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) {
            // Creates all missing levels at once, for example both the directory and its
            // "fragmented" child. A directory that appears between the query and this call is not
            // an error.
            fs::create_directories(parent);
        }
    }
    return path;
}

// The fragment number is not zero-padded, so in a listing sorted by text fragment 10 comes before
// fragment 2.
std::string fragment_name(const std::string& basename, std::uint64_t fragment, const char* ext) {
    return fmt::format("{}-{}.{}", basename, fragment, ext);
}

std::string in_dir(const std::string& directory, bool fragmented, const std::string& name) {
    return fragmented ? join(directory, "fragmented", name) : join(directory, name);
}

}  // namespace

// ---- Checks ----------------------------------------------------------------------------------

std::string plain_name_problem(const std::string& name) {
    // The empty test must come first, since front() below is undefined on an empty string.
    if (name.empty()) return "is empty";
    if (name == "." || name == "..") return "is a relative directory reference";
    // A C string ends at the first NUL, so such a name would open a different, shorter file name
    // than the one checked.
    if (name.find('\0') != std::string::npos) return "contains a NUL byte";
    // Tested before the general '/' search only to give the more exact reason. "../x" passes the
    // ".." test above but is caught by that search, while "a..b" is plain.
    if (name.front() == '/') return "is an absolute path";
    if (name.find('/') != std::string::npos) return "contains '/'";
    if (name.find('\\') != std::string::npos) return "contains '\\'";
    return {};
}

bool is_plain_name(const std::string& name) { return plain_name_problem(name).empty(); }

void check_plain_name(const std::string& name, const std::string& what) {
    const std::string problem = plain_name_problem(name);
    if (!problem.empty()) {
        throw std::invalid_argument(fmt::format("Invalid {} \"{}\": {}", what, escape_text(name), problem));
    }
}

// The digits allowed here include no dot or separator, so a basename that passes is also a plain
// name and the builders need no second check. Upper case is refused, which keeps a single spelling
// for each basename.
bool is_collection_basename(const std::string& basename) {
    if (basename.size() != 32) return false;
    for (const char c : basename) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void check_collection_basename(const std::string& basename) {
    if (!is_collection_basename(basename)) {
        throw std::invalid_argument(
            fmt::format("Invalid collection basename \"{}\": must be 32 lower-case hexadecimal digits",
                        escape_text(basename)));
    }
}

std::string join_plain_name(const std::string& directory, const std::string& name, const std::string& what) {
    check_plain_name(name, what);
    return join(directory, name);
}

// ---- Builders --------------------------------------------------------------------------------

std::string zdc_path(const std::string& directory, const std::string& basename) {
    check_collection_basename(basename);
    return join(directory, basename + ".zdc");
}

std::string uuid_path(const std::string& directory, const std::string& basename) {
    check_collection_basename(basename);
    return join(directory, basename + ".uuid");
}

std::string chk_path(const std::string& directory, const std::string& basename) {
    check_collection_basename(basename);
    return join(directory, basename + ".chk");
}

// With fragment 3 the file name is "{basename}-3.zds", placed in directory/fragmented when
// fragmented is true and directly in directory otherwise.
std::string zds_path(const std::string& directory, const std::string& basename, const std::uint64_t& fragment,
                     const bool& fragmented) {
    check_collection_basename(basename);
    return in_dir(directory, fragmented, fragment_name(basename, fragment, "zds"));
}

// Has no fragment number in its name; the flag only selects the directory.
std::string zdm_path(const std::string& directory, const std::string& basename, const bool& fragmented) {
    check_collection_basename(basename);
    return in_dir(directory, fragmented, basename + ".zdm");
}

std::string iqm_path(const std::string& directory, const std::string& basename, const bool& fragmented) {
    check_collection_basename(basename);
    return in_dir(directory, fragmented, basename + ".iqm");
}

std::string iqs_path(const std::string& directory, const std::string& basename, const std::uint64_t& fragment,
                     const bool& fragmented) {
    check_collection_basename(basename);
    return in_dir(directory, fragmented, fragment_name(basename, fragment, "iqs"));
}

// Both names are checked separately, each with its own label in the error, because either one
// could otherwise lead out of directory.
std::string zdt_path(const std::string& directory, const std::string& subdirectory, const std::string& tag_id) {
    check_plain_name(subdirectory, "tag sub-directory");
    check_plain_name(tag_id, "tag id");
    return (fs::path(directory) / subdirectory / (tag_id + ".zdt")).string();
}

// The inner builder runs first, so a refused basename throws before a directory is created. The
// other variants below keep the same order.
std::string zdc_path_create_dirs(const std::string& directory, const std::string& basename) {
    return create_parent(zdc_path(directory, basename));
}

std::string chk_path_create_dirs(const std::string& directory, const std::string& basename) {
    return create_parent(chk_path(directory, basename));
}

std::string zds_path_create_dirs(const std::string& directory, const std::string& basename,
                                 const std::uint64_t& fragment, const bool& fragmented) {
    return create_parent(zds_path(directory, basename, fragment, fragmented));
}

std::string zdm_path_create_dirs(const std::string& directory, const std::string& basename, const bool& fragmented) {
    return create_parent(zdm_path(directory, basename, fragmented));
}

std::string iqm_path_create_dirs(const std::string& directory, const std::string& basename, const bool& fragmented) {
    return create_parent(iqm_path(directory, basename, fragmented));
}

std::string iqs_path_create_dirs(const std::string& directory, const std::string& basename,
                                 const std::uint64_t& fragment, const bool& fragmented) {
    return create_parent(iqs_path(directory, basename, fragment, fragmented));
}

std::string zdt_path_create_dirs(const std::string& directory, const std::string& subdirectory,
                                 const std::string& tag_id) {
    return create_parent(zdt_path(directory, subdirectory, tag_id));
}

// ---- Large-file helpers ----------------------------------------------------------------------

int seek_file(std::FILE* stream, std::int64_t offset, int origin) {
    return fseeko(stream, static_cast<off_t>(offset), origin);
}

std::int64_t tell_file(std::FILE* stream) { return static_cast<std::int64_t>(ftello(stream)); }

// Measures the file by seeking to its end, then reads exactly that many bytes. The handle closes
// the stream on the throwing paths too.
std::vector<std::uint8_t> read_file_bytes(const std::string& path) {
    FileHandle file = FileHandle::open(path, "rb");
    if (!file) throw std::runtime_error(fmt::format("Unable to open {}", path));
    if (seek_file(file.get(), 0, SEEK_END) != 0) throw std::runtime_error(fmt::format("Failed to read {}", path));
    const std::int64_t size = tell_file(file.get());
    // A negative size must be caught before the cast below, where -1 would become a huge
    // allocation.
    if (size < 0 || seek_file(file.get(), 0, SEEK_SET) != 0) {
        throw std::runtime_error(fmt::format("Failed to read {}", path));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size), 0);
    // An empty file skips the read, since data() of an empty vector may be null, and gives an
    // empty result.
    const std::size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file.get());
    // A file that shrank after it was measured fails here too; bytes appended since then are not
    // read.
    if (got < bytes.size()) throw std::runtime_error(fmt::format("Failed to read {}", path));
    return bytes;
}

}  // namespace zelvane

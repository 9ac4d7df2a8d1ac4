#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/oda_file.hpp"

namespace zelvane {

// A refused archive list. The list comes from outside, so each refusal says which element and
// which check; kind lets the caller pick its own log line for an unverifiable buffer.
class ArchiveListError : public std::runtime_error {
public:
    enum class Kind { NOT_VERIFIED, TOO_LARGE, NAN_VALUE, BAD_NAME, SHARED_ELEMENT, TEXT_BUDGET };
    ArchiveListError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The FlatBuffers verifier over the whole buffer as an ODAFileListTable: depth 64, alignment
// checked, no identifier. The table limit follows the buffer's size (every table takes at least
// 4 bytes of it), so a realistic list of a million files is not refused by a fixed count.
bool verify_archive_list(const std::uint8_t* data, std::size_t size);

// Verifies and reads a list buffer into an ordered set of new records (index = vector
// position). Throws ArchiveListError when the buffer fails verification, when center_frequency
// or start_utc (compared by the set order) is NaN, when a non-empty download link does not end
// in a plain file name, or when the buffer would expand out of proportion to its size (list
// entries sharing one table, text shared far beyond the buffer's own size).
std::shared_ptr<ODAFileSet> read_archive_list(const std::uint8_t* data, std::size_t size);

// Reads the list file whole and parses it. Throws std::runtime_error "Failed to open {}" or
// "Failed to read {}" for the file, ArchiveListError for its content.
std::shared_ptr<ODAFileSet> load_archive_list_file(const std::string& path);

// The list buffer for records, in the given order (used by tests, tools and the benchmark).
// Texts that repeat across files (object, telescope, ...) are stored once.
std::vector<std::uint8_t> build_archive_list(const std::vector<OpenDataArchiveFile>& files);

// Writes a list buffer through "{path}.tmp" and a rename; false (with the reason) on failure,
// the previous file untouched.
bool write_archive_list_file(const std::string& path, const std::vector<std::uint8_t>& bytes,
                             std::string* reason = nullptr);

}  // namespace zelvane

/*
 * Compares the merged index files on disk with the hashes recorded for them and reports the result
 * instead of throwing on a mismatch. The checkpoint found decides how many leading bytes of the
 * ".zdm" are hashed and which hash they must give; the ".iqm" is hashed whole. The same checkpoint
 * supplies stage ONE's hashes, from which it is worked out whether the merge could be repeated.
 */
#include "level_n/merged_index_check.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/zdc_metadata.hpp"
#include "data/zel_metadatum.hpp"

namespace fs = std::filesystem;

namespace zelvane {

namespace {

// The length of the leading level-0 records of an index: stage THREE appends its zoom levels
// after them.
std::uint64_t level0_length(const std::string& index) {
    const std::vector<std::uint8_t> bytes = read_file_bytes(index);
    std::uint64_t at = 0;
    // A partial record at the end is not counted: with 88-byte records, a file of 200 bytes
    // holding only level-0 records gives 176.
    while (at + metadatum_record_size <= bytes.size()) {
        const auto r = ZelMetadatumRecord::from_bytes(bytes.data() + at);
        // Stops at the first record of a higher zoom level, so it relies on the level-0 records
        // standing together at the head.
        if (r.tz != 0 || r.fz != 0) break;
        at += metadatum_record_size;
    }
    return at;
}

// The hash of the file's first `length` bytes; empty when the file is shorter or unreadable.
std::string prefix_hash(const std::string& path, std::uint64_t length) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // The empty string equals no BLAKE3 hex text, so a file that is too short shows up as a
    // mismatch in the caller.
    if (ec || size < length) return {};
    return length == 0 ? blake3_hex(nullptr, 0) : blake3_file_hex(path, nullptr, length);
}

}  // namespace

MergedIndexCheck check_merged_index(const std::string& directory, const std::shared_ptr<ZDCMetadata>& record,
                                    const std::shared_ptr<spdlog::logger>& logger) {
    MergedIndexCheck out;
    const std::string& base = record->basename;
    const LevelNCheckpointRead read = load_level_n_checkpoint(directory, record, logger);
    const std::string index = zdm_path(directory, base, false);
    std::error_code ec;
    if (!fs::is_regular_file(index, ec)) {
        out.intact = false;
        out.damage = fmt::format("{} is missing", index);
    } else {
        // Without a level-N checkpoint, whatever else was found, the level-0 rule applies.
        const bool levelN = read.found == LevelNCheckpointRead::Found::LEVEL_N;
        const std::uint64_t length = levelN ? read.state.zdmPos : level0_length(index);
        const std::string& expected = levelN ? read.state.zdmHash : record->zdmHash;
        const std::string found = prefix_hash(index, length);
        // An index cut at a record boundary is caught too: if 10 records were merged and 5 are
        // left, the length comes out as 440 bytes, and their hash is not the one recorded for 880.
        if (found != expected) {
            out.intact = false;
            out.damage = fmt::format("the first {} bytes of {} hash to {}, not to {} as recorded", length, index,
                                     found.empty() ? "(fewer bytes)" : found, expected);
        }
    }
    // Skipped when the ".zdm" already failed, so damage keeps the first difference found.
    if (out.intact && record->enableIQ) {
        const std::string iq = iqm_path(directory, base, false);
        const std::string found = fs::is_regular_file(iq, ec) ? blake3_file_hex(iq) : std::string();
        if (found != record->iqmHash) {
            out.intact = false;
            out.damage = fmt::format("{} hashes to {}, not to {} as recorded", iq, found.empty() ? "(nothing)" : found,
                                     record->iqmHash);
        }
    }
    // Filled in even when the merge cannot be repeated; canMergeAgain tells whether it may be
    // used.
    out.mergeAgain = {false, read.fragmentedZdmHash, read.fragmentedIqmHash};
    // The fragmented files are only looked for here, not hashed. The IQ conditions count only when
    // the record has IQ enabled.
    out.canMergeAgain = !read.fragmentedZdmHash.empty() && fs::is_regular_file(zdm_path(directory, base, true), ec) &&
                        (!record->enableIQ ||
                         (!read.fragmentedIqmHash.empty() && fs::is_regular_file(iqm_path(directory, base, true), ec)));
    return out;
}

}  // namespace zelvane

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "data/iq_metadatum.hpp"
#include "data/zel_metadatum.hpp"

namespace zelvane {

// Index files are bare sequences of 88-byte records (".zdm": ZelMetadatumRecord, ".iqm":
// IQMetadatumRecord); a trailing partial record is ignored.
//
// expectedHash: 64 lower-case hex digits of the BLAKE3 digest of the whole file, or empty for no
// check. The check hashes the file while it is read (one pass). byteLimit: records are read while
// the position where a record starts is below it; <= 0 means no limit (the hash, when expected,
// still covers the whole file).

// File forms throw std::runtime_error: "Hash mismatch for {} during loadZDM. {} vs {}",
// "Unable to open {}", "Failed to read {}", "Duplicate metadatum in {}: {} vs {}" (duplicates are
// refused unless skipDuplicates, which keeps the first). The logger is not used.
ZelMetadatumSetPtr loadZDM(const std::string& path, const bool& skipDuplicates,
                           const std::shared_ptr<spdlog::logger>& logger, const std::int64_t& byteLimit,
                           const std::string& expectedHash);
// As loadZDM, with "during loadIQM" and "Duplicate iq metadatum in {}".
IQMetadatumSetPtr loadIQM(const std::string& path, const bool& skipDuplicates,
                          const std::shared_ptr<spdlog::logger>& logger, const std::int64_t& byteLimit,
                          const std::string& expectedHash);

// Memory forms: log at error level ("hash mismatch for bytes during loadZDM", "Duplicate
// metadatum in bytes", and the IQ texts) and return an empty pointer on failure.
ZelMetadatumSetPtr loadZDM(const std::vector<std::uint8_t>& bytes, const bool& skipDuplicates,
                           const std::shared_ptr<spdlog::logger>& logger, const std::int64_t& byteLimit,
                           const std::string& expectedHash);
IQMetadatumSetPtr loadIQM(const std::vector<std::uint8_t>& bytes, const bool& skipDuplicates,
                          const std::shared_ptr<spdlog::logger>& logger, const std::int64_t& byteLimit,
                          const std::string& expectedHash);

// Every record of the file, duplicates kept in file order. Throws "hash mismatch for {} during
// loadFragmentedZDM. {} vs {}" (resp. "Hash mismatch for {} during loadFragmentedIQM. {} vs {}"),
// "Unable to open {}", "Failed to read {}".
ZelMetadatumMultisetPtr loadFragmentedZDM(const std::string& path, const std::shared_ptr<spdlog::logger>& logger,
                                          const std::string& expectedHash);
IQMetadatumMultisetPtr loadFragmentedIQM(const std::string& path, const std::shared_ptr<spdlog::logger>& logger,
                                         const std::string& expectedHash);

// Writes the set's records in set order to path (created or truncated). Every write, the flush and
// the close are checked; on failure logs "Unable to open {}" or "Failed to write {}" at error level
// and returns false, leaving hash untouched. On success stores the BLAKE3 hex of the file in *hash
// when hash is given.
bool saveZDM(const std::string& path, const ZelMetadatumSetPtr& set, const std::shared_ptr<spdlog::logger>& logger,
             std::string* hash = nullptr);
bool saveIQM(const std::string& path, const IQMetadatumSetPtr& set, const std::shared_ptr<spdlog::logger>& logger,
             std::string* hash = nullptr);

}  // namespace zelvane

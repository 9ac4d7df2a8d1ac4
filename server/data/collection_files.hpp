#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <spdlog/logger.h>

#include "data/atomic_file.hpp"
#include "data/zdc_metadata.hpp"

namespace zelvane {

namespace fb::chk {
struct Checkpoint;
}

// The two small files beside a collection's data: "{basename}.zdc" (the collection-details table,
// clear or encrypted) and "{basename}.chk" (the checkpoint table, always encrypted), both written
// to "{path}.tmp", flushed and synced, and renamed over the target only when every step succeeded.
// A failed write removes the ".tmp" file and leaves the previous file as it was.

// True when the file was written and moved into place.
bool write_collection_details(const std::string& directory, const std::shared_ptr<ZDCMetadata>& record,
                              const std::shared_ptr<spdlog::logger>& logger, const bool& encrypt);

// key and iv both null for a file in the clear. Empty on failure (logged at warning level).
std::shared_ptr<ZelCollection> load_collection_details(const std::string& path,
                                                       const std::shared_ptr<spdlog::logger>& logger,
                                                       const std::uint8_t* key, const std::uint8_t* iv);

// Stores the builder's finished Checkpoint buffer encrypted. Throws "Failed to encrypt checkpoint",
// "Failed to open checkpoint file {} for writing", "Failed to write checkpoint file {}" or "Failed
// to rename checkpoint file {} to {}".
void write_checkpoint_file(const std::string& directory, const std::shared_ptr<ZDCMetadata>& record,
                           const flatbuffers::FlatBufferBuilder& builder,
                           const std::shared_ptr<spdlog::logger>& logger);

// Stores the buffer followed by its 32-byte BLAKE3 digest, encrypted.
// The verified root table inside `plain` (which receives the decrypted buffer, digest removed),
// or null with a warning. Throws "Failed to decrypt checkpoint file" for a file that does not
// decrypt, and "Checkpoint file {} is damaged: its content does not match its hash".
const fb::chk::Checkpoint* load_checkpoint_file(const std::string& directory,
                                                const std::shared_ptr<ZDCMetadata>& record,
                                                std::vector<std::uint8_t>& plain,
                                                const std::shared_ptr<spdlog::logger>& logger);

}  // namespace zelvane

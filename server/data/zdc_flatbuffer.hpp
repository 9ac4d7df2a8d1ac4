#pragma once

// The FlatBuffers form of the collection-details record lives in ZDCMetadata::toFlatBuffer and
// ZDCMetadata::fromFlatBuffer (data/zdc_metadata.hpp). This header offers the parts that other
// code needs around it.

#include <cstdint>
#include <string>

#include "data/zdc_metadata.hpp"

namespace zelvane {

// The version text every ".zdc" table is written with.
inline constexpr const char* zdc_format_version = "2.2.0";

// The warning of a buffer that fails verification or lacks a field the reader needs.
inline constexpr const char* zdc_verify_failed_text = "Could not verify ZDCMetadata";

// The clear FlatBuffers bytes of the record, as written into the ".zdc" file.
std::vector<std::uint8_t> zdc_flatbuffer_bytes(const ZDCMetadata& record);

// BLAKE3 (64 lower-case hex digits) of those bytes: the plain_zdc_hash peers compare.
std::string plain_zdc_hash(const ZDCMetadata& record);

}  // namespace zelvane

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <spdlog/logger.h>

#include "data/bounds_box.hpp"
#include "data/encryption.hpp"

namespace zelvane {

// Storage backend of a collection or an object. The value -1 (no_backend) means none yet.
enum class BackendType : std::int32_t {
    MOCK = 0,
    LOCAL = 1,
    AWS = 2,
    HTTP = 3,
};
inline constexpr BackendType no_backend = static_cast<BackendType>(-1);

// Times (Unix seconds) and durations of recordings lie far within this magnitude (some 3000 years
// from the epoch). A stored value beyond it, or one that is not finite, comes from a damaged or
// hostile file or item, and would overflow the integer conversions of the time and duration texts.
inline constexpr double max_stored_seconds = 1e11;
inline bool seconds_in_range(double seconds) { return seconds >= -max_stored_seconds && seconds <= max_stored_seconds; }

// "MOCK", "LOCAL", "AWS", "HTTP"; "UNKNOWN" for any other value.
std::string backend_type_to_string(BackendType type);
// The exact (case-sensitive) names above; any other text gives no_backend (-1).
BackendType backend_type_from_string(const std::string& text);

struct DescriptionImage {
    BackendType provider = BackendType::MOCK;
    std::string bucket;
    std::string key;
};

// One receiver front-end configuration and the period over which it was in force.
struct FrontEndSetting {
    FrontEndSetting() = default;
    FrontEndSetting(const MinMax& timeSec, const MinMax& freqHz, const std::vector<MinMax>& channelsHz);
    FrontEndSetting(const FrontEndSetting& other) = default;
    FrontEndSetting& operator=(const FrontEndSetting& other);

    MinMax timeSec;
    MinMax freqHz;
    std::vector<MinMax> channelsHz;
};

// Tile size in pixels: width along frequency, height along time.
struct TileSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The raw input files of a job: (file name, MD5 text) pairs in job order.
using IQFileList = std::vector<std::pair<std::string, std::string>>;

// True for exactly 32 lower-case hex digits.
bool is_md5_text(const std::string& text);

// The collection id: MD5 over the files' MD5 texts and the processing parameters, as 32 lower-case
// hex digits. Throws std::invalid_argument when a file's MD5 text is not 32 lower-case hex digits.
std::string compute_collection_id(const IQFileList& iqFiles, bool enableIQ, bool swapIQ, bool invChanOrder,
                                  std::uint64_t limitNumFFTs, std::uint64_t nfft, std::uint64_t overlap,
                                  const TileSize& tileSize);

// The collection-details record. One record travels through the job, and each step writes its own
// fields of it (reading is free):
// - the job's request (engine/collection_prep.cpp, JobParams::zdc_metadata): the constructor's
//   fields (basename, iqFiles, the processing options, nfft, overlap, tileSize, gridHz, gridSec),
//   provider, version and uuid;
// - preparation (engine/collection_prep.cpp, initialize_zdc_metadata): provider, description,
//   timestamp, bounds.time, bounds.freq, frontEndSettings, the UI spans, and bounds.power and the
//   zoom limits emptied;
// - the collection key (engine/collection_key.cpp): uuid, encryption_key and encryption_iv, or the
//   whole record replaced by the stored one on a resume;
// - stage ONE (level_0/tiler0.cpp, level_0/level0_checkpoint.cpp): bounds.power, widened as tiles
//   are made and restored on a resume; zdmHash and iqmHash at each checkpoint;
// - the job thread (engine/engine.cpp): bounds.power kept across preparation when stage ONE is done;
// - stage TWO (level_n/level_n_checkpoint.cpp): zdmHash and iqmHash of the merged index;
// - stage THREE (level_n/tiler_n.cpp, level_n/level_n_checkpoint.cpp): maxTimeZoom, maxFreqZoom
//   and zdmHash at each checkpoint;
// - finalisation (engine/finalize.cpp): zdmHash, iqmHash, maxTimeZoom and maxFreqZoom of the
//   public files.
class ZDCMetadata {
public:
    // Throws std::invalid_argument (from compute_collection_id) for a malformed MD5 text.
    ZDCMetadata(const IQFileList& iqFiles, bool enableIQ, bool swapIQ, bool invChanOrder, std::uint64_t limitNumFFTs,
                double gridHz, double gridSec, std::uint64_t nfft, std::uint64_t overlap, const TileSize& tileSize);
    // Takes over everything from provider to status and the key and IV; zdmHash, iqmHash,
    // version and uuid start empty.
    ZDCMetadata(const ZDCMetadata& other);
    ZDCMetadata& operator=(const ZDCMetadata&) = delete;

    double pixelHz() const { return gridHz / static_cast<double>(tileSize.width); }

    // The FlatBuffers table of the ".zdc" file (fixed build order: equal records, equal bytes).
    static flatbuffers::FlatBufferBuilder toFlatBuffer(const ZDCMetadata& record);
    // Verifies and reads a clear buffer; empty with the warning "Could not verify ZDCMetadata" for
    // a buffer that fails verification or lacks a field the reader needs. Key and IV are left zero.
    static std::shared_ptr<ZDCMetadata> fromFlatBuffer(const std::uint8_t* data, std::size_t size,
                                                       const std::shared_ptr<spdlog::logger>& logger);
    static std::shared_ptr<ZDCMetadata> fromFlatBuffer(const std::vector<std::uint8_t>& bytes,
                                                       const std::shared_ptr<spdlog::logger>& logger) {
        return fromFlatBuffer(bytes.data(), bytes.size(), logger);
    }

    BackendType provider = BackendType::MOCK;
    std::string basename;
    std::string description;
    DescriptionImage descriptionImage;
    IQFileList iqFiles;
    bool enableIQ = false;
    bool swapIQ = false;
    bool invChanOrder = false;
    std::uint64_t limitNumFFTs = 0;
    std::uint64_t nfft = 0;
    std::uint64_t overlap = 0;
    std::int64_t timestamp = 0;
    BoundsBox bounds;
    std::string dateText;
    std::string timeText;
    std::string utcText;
    std::string freqSpanText;
    std::int64_t maxTimeZoom = 0;
    std::vector<FrontEndSetting> frontEndSettings;
    std::int64_t maxFreqZoom = 0;
    TileSize tileSize;
    double gridHz = 0.0;
    double gridSec = 0.0;
    MinMax uiFreqSpanHz;
    MinMax uiTimeSpanSec;
    std::string status;
    std::string zdmHash;
    std::string iqmHash;
    std::string version;
    std::string uuid;
    AesKey encryption_key{};
    AesIv encryption_iv{};
};

// Every time and duration a record holds (bounds.time, gridSec, uiTimeSpanSec, the front-end
// settings' timeSec) is within max_stored_seconds.
bool stored_seconds_in_range(const ZDCMetadata& record);

// A collection as loaded from a store.
class ZelCollection {
public:
    explicit ZelCollection(const std::shared_ptr<ZDCMetadata>& record);

    // "{name}({version}) - {basename}: {fmin}-{fmax} MHz @ {ctime of timestamp} for {duration}"
    std::string description() const;
    std::string basename() const;

    std::string name;
    std::int64_t version = 0;
    std::shared_ptr<ZDCMetadata> metadata;
};

}  // namespace zelvane

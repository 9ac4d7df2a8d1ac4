/*
 * Derives a collection's identity from its inputs, copies its details record, and turns the record
 * into text for people. The job constructor sends the files' MD5 texts and the processing options
 * through compute_collection_id, and the digest it returns becomes the record's basename.
 * ZelCollection shares ownership of such a record and formats it with the two local text helpers.
 * Seconds outside the stored range are caught before they reach an integer conversion, both in the
 * duration text and in the check over a whole record.
 */
#include "data/zdc_metadata.hpp"

#include <cmath>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace zelvane {

namespace {

// Shifting the value gives the lowest byte first on any host, so the collection id doesn't depend
// on the machine. 4096 with count 8 becomes 00 10 and six zero bytes. A count above 8 would shift
// by 64 bits or more, which is undefined.
void append_le(std::vector<std::uint8_t>& bytes, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// The C library's ctime text (local time, ending in a newline), made thread-safely.
std::string ctime_text(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    char buf[64] = {};
    // ctime_r needs at least 26 bytes, and gives null when the time can't be expressed as a
    // calendar date. The substitute keeps the same layout and the closing newline.
    if (ctime_r(&t, buf) == nullptr) return "??? ??? ?? ??:??:?? ????\n";
    return buf;
}

// Hours and minutes are taken off with floor, and what is left is printed as seconds with three
// decimals and no padding. 3725.5 gives 1 hour, 2 minutes and 5.5 seconds, hence "01:02:5.500".
std::string duration_text(double seconds) {
    // NaN fails both comparisons of the range check, so it is turned away here along with the
    // infinities, before the casts to int64.
    if (!seconds_in_range(seconds)) return "invalid duration";
    const double whole_hours = std::floor(seconds / 3600.0);
    double rest = seconds - whole_hours * 3600.0;
    const double whole_minutes = std::floor(rest / 60.0);
    rest -= whole_minutes * 60.0;
    return fmt::format("{:02d}:{:02d}:{:0.3f}", static_cast<std::int64_t>(whole_hours),
                       static_cast<std::int64_t>(whole_minutes), rest);
}

}  // namespace

std::string backend_type_to_string(BackendType type) {
    switch (type) {
        case BackendType::MOCK: return "MOCK";
        case BackendType::LOCAL: return "LOCAL";
        case BackendType::AWS: return "AWS";
        case BackendType::HTTP: return "HTTP";
    }
    // Reached by no_backend and by any other number cast to the enum, whose fixed underlying type
    // can hold them all.
    return "UNKNOWN";
}

BackendType backend_type_from_string(const std::string& text) {
    if (text == "MOCK") return BackendType::MOCK;
    if (text == "LOCAL") return BackendType::LOCAL;
    if (text == "AWS") return BackendType::AWS;
    if (text == "HTTP") return BackendType::HTTP;
    return no_backend;
}

FrontEndSetting::FrontEndSetting(const MinMax& timeSec_, const MinMax& freqHz_, const std::vector<MinMax>& channelsHz_)
    : timeSec(timeSec_), freqHz(freqHz_), channelsHz(channelsHz_) {}

FrontEndSetting& FrontEndSetting::operator=(const FrontEndSetting& other) {
    timeSec = other.timeSec;
    freqHz = other.freqHz;
    if (this != &other) channelsHz = other.channelsHz;
    return *this;
}

// Upper case is refused because compute_collection_id hashes the text itself: "AB" and "ab" would
// give one file two ids.
bool is_md5_text(const std::string& text) {
    if (text.size() != 32) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The order and width of the appended fields define the id, so changing either gives existing
// collections new ids. File names are not hashed, but the order of the files counts.
std::string compute_collection_id(const IQFileList& iqFiles, bool enableIQ, bool swapIQ, bool invChanOrder,
                                  std::uint64_t limitNumFFTs, std::uint64_t nfft, std::uint64_t overlap,
                                  const TileSize& tileSize) {
    std::vector<std::uint8_t> bytes;
    // 32 characters per file plus 35 fixed bytes: 8 + 8 + 4 + 4 + 3 flags + 8. Two files make 99.
    bytes.reserve(32 * iqFiles.size() + 35);
    for (const auto& [filename, md5Sum] : iqFiles) {
        if (!is_md5_text(md5Sum)) {
            throw std::invalid_argument(
                fmt::format("File {} has MD5 text \"{}\", not 32 lower-case hex digits", filename, md5Sum));
        }
        bytes.insert(bytes.end(), md5Sum.begin(), md5Sum.end());
    }
    append_le(bytes, nfft, 8);
    append_le(bytes, overlap, 8);
    append_le(bytes, static_cast<std::uint32_t>(tileSize.height), 4);
    append_le(bytes, static_cast<std::uint32_t>(tileSize.width), 4);
    bytes.push_back(enableIQ ? 1 : 0);
    bytes.push_back(swapIQ ? 1 : 0);
    bytes.push_back(invChanOrder ? 1 : 0);
    append_le(bytes, limitNumFFTs, 8);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16) {
        throw std::runtime_error("MD5 digest of the collection id failed");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string id(32, '0');
    for (unsigned int i = 0; i < 16; ++i) {
        // The high half of each byte comes first: 0x3f is written as "3" then "f".
        id[2 * i] = digits[digest[i] >> 4];
        id[2 * i + 1] = digits[digest[i] & 0x0f];
    }
    return id;
}

// The id is computed from the parameters, not the members: basename is declared before iqFiles and
// the options, so these are not yet set when it is initialised.
ZDCMetadata::ZDCMetadata(const IQFileList& iqFiles_, bool enableIQ_, bool swapIQ_, bool invChanOrder_,
                         std::uint64_t limitNumFFTs_, double gridHz_, double gridSec_, std::uint64_t nfft_,
                         std::uint64_t overlap_, const TileSize& tileSize_)
    : basename(compute_collection_id(iqFiles_, enableIQ_, swapIQ_, invChanOrder_, limitNumFFTs_, nfft_, overlap_,
                                     tileSize_)),
      iqFiles(iqFiles_),
      enableIQ(enableIQ_),
      swapIQ(swapIQ_),
      invChanOrder(invChanOrder_),
      limitNumFFTs(limitNumFFTs_),
      nfft(nfft_),
      overlap(overlap_),
      tileSize(tileSize_),
      gridHz(gridHz_),
      gridSec(gridSec_) {}

// The fields are listed by hand, so a new one must be added here or copies silently start with its
// default.
ZDCMetadata::ZDCMetadata(const ZDCMetadata& other)
    : provider(other.provider),
      basename(other.basename),
      description(other.description),
      descriptionImage(other.descriptionImage),
      iqFiles(other.iqFiles),
      enableIQ(other.enableIQ),
      swapIQ(other.swapIQ),
      invChanOrder(other.invChanOrder),
      limitNumFFTs(other.limitNumFFTs),
      nfft(other.nfft),
      overlap(other.overlap),
      timestamp(other.timestamp),
      bounds(other.bounds),
      dateText(other.dateText),
      timeText(other.timeText),
      utcText(other.utcText),
      freqSpanText(other.freqSpanText),
      maxTimeZoom(other.maxTimeZoom),
      frontEndSettings(other.frontEndSettings),
      maxFreqZoom(other.maxFreqZoom),
      tileSize(other.tileSize),
      gridHz(other.gridHz),
      gridSec(other.gridSec),
      uiFreqSpanHz(other.uiFreqSpanHz),
      uiTimeSpanSec(other.uiTimeSpanSec),
      status(other.status),
      encryption_key(other.encryption_key),
      encryption_iv(other.encryption_iv) {}

// Each end is checked by itself, not the span between them: a time range from -1e11 to 1e11
// passes, while duration_text calls its length of 2e11 invalid.
bool stored_seconds_in_range(const ZDCMetadata& r) {
    const auto in = [](const MinMax& m) { return seconds_in_range(m.min) && seconds_in_range(m.max); };
    if (!in(r.bounds.time) || !seconds_in_range(r.gridSec) || !in(r.uiTimeSpanSec)) return false;
    for (const auto& f : r.frontEndSettings) {
        if (!in(f.timeSec)) return false;
    }
    return true;
}

// A null record is accepted and gives an empty name, which is why the methods below test metadata
// first.
ZelCollection::ZelCollection(const std::shared_ptr<ZDCMetadata>& record)
    : name(record ? record->uuid : std::string()), version(2), metadata(record) {}

std::string ZelCollection::basename() const { return metadata ? metadata->basename : std::string(); }

std::string ZelCollection::description() const {
    if (!metadata) return fmt::format("{}({}) - ", name, version);
    const ZDCMetadata& m = *metadata;
    return fmt::format("{}({}) - {}: {}-{} MHz @ {} for {}", name, version, m.basename, m.bounds.freq.min * 1e-6,
                       m.bounds.freq.max * 1e-6, ctime_text(m.timestamp),
                       duration_text(m.bounds.time.max - m.bounds.time.min));
}

}  // namespace zelvane

/*
 * Converts collection details between ZDCMetadata and the attribute map stored in DynamoDB. The
 * writer gathers all attributes in a map of its own and merges it into the item; the reader takes
 * them out one by one, derives the display texts and reports bad input by throwing. Time values
 * pass a range check on the way in. The stored key and IV are not loaded with the record:
 * key_iv_from_dynamo fetches them as a separate step.
 */
#include "cloud/zdc_cloud_item.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "data/file_naming.hpp"
#include "data/utilities.hpp"

namespace zelvane::cloud {

namespace {

using AV = AttributeValue;

// The overloads match the integer types of the fields exactly. An argument of another integer
// type, such as std::uint32_t, would be ambiguous and not compile.
AV num(std::uint64_t v) { return AV::n(std::to_string(v)); }
AV num(std::int64_t v) { return AV::n(std::to_string(v)); }
AV num(std::int32_t v) { return AV::n(std::to_string(v)); }
// Six decimals are kept, so 0.0000004 is stored as 0.000000. Values that must survive unrounded go
// through exact() instead.
AV fixed(double v) { return AV::n(fixed_text(v)); }

// A number text that reads back to the same double, in plain (non-exponent) notation.
AV exact(double v) {
    // fmt's default form is the shortest text that reads back to the same double, but it switches
    // to an exponent for very large and very small values. Only those need the second formatting
    // below.
    std::string t = fmt::format("{}", v);
    if (t.find_first_of("eE") != std::string::npos && std::isfinite(v)) {
        // The decimal exponent of the value, so 1.5e-7 gives -7. Zero is kept away from log10,
        // whose result would be minus infinity.
        const int magnitude = v == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::fabs(v))));
        // Enough decimals for at least 17 significant digits, which identify a double. For 1.5e-7
        // this is 17 + 7 = 24 decimals; for 1e20 it would be -3 and is raised to 0, since the
        // integer digits are all printed anyway.
        const int digits = std::clamp(17 - magnitude, 0, 340);
        t = fmt::format("{:.{}f}", v, digits);
    }
    return AV::n(t);
}

AV min_max(const MinMax& m) { return AV::m({{"min", fixed(m.min)}, {"max", fixed(m.max)}}); }

// These accessors return references into the map they are given, and at() throws for a missing
// name.
const AttributeMap& map_at(const AttributeMap& m, const char* name) { return m.at(name).get_m(); }
const std::string& s_at(const AttributeMap& m, const char* name) { return m.at(name).get_s(); }
const std::string& n_at(const AttributeMap& m, const char* name) { return m.at(name).get_n(); }
double d_at(const AttributeMap& m, const char* name) { return std::stod(n_at(m, name)); }
MinMax min_max_at(const AttributeMap& m, const char* name) {
    const auto& mm = map_at(m, name);
    return {d_at(mm, "min"), d_at(mm, "max")};
}
std::int32_t i32(const std::string& text) { return std::stoi(text); }

// A time or duration: a number within what a recording can have (see max_stored_seconds).
double seconds_at(const AttributeMap& m, const char* name) {
    const double v = d_at(m, name);
    // The same exception type and the same "stod" prefix as a failed conversion, so a caller
    // handles both alike.
    if (!seconds_in_range(v)) throw std::out_of_range(fmt::format("stod: {} is not a time in range", name));
    return v;
}
MinMax seconds_min_max_at(const AttributeMap& m, const char* name) {
    const auto& mm = map_at(m, name);
    return {seconds_at(mm, "min"), seconds_at(mm, "max")};
}

}  // namespace

// fmt writes a decimal point here whatever the C locale is, which keeps the stored text readable
// as a number.
std::string fixed_text(double value) { return fmt::format("{:f}", value); }

// The two nested lists are built first, since they need loops, and are then moved into the map of
// attributes. Files and settings keep their order.
void zdc_to_dynamo(const ZDCMetadata& r, AttributeMap& item) {
    AttributeList files;
    for (const auto& [name, md5] : r.iqFiles)
        files.push_back(AV::m({{"filename", AV::s(name)}, {"md5Sum", AV::s(md5)}}));
    AttributeList settings;
    for (const auto& f : r.frontEndSettings) {
        AttributeList channels;
        for (const auto& c : f.channelsHz) channels.push_back(min_max(c));
        settings.push_back(AV::m({{"timeSec", min_max(f.timeSec)},
                                  {"freqHz", min_max(f.freqHz)},
                                  {"channelsHz", AV::l(std::move(channels))}}));
    }
    const AttributeMap add = {
        {"provider", AV::s(backend_type_to_string(r.provider))},
        {"basename", AV::s(r.basename)},
        {"description", AV::s(r.description)},
        {"descriptionImage", AV::m({{"provider", AV::s(backend_type_to_string(r.descriptionImage.provider))},
                                    {"bucket", AV::s(r.descriptionImage.bucket)},
                                    {"key", AV::s(r.descriptionImage.key)}})},
        {"iqFiles", AV::l(std::move(files))},
        {"enableIQ", AV::boolean(r.enableIQ)},
        {"swapIQ", AV::boolean(r.swapIQ)},
        {"invChanOrder", AV::boolean(r.invChanOrder)},
        {"limitNumFFTs", num(r.limitNumFFTs)},
        {"nfft", num(r.nfft)},
        {"overlap", num(r.overlap)},
        {"tileSize", AV::m({{"width", num(r.tileSize.width)}, {"height", num(r.tileSize.height)}})},
        {"tileWidth", num(r.tileSize.width)},
        {"tileHeight", num(r.tileSize.height)},
        {"gridHz", exact(r.gridHz)},
        {"gridSec", exact(r.gridSec)},
        {"timestamp", num(r.timestamp)},
        {"bounds",
         AV::m(
             {{"time", min_max(r.bounds.time)}, {"freq", min_max(r.bounds.freq)}, {"power", min_max(r.bounds.power)}})},
        {"maxTimeZoom", num(r.maxTimeZoom)},
        {"maxFreqZoom", num(r.maxFreqZoom)},
        {"uiFreqSpanHz", min_max(r.uiFreqSpanHz)},
        {"uiTimeSpanSec", min_max(r.uiTimeSpanSec)},
        {"status", AV::s(r.status)},
        {"zdmHash", AV::s(r.zdmHash)},
        {"iqmHash", AV::s(r.iqmHash)},
        {"version", AV::s(r.version)},
        {"uuid", AV::s(r.uuid)},
        {"encryption_key", AV::s(key_to_hex(r.encryption_key))},
        {"encryption_iv", AV::s(iv_to_hex(r.encryption_iv))},
        {"frontEndSettings", AV::l(std::move(settings))},
    };
    // emplace does nothing when the name is already there, which is what protects values the
    // caller set before; an assignment would replace them.
    for (const auto& [k, v] : add) item.emplace(k, v);
}

DescriptionImage description_image_from_dynamo(const AttributeMap& m) {
    DescriptionImage d;
    d.provider = backend_type_from_string(s_at(m, "provider"));
    d.bucket = s_at(m, "bucket");
    d.key = s_at(m, "key");
    return d;
}

// Only the time axis is checked against the range for recordings; frequency and power are taken as
// converted. The tag reader uses this too, so a tag's time bounds meet the same limit.
BoundsBox bounds_from_dynamo(const AttributeMap& m) {
    BoundsBox b;
    b.time = seconds_min_max_at(m, "time");
    b.freq = min_max_at(m, "freq");
    b.power = min_max_at(m, "power");
    return b;
}

// Reads what the constructor needs, builds the record and fills in the rest. The first bad
// attribute throws and the partly filled record is dropped, so a caller gets a complete record or
// none.
std::shared_ptr<ZDCMetadata> zdc_from_dynamo(const AttributeMap& item) {
    IQFileList files;
    for (const auto& e : item.at("iqFiles").get_l()) {
        const auto& f = e.get_m();
        const std::string md5 = s_at(f, "md5Sum");
        files.emplace_back(s_at(f, "filename"), md5);
    }
    std::uint64_t limit = 0;
    // The limit may be absent and is then 0, unlike the attributes read with at().
    if (const auto it = item.find("limitNumFFTs"); it != item.end()) limit = std::stoull(it->second.get_n());
    const double gridSec = seconds_at(item, "gridSec");
    const double gridHz = d_at(item, "gridHz");
    // The size comes from the two top-level numbers; the nested tileSize map is not looked at.
    // Anything else that writes such an item must set these two.
    const TileSize tile{i32(n_at(item, "tileWidth")), i32(n_at(item, "tileHeight"))};
    const std::uint64_t overlap = std::stoull(n_at(item, "overlap"));
    const std::uint64_t nfft = std::stoull(n_at(item, "nfft"));
    const bool inv = item.at("invChanOrder").get_bool();
    const bool swap = item.at("swapIQ").get_bool();
    const bool iq = item.at("enableIQ").get_bool();
    // Three bools in a row, in the order enableIQ, swapIQ, invChanOrder, which is the reverse of
    // the reads above. A mix-up would compile.
    auto r = std::make_shared<ZDCMetadata>(files, iq, swap, inv, limit, gridHz, gridSec, nfft, overlap, tile);
    r->provider = backend_type_from_string(s_at(item, "provider"));
    const std::string basename = s_at(item, "basename");
    // The basename names files: it must be a collection id.
    check_collection_basename(basename);
    r->basename = basename;
    r->description = s_at(item, "description");
    r->descriptionImage = description_image_from_dynamo(map_at(item, "descriptionImage"));
    r->timestamp = std::stoll(n_at(item, "timestamp"));
    const auto& bounds = map_at(item, "bounds");
    // The lower time bound is read by itself because three texts are derived from it, and it must
    // pass the range check before it is formatted.
    r->bounds.time.min = seconds_at(map_at(bounds, "time"), "min");
    // The texts are computed on each read and not taken from the item. The date and time follow
    // the local zone of this machine, so they can differ between hosts for the same item.
    r->dateText = format_time_local_date(r->bounds.time.min);
    r->timeText = format_time_local_time(r->bounds.time.min);
    r->utcText = format_time_utc(r->bounds.time.min);
    r->bounds.time.max = seconds_at(map_at(bounds, "time"), "max");
    r->bounds.freq = min_max_at(bounds, "freq");
    // Formats the width of the band, not its edges: 100e6 to 102e6 gives the text for 2e6.
    r->freqSpanText = format_frequency(r->bounds.freq.max - r->bounds.freq.min);
    r->bounds.power = min_max_at(bounds, "power");
    r->maxTimeZoom = std::stoll(n_at(item, "maxTimeZoom"));
    r->maxFreqZoom = std::stoll(n_at(item, "maxFreqZoom"));
    r->uiFreqSpanHz = min_max_at(item, "uiFreqSpanHz");
    r->uiTimeSpanSec = seconds_min_max_at(item, "uiTimeSpanSec");
    r->status = s_at(item, "status");
    for (const auto& e : item.at("frontEndSettings").get_l()) {
        const auto& f = e.get_m();
        const MinMax t = seconds_min_max_at(f, "timeSec");
        const MinMax fr = min_max_at(f, "freqHz");
        std::vector<MinMax> channels;
        for (const auto& c : f.at("channelsHz").get_l()) {
            const auto& cm = c.get_m();
            channels.push_back({d_at(cm, "min"), d_at(cm, "max")});
        }
        r->frontEndSettings.emplace_back(t, fr, channels);
    }
    // A missing version and the stored text "undefined" are treated alike from here on.
    const auto v = item.find("version");
    r->version = v != item.end() ? v->second.get_s() : "undefined";
    if (r->version == "undefined") {
        // Such a record gets a fresh uuid on each read, so two reads of one item do not share an
        // identity. Any stored uuid, hashes, key and IV are ignored.
        r->uuid = generate_uuid();
        r->encryption_key = {};
        r->encryption_iv = {};
        r->zdmHash.clear();
        r->iqmHash.clear();
        return r;
    }
    // With a real version these three are required, and a missing one throws.
    r->uuid = s_at(item, "uuid");
    r->zdmHash = s_at(item, "zdmHash");
    r->iqmHash = s_at(item, "iqmHash");
    return r;
}

// The name comes from the uuid of the outer item, not from the one inside metadata. Name and
// version are converted first, so a fault in them is reported before one in the metadata.
std::shared_ptr<ZelCollection> collection_from_dynamo(const AttributeMap& item) {
    const std::string name = s_at(item, "uuid");
    const std::int32_t version = i32(n_at(item, "version"));
    auto c = std::make_shared<ZelCollection>(zdc_from_dynamo(map_at(item, "metadata")));
    c->name = name;
    c->version = version;
    return c;
}

// Both texts are checked and converted into locals before anything is assigned, so a throw leaves
// the caller's key and iv as they were.
void key_iv_from_dynamo(const AttributeMap& metadata, AesKey& key, AesIv& iv) {
    const std::string& k = s_at(metadata, "encryption_key");
    const std::string& v = s_at(metadata, "encryption_iv");
    // Tests the exact length as well as the alphabet: two digits per byte, so 64 digits make 32
    // bytes and 32 digits make 16.
    const auto hex = [](const std::string& t, std::size_t n) {
        return t.size() == n && t.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    };
    if (!hex(k, 64) || !hex(v, 32)) throw std::invalid_argument("The stored collection key or IV is not hex text");
    AesKey kk{};
    hex_to_key(kk, k);
    const AesIv vv = hex_to_iv(v);
    if (kk == AesKey{} || vv == AesIv{}) throw std::invalid_argument("The stored collection key or IV is all zero");
    key = kk;
    iv = vv;
}

}  // namespace zelvane::cloud

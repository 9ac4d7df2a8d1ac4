/*
 * Converts a ZDCMetadata record to FlatBuffer bytes and back, and hashes the written form. Reading
 * is a chain in which each step relies on the one before: size and root offset, alignment, the
 * verifier, presence of fields, range of times, and last the copy into a record. A refusal at one
 * of these steps gives an empty pointer and the same warning. Writing fixes the order of strings
 * and fields, and since the hash covers the exact bytes, that order is part of the hash's meaning.
 */
#include "data/zdc_flatbuffer.hpp"

#include <cstring>
#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "data/hashing.hpp"
#include "data/utilities.hpp"
#include "zdc_generated.h"

namespace zelvane {

namespace fbz = zelvane::fb::zdc;

namespace {

// The conversion pair keeps the stored struct type out of the record's own types.
fbz::MinMax to_fb(const MinMax& m) { return fbz::MinMax(m.min, m.max); }
MinMax from_fb(const fbz::MinMax& m) { return MinMax{m.min(), m.max()}; }

BackendType provider_from_stored(std::uint8_t value) {
    // Through the name, as the cloud item does: values outside the stored enumeration give -1.
    switch (value) {
        case 0: return backend_type_from_string("MOCK");
        case 1: return backend_type_from_string("LOCAL");
        case 2: return backend_type_from_string("AWS");
        default: return no_backend;
    }
}

// Every field the reader cannot do without is present.
bool has_required_fields(const fbz::ZDCMetadata& t) {
    // times_in_range and read_table dereference these pointers without a test of their own, so a
    // field they start to rely on must be added here.
    if (!t.description() || !t.bounds() || !t.tileSize() || !t.uiFreqSpanHz() || !t.uiTimeSpanSec() || !t.status()) {
        return false;
    }
    // The list itself may be absent, but an entry that is present must be complete. The same holds
    // for the description image and the front end settings below.
    if (const auto* files = t.iqFiles()) {
        for (const auto* f : *files) {
            if (!f || !f->filename() || !f->md5Sum()) return false;
        }
    }
    if (const auto* image = t.descriptionImage()) {
        if (!image->bucket() || !image->key()) return false;
    }
    if (const auto* settings = t.frontEndSettings()) {
        for (const auto* s : *settings) {
            if (!s || !s->timeSec() || !s->freqHz() || !s->channelsHz()) return false;
        }
    }
    return true;
}

// Every stored time and duration is one a recording can have (see max_stored_seconds).
bool times_in_range(const fbz::ZDCMetadata& t) {
    const auto in = [](const fbz::MinMax& m) { return seconds_in_range(m.min()) && seconds_in_range(m.max()); };
    // Dereferences the bounds and the time span, so has_required_fields must have passed first.
    if (!seconds_in_range(t.gridSec()) || !in(t.bounds()->time()) || !in(*t.uiTimeSpanSec())) return false;
    if (const auto* settings = t.frontEndSettings()) {
        for (const auto* s : *settings) {
            if (!in(*s->timeSec())) return false;
        }
    }
    return true;
}

// Needs a table that passed both checks above. Everything is copied, so the record outlives the
// buffer. An exception thrown while the record is built is caught in fromFlatBuffer and becomes a
// refusal.
std::shared_ptr<ZDCMetadata> read_table(const fbz::ZDCMetadata& t) {
    IQFileList files;
    if (const auto* stored = t.iqFiles()) {
        files.reserve(stored->size());
        for (const auto* f : *stored) files.emplace_back(f->filename()->str(), f->md5Sum()->str());
    }
    const TileSize tileSize{t.tileSize()->width(), t.tileSize()->height()};
    auto record = std::make_shared<ZDCMetadata>(files, t.enableIQ(), t.swapIQ(), t.invChanOrder(), t.limitNumFFTs(),
                                                t.gridHz(), t.gridSec(), t.nfft(), t.overlap(), tileSize);
    ZDCMetadata& r = *record;
    r.provider = provider_from_stored(static_cast<std::uint8_t>(t.provider()));
    r.description = t.description()->str();
    if (const auto* image = t.descriptionImage()) {
        r.descriptionImage.provider = provider_from_stored(static_cast<std::uint8_t>(image->provider()));
        r.descriptionImage.bucket = image->bucket()->str();
        r.descriptionImage.key = image->key()->str();
    }
    r.timestamp = t.timestamp();
    const fbz::Bounds& b = *t.bounds();
    r.bounds.time = from_fb(b.time());
    // The three texts are not stored but derived from the start time, so bounds.time must be
    // filled in before this point.
    r.dateText = format_time_local_date(r.bounds.time.min);
    r.timeText = format_time_local_time(r.bounds.time.min);
    r.utcText = format_time_utc(r.bounds.time.min);
    r.bounds.freq = from_fb(b.freq());
    const double span = r.bounds.freq.max - r.bounds.freq.min;
    r.freqSpanText = format_frequency(span);
    r.bounds.power = from_fb(b.power());
    r.maxTimeZoom = t.maxTimeZoom();
    r.maxFreqZoom = t.maxFreqZoom();
    r.uiFreqSpanHz = from_fb(*t.uiFreqSpanHz());
    r.uiTimeSpanSec = from_fb(*t.uiTimeSpanSec());
    r.status = t.status()->str();
    // Hashes and version are optional; when absent, the record keeps the value it was constructed
    // with.
    if (t.zdmHash()) r.zdmHash = t.zdmHash()->str();
    if (t.iqmHash()) r.iqmHash = t.iqmHash()->str();
    if (t.version()) r.version = t.version()->str();
    // A table without a uuid gets a fresh one on each read, so reading the same bytes twice gives
    // two different uuids.
    r.uuid = t.uuid() ? t.uuid()->str() : generate_uuid();
    if (const auto* settings = t.frontEndSettings()) {
        r.frontEndSettings.reserve(settings->size());
        for (const auto* s : *settings) {
            std::vector<MinMax> channels;
            channels.reserve(s->channelsHz()->size());
            for (const auto* c : *s->channelsHz()) channels.push_back(from_fb(*c));
            r.frontEndSettings.emplace_back(from_fb(*s->timeSec()), from_fb(*s->freqHz()), channels);
        }
    }
    return record;
}

}  // namespace

// Strings, vectors and child tables are finished before the table that refers to them is opened,
// because the builder cannot nest them. The returned builder owns the bytes, so it must stay alive
// while its buffer pointer is in use.
flatbuffers::FlatBufferBuilder ZDCMetadata::toFlatBuffer(const ZDCMetadata& record) {
    flatbuffers::FlatBufferBuilder fbb(1024);

    std::vector<flatbuffers::Offset<fbz::IQFile>> files;
    files.reserve(record.iqFiles.size());
    for (const auto& [filename, md5Sum] : record.iqFiles) {
        // Both strings must exist before the table builder is opened. Creating them in another
        // order would still read back the same but would change the bytes and so the hash.
        const auto name = fbb.CreateString(filename);
        const auto md5 = fbb.CreateString(md5Sum);
        fbz::IQFileBuilder b(fbb);
        b.add_md5Sum(md5);
        b.add_filename(name);
        files.push_back(b.Finish());
    }

    std::vector<flatbuffers::Offset<fbz::FrontEndSetting>> settings;
    settings.reserve(record.frontEndSettings.size());
    std::vector<fbz::MinMax> channels;
    for (const auto& s : record.frontEndSettings) {
        // One scratch vector serves all settings; its contents are copied into the buffer by
        // CreateVectorOfStructs, so clearing it for the next setting is harmless.
        channels.clear();
        for (const auto& c : s.channelsHz) channels.push_back(to_fb(c));
        const auto channelsOffset = fbb.CreateVectorOfStructs(channels);
        const fbz::MinMax freqHz = to_fb(s.freqHz);
        const fbz::MinMax timeSec = to_fb(s.timeSec);
        fbz::FrontEndSettingBuilder b(fbb);
        b.add_channelsHz(channelsOffset);
        b.add_freqHz(&freqHz);
        b.add_timeSec(&timeSec);
        settings.push_back(b.Finish());
    }

    const auto basename = fbb.CreateString(record.basename);
    const auto description = fbb.CreateString(record.description);
    // An empty list is written as a vector of length 0 and not left out, so the reader finds the
    // field present.
    const auto iqFiles = fbb.CreateVector(files);
    const auto frontEndSettings = fbb.CreateVector(settings);
    const auto status = fbb.CreateString(record.status);
    const auto zdmHash = fbb.CreateString(record.zdmHash);
    const auto iqmHash = fbb.CreateString(record.iqmHash);
    // Writes this program's format version, not record.version, so a record that is read and
    // written again takes on the current version.
    const auto version = fbb.CreateString(zdc_format_version);
    const auto uuid = fbb.CreateString(record.uuid);

    const fbz::MinMax uiTimeSpanSec = to_fb(record.uiTimeSpanSec);
    const fbz::MinMax uiFreqSpanHz = to_fb(record.uiFreqSpanHz);
    const fbz::TileSize tileSize(record.tileSize.width, record.tileSize.height);
    const fbz::Bounds bounds(to_fb(record.bounds.time), to_fb(record.bounds.freq), to_fb(record.bounds.power));

    fbz::ZDCMetadataBuilder b(fbb);
    // The order of these calls decides where each field lies in the buffer. Readers find fields
    // through the table's index and would not notice a change, but the bytes would differ, and
    // with them the result of plain_zdc_hash.
    b.add_limitNumFFTs(record.limitNumFFTs);
    b.add_gridSec(record.gridSec);
    b.add_gridHz(record.gridHz);
    b.add_maxFreqZoom(record.maxFreqZoom);
    b.add_maxTimeZoom(record.maxTimeZoom);
    b.add_timestamp(record.timestamp);
    b.add_overlap(record.overlap);
    b.add_nfft(record.nfft);
    b.add_uuid(uuid);
    b.add_version(version);
    b.add_iqmHash(iqmHash);
    b.add_zdmHash(zdmHash);
    b.add_status(status);
    b.add_uiTimeSpanSec(&uiTimeSpanSec);
    b.add_uiFreqSpanHz(&uiFreqSpanHz);
    b.add_tileSize(&tileSize);
    b.add_frontEndSettings(frontEndSettings);
    b.add_bounds(&bounds);
    b.add_iqFiles(iqFiles);
    // A null offset makes the builder skip the field, so the record's descriptionImage is not
    // stored and a reader sees it as absent.
    b.add_descriptionImage(flatbuffers::Offset<fbz::DescriptionImage>());
    b.add_description(description);
    b.add_basename(basename);
    b.add_invChanOrder(record.invChanOrder);
    b.add_swapIQ(record.swapIQ);
    b.add_enableIQ(record.enableIQ);
    // Written as LOCAL whatever record.provider holds; reading the bytes back therefore gives the
    // LOCAL provider.
    b.add_provider(fbz::BackendType::LOCAL);
    const auto root = b.Finish();
    // Finished without a size prefix, so the first 4 bytes are the root offset that fromFlatBuffer
    // looks at.
    fbb.Finish(root);
    return fbb;
}

std::shared_ptr<ZDCMetadata> ZDCMetadata::fromFlatBuffer(const std::uint8_t* data, std::size_t size,
                                                         const std::shared_ptr<spdlog::logger>& logger) {
    auto refuse = [&]() -> std::shared_ptr<ZDCMetadata> {
        // The logger may be null here; the refusal is then silent.
        if (logger) logger->warn(zdc_verify_failed_text);
        return {};
    };
    if (data == nullptr || size < 12) return refuse();
    // Copied with memcpy because `data` may not be aligned yet. Read as signed, an offset of 2^31
    // or more turns negative and is refused by the same test as 0.
    std::int32_t rootOffset = 0;
    std::memcpy(&rootOffset, data, sizeof rootOffset);
    if (rootOffset <= 0 || static_cast<std::size_t>(rootOffset) >= size) return refuse();

    // The reader accesses scalars in place: keep the buffer 8-byte aligned in memory.
    std::vector<std::uint8_t> aligned;
    if (reinterpret_cast<std::uintptr_t>(data) % 8 != 0) {
        // `aligned` is declared outside this block because `data` points into it until read_table
        // has finished copying.
        aligned.assign(data, data + size);
        data = aligned.data();
    }
    flatbuffers::Verifier verifier(data, size);
    if (!fbz::VerifyZDCMetadataBuffer(verifier)) return refuse();
    const fbz::ZDCMetadata* table = fbz::GetZDCMetadata(data);
    // The order matters: the range check follows pointers that the presence check has just shown
    // to be set.
    if (!has_required_fields(*table) || !times_in_range(*table)) return refuse();
    try {
        return read_table(*table);
    } catch (const std::exception&) {
        // A file MD5 text that no job of this program could have had.
        return refuse();
    }
}

// The copy is needed because the builder, and the buffer it owns, is gone when this returns.
std::vector<std::uint8_t> zdc_flatbuffer_bytes(const ZDCMetadata& record) {
    auto fbb = ZDCMetadata::toFlatBuffer(record);
    return std::vector<std::uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// Hashes a fresh serialisation, so whatever toFlatBuffer writes counts, including uuid, timestamp
// and the two stored hashes. Set those fields before calling, as changing one afterwards gives a
// different result.
std::string plain_zdc_hash(const ZDCMetadata& record) {
    auto fbb = ZDCMetadata::toFlatBuffer(record);
    return blake3_hex(fbb.GetBufferPointer(), fbb.GetSize());
}

}  // namespace zelvane

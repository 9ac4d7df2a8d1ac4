// Finalisation: the merged collection is checked tile by tile, moved to the public directory with
// fresh index files and a clear collection-details file, recorded in the cloud, and the stage-one
// fragments are removed. It may run again after any partial run: fragments already moved are
// taken from the public directory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "cloud/table_client.hpp"
#include "cloud/zdc_cloud_item.hpp"
#include "data/collection_files.hpp"
#include "data/durable_file.hpp"
#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/index_files.hpp"
#include "engine/engine.hpp"

namespace zelvane {

namespace fs = std::filesystem;

namespace {

// Reads the chunks of index records from their fragments, each opened once, and checks their
// BLAKE3. A fragment is read in the prep directory, or in the public one when an earlier run
// already moved it there.
class ChunkChecker {
public:
    ChunkChecker(const std::shared_ptr<spdlog::logger>& logger, const char* what) : logger_(logger), what_(what) {}
    ~ChunkChecker() {
        for (auto& [n, f] : files_) std::fclose(f);
    }
    ChunkChecker(const ChunkChecker&) = delete;
    ChunkChecker& operator=(const ChunkChecker&) = delete;

    template <typename PathOf>
    bool check(std::uint64_t file, std::uint64_t start, std::uint64_t size, const Digest32& hash, PathOf path_of) {
        std::FILE* f = nullptr;
        if (auto it = files_.find(file); it != files_.end()) {
            f = it->second;
        } else {
            std::string path = path_of(file, false);
            if (!fs::exists(path) && fs::exists(path_of(file, true))) path = path_of(file, true);
            f = std::fopen(path.c_str(), "rb");
            if (f == nullptr) {
                logger_->error("Failed to open file in validate {}: {}", what_, path);
                return false;
            }
            files_[file] = f;
        }
        const int status = seek_file(f, static_cast<std::int64_t>(start), SEEK_SET);
        if (status != 0) {
            logger_->error("Failed to seek in file in validate {}: status {}", what_, status);
            return false;
        }
        if (std::ferror(f) != 0) {
            logger_->error("Failed to seek in file in validate {}: ferror {}", what_, std::ferror(f));
            return false;
        }
        buffer_.resize(size);
        const std::size_t got = size == 0 ? 0 : std::fread(buffer_.data(), 1, size, f);
        if (got != size) {
            logger_->error("Failed to read file in validate {}: bytes_read {} vs {}", what_, got, size);
            return false;
        }
        Digest32 digest{};
        blake3_hash(buffer_.data(), size, digest);
        if (hashes_differ(digest, hash)) {
            logger_->error("Hash mismatch in validate {}", what_);
            return false;
        }
        return true;
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    const char* what_;
    std::map<std::uint64_t, std::FILE*> files_;
    std::vector<std::uint8_t> buffer_;
};

// Moves fragment n from prep to public, as the cases of a fresh or a repeated run need, and cuts it
// back to the end of its last chunk (`end`): bytes after it (a fragment damaged after an earlier
// run published it) would make the collection differ from an uninterrupted run's. True when the
// fragment's bytes changed and must be flushed.
template <typename PathOf>
bool publish_fragment(std::uint64_t n, PathOf path_of, const char* prefix, std::uint64_t end,
                      const std::shared_ptr<spdlog::logger>& logger) {
    const std::string p = path_of(n, false);
    const std::string q = path_of(n, true);
    const bool have_p = fs::exists(p);
    const bool have_q = fs::exists(q);
    if (have_p && have_q) {
        logger->debug("{}public and prep {} exists. Overwrite", prefix, n);
    } else if (have_p) {
        logger->debug("{}prep {} exists. Move to public", prefix, n);
    } else if (have_q) {
        logger->debug("{}pub {} exists and prep does not exist. Skip", prefix, n);
    }
    if (have_p || !have_q) fs::rename(p, q);  // both missing: the file system's error
    const auto size = fs::file_size(q);
    if (size <= end) return false;
    logger->warn("{}pub {} holds {} bytes after its last tile: cut back to {}", prefix, n, size - end, end);
    fs::resize_file(q, end);
    return true;
}

// Flushes a file written or cut here to the disk; throws naming it.
void sync_path(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && sync_descriptor(fd, path);
    const int e = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error(fmt::format("Failed to flush {}: {}", path, std::strerror(e)));
}

void sync_dir(const std::string& path) {
    if (!sync_directory(path))
        throw std::runtime_error(fmt::format("Failed to flush {}: {}", path, std::strerror(errno)));
}

// The end of the last chunk of each fragment.
template <typename Set, typename Start>
std::map<std::uint64_t, std::uint64_t> fragment_ends(const Set& records, Start start) {
    std::map<std::uint64_t, std::uint64_t> ends;
    for (const auto& r : records) {
        std::uint64_t& e = ends[r->file];
        e = std::max(e, start(*r) + r->sizeBytes);
    }
    return ends;
}

}  // namespace

bool Engine::validate_zds(const ZelMetadatumSetPtr& records) {
    if (!records) return false;
    ChunkChecker checker(logger, "zds");
    const std::string id = records->empty() ? std::string() : get_collection_id();
    const auto path_of = [&](std::uint64_t n, bool pub) { return zds_path(pub ? public_dir : prep_dir, id, n, false); };
    for (const auto& r : *records) {
        if (!checker.check(r->file, r->startBytes, r->sizeBytes, r->hash, path_of)) return false;
    }
    return true;
}

bool Engine::validate_iqs(const IQMetadatumSetPtr& records) {
    if (!records) return false;
    ChunkChecker checker(logger, "iqs");
    const std::string id = records->empty() ? std::string() : get_collection_id();
    const auto path_of = [&](std::uint64_t n, bool pub) { return iqs_path(pub ? public_dir : prep_dir, id, n, false); };
    for (const auto& r : *records) {
        if (!checker.check(r->file, r->startByte, r->sizeBytes, r->hash, path_of)) return false;
    }
    return true;
}

cloud::Outcome<cloud::Empty> Engine::update_plain_zdc_hash(const std::shared_ptr<ZDCMetadata>& metadata) {
    cloud::AttributeMap details;
    cloud::zdc_to_dynamo(*metadata, details);
    const auto builder = ZDCMetadata::toFlatBuffer(*metadata);
    const std::string plain_hash = blake3_hex(builder.GetBufferPointer(), builder.GetSize());
    const auto client = table_client();
    if (!client) return cloud::CloudError{cloud::ErrorKind::Credentials, 0, "", "no table client"};
    cloud::PutItemRequest put;
    put.table = collections_table;
    put.item = {{"uuid", cloud::AttributeValue::s(metadata->uuid)},
                {"collection_id", cloud::AttributeValue::s(metadata->basename)},
                {"plain_zdc_hash", cloud::AttributeValue::s(plain_hash)},
                {"metadata", cloud::AttributeValue::m(std::move(details))}};
    put.condition_expression = "collection_id = :collection_id";
    put.expression_attribute_values = {{":collection_id", cloud::AttributeValue::s(metadata->basename)}};
    return client->put_item(put);
}

void Engine::finalize_and_cleanup(const std::shared_ptr<ZDCMetadata>& metadata) {
    logger->debug("Engine::finalize_and_cleanup()");
    finalize_progress.start_time = StageProgress::now_seconds();
    const std::string id = metadata->basename;
    save_finalize_checkpoint(prep_dir, metadata, 0, logger);
    reached("finalize_0");

    // Everything is checked before anything is published: a failure leaves the public directory
    // as it was.
    const std::string prep_zdm = zdm_path(prep_dir, id, false);
    logger->debug("finalize_and_cleanup loading {}", prep_zdm);
    const auto records = loadZDM(prep_zdm, false, logger, 0, metadata->zdmHash);
    if (!records || records->empty()) {
        logger->error("Failed to load .zdm metadata during finalize_and_cleanup: {}", prep_zdm);
        throw std::runtime_error("Failed to load metadata");
    }
    logger->debug("finalize_and_cleanup validating zds hashes");
    if (!validate_zds(records)) throw std::runtime_error(".zds hashes failed validation");

    const std::string prep_iqm = iqm_path(prep_dir, id, false);
    const std::string pub_iqm = iqm_path(public_dir, id, false);
    IQMetadatumSetPtr iq;
    if (metadata->enableIQ) {
        if (fs::exists(prep_iqm)) {
            iq = loadIQM(prep_iqm, false, logger, 0, metadata->iqmHash);
        } else if (fs::exists(pub_iqm)) {
            iq = loadIQM(pub_iqm, false, logger, 0, metadata->iqmHash);
        } else {
            logger->error("IQ metadata does not exist: {}", prep_iqm);
            throw std::runtime_error("IQ metadata does not exist");
        }
        if (!iq) {
            logger->error("Failed to load .iqm metadata during finalize_and_cleanup: {}", prep_iqm);
            throw std::runtime_error("Failed to load .iqm metadata");
        }
        if (!validate_iqs(iq)) throw std::runtime_error(".iqs hashes failed validation");
    }

    const std::string prep_uuid = uuid_path(prep_dir, id);
    const std::string pub_uuid = uuid_path(public_dir, id);
    if (!fs::exists(prep_uuid) && !fs::exists(pub_uuid)) {
        logger->error("UUID file does not exist: {}", prep_uuid);
        throw std::runtime_error("UUID file does not exist");
    }

    const std::string pub_zdm = zdm_path(public_dir, id, false);
    std::string zdm_hash;
    if (!saveZDM(pub_zdm, records, logger, &zdm_hash))
        throw std::runtime_error(fmt::format("Failed to write {}", pub_zdm));
    metadata->zdmHash = zdm_hash;
    std::vector<std::string> written = {pub_zdm};
    const auto& last = *records->rbegin();
    metadata->maxTimeZoom = last->tz;
    metadata->maxFreqZoom = last->fz;
    // The highest fragment number, wherever its record lies in index order.
    const auto zds_ends = fragment_ends(*records, [](const ZelMetadatum& r) { return r.startBytes; });
    const std::uint64_t top = zds_ends.rbegin()->first;
    finalize_progress.file_count = top + 1;
    const auto zds_of = [&](std::uint64_t n, bool pub) { return zds_path(pub ? public_dir : prep_dir, id, n, false); };
    for (std::uint64_t n = 0; n <= top; ++n) {
        finalize_progress.file_index = n;
        const auto it = zds_ends.find(n);
        if (publish_fragment(n, zds_of, "", it != zds_ends.end() ? it->second : ~std::uint64_t{0}, logger)) {
            written.push_back(zds_of(n, true));
        }
    }

    if (metadata->enableIQ) {
        std::string iqm_hash;
        if (!saveIQM(pub_iqm, iq, logger, &iqm_hash))
            throw std::runtime_error(fmt::format("Failed to write {}", pub_iqm));
        metadata->iqmHash = iqm_hash;
        written.push_back(pub_iqm);
        const auto iqs_of = [&](std::uint64_t n, bool pub) {
            return iqs_path(pub ? public_dir : prep_dir, id, n, false);
        };
        const auto iqs_ends = fragment_ends(*iq, [](const IQMetadatum& r) { return r.startByte; });
        if (!iq->empty()) {
            for (std::uint64_t n = 0; n <= iqs_ends.rbegin()->first; ++n) {
                const auto it = iqs_ends.find(n);
                if (publish_fragment(n, iqs_of, "iq ", it != iqs_ends.end() ? it->second : ~std::uint64_t{0}, logger)) {
                    written.push_back(iqs_of(n, true));
                }
            }
        }
    }

    // The clear details first, checked, and only then their hash in the cloud record: the record
    // never names a file that is not there.
    if (!write_collection_details(public_dir, metadata, logger, false)) {
        throw std::runtime_error("Failed to write the collection details in clear");
    }
    const auto builder = ZDCMetadata::toFlatBuffer(*metadata);
    const std::string plain_hash = blake3_hex(builder.GetBufferPointer(), builder.GetSize());
    if (blake3_file_hex(zdc_path(public_dir, id)) != plain_hash) {
        throw std::runtime_error("The collection details in clear do not read back");
    }
    const auto put = update_plain_zdc_hash(metadata);
    if (!put) {
        if (put.kind() == cloud::ErrorKind::ConditionalCheckFailed) {
            logger->error("Failed to put {} in {} during finalize: Conditional check failed", id, collections_table);
        } else {
            logger->error("Failed to put {} in {} during finalize: {}", id, collections_table, put.message());
        }
        throw std::runtime_error("Failed to save .zdc details to DynamoDB in finalize");
    }
    logger->debug("Saved .zdc metadata to DynamoDB in finalize");

    if (fs::exists(prep_uuid)) fs::rename(prep_uuid, pub_uuid);
    // The published step names the public files: they, and the moves, reach the disk first.
    for (const auto& path : written) sync_path(path);
    sync_dir(public_dir);
    sync_dir(prep_dir);
    save_finalize_checkpoint(prep_dir, metadata, 1, logger);
    reached("finalize_1");

    const fs::path fragmented = fs::path(prep_dir) / "fragmented";
    if (fs::is_directory(fragmented)) {
        std::vector<fs::path> doomed;
        for (const auto& entry : fs::directory_iterator(fragmented)) {
            if (entry.path().filename().string().rfind(id, 0) == 0) doomed.push_back(entry.path());
        }
        for (const auto& path : doomed) {
            logger->debug("deleting {}", path.string());
            fs::remove(path);
        }
        sync_dir(fragmented.string());
    }
    save_finalize_checkpoint(prep_dir, metadata, 2, logger);
    reached("finalize_2");
}

}  // namespace zelvane

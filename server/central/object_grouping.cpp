/*
 * Sorts archive files into objects, each with its own file set, byte total and time and frequency
 * bounds, and marks files that an earlier job used or that already lie in a download directory.
 * Two sets of names are gathered from disk first, over a copy of the backend list; the grouping
 * pass then looks up the last path segment of each file's link in them. The new list is built
 * without the objects mutex and put in place under it at the end, so a reader that takes the mutex
 * meets either the old list or the finished one.
 */
#include <filesystem>
#include <string_view>

#include "central/zel_central.hpp"
#include "config/config_lock.hpp"
#include "data/collection_files.hpp"
#include "data/encryption.hpp"
#include "data/file_naming.hpp"
#include "data/zdc_metadata.hpp"

namespace zelvane {

namespace fs = std::filesystem;

namespace {

// The error_code overload turns a failed lookup into false instead of an exception, and an empty
// path counts as absent.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::exists(p, ec);
}

// Looked up by views of the records' links, so that marking a million files copies no name.
using NameSet = std::set<std::string, std::less<>>;

// The caller must have checked both the collection and its metadata for null, since both are
// dereferenced here. A name found in several collections is kept once.
void add_names(const std::shared_ptr<ZelCollection>& collection, NameSet& names, spdlog::logger& logger) {
    for (const auto& pair : collection->metadata->iqFiles) {
        logger.debug("populate_oda_objects: adding {}", pair.first);
        names.insert(pair.first);
    }
}

}  // namespace

// The pointer comes by value because its use count matters below: a caller that moves its only
// pointer in lets the set's nodes be moved instead of copied.
void ZelCentral::populate_oda_objects(std::shared_ptr<ODAFileSet> files) {
    // Copied so that the config lock is released before the directory scans, which can take long.
    std::vector<LocalBackendConfig> backends;
    {
        std::shared_lock lock(config_record_mutex());  // the configuration dialog may be writing
        backends = config_struct->server.local_backends;
    }
    NameSet previous_job_names;
    NameSet downloaded_names;

    for (const auto& backend : backends) {
        const fs::path prep_dir = backend.prep_path();
        // Kept per backend: the public scan further down skips the collections whose details were
        // already read from this backend's prep directory.
        std::set<std::string> read_stems;
        if (!is_dir(prep_dir)) {
            logger->info("populate_oda_objects: prep_dir {} does not exist", prep_dir.string());
        } else {
            for (const auto& entry : fs::directory_iterator(prep_dir)) {
                if (entry.path().extension() != ".zdc") continue;
                const std::string path = entry.path().string();
                logger->debug("populate_oda_objects: reading {}", path);
                const std::string stem = entry.path().stem().string();
                std::string uuid;
                AesKey key{};
                AesIv iv{};
                bool have_key = false;
                // An exception from the key lookup counts as a missing key, so one bad collection
                // is skipped and the scan goes on.
                try {
                    have_key = load_collection_key(prep_dir.string(), stem, uuid, key, iv);
                } catch (const std::exception& e) {
                    logger->debug("populate_oda_objects: key lookup for {}: {}", stem, e.what());
                    have_key = false;
                }
                if (!have_key) {
                    logger->debug("Failed to load encryption key for {}", path);
                    continue;
                }
                const auto collection = load_collection_details(path, logger, key.data(), iv.data());
                if (!collection || !collection->metadata) {
                    logger->error("populate_oda_objects: failed to load {}", path);
                    continue;
                }
                // Recorded only after a successful load. A collection whose prep details could not
                // be read stays out of the set and may still be picked up from the public
                // directory.
                read_stems.insert(stem);
                add_names(collection, previous_job_names, *logger);
            }
        }
        // A finished collection took its ".uuid" to the public directory, where its details lie
        // in the clear: its files were used by an earlier job just as well.
        const fs::path public_dir = backend.public_path();
        if (!is_dir(public_dir)) continue;
        for (const auto& entry : fs::directory_iterator(public_dir)) {
            if (entry.path().extension() != ".zdc") continue;
            const std::string stem = entry.path().stem().string();
            if (!is_collection_basename(stem) || read_stems.count(stem) != 0) continue;
            std::error_code ec;
            if (!fs::exists(uuid_path(public_dir.string(), stem), ec)) continue;
            const std::string path = entry.path().string();
            logger->debug("populate_oda_objects: reading {}", path);
            const auto collection = load_collection_details(path, logger, nullptr, nullptr);
            if (!collection || !collection->metadata) {
                logger->error("populate_oda_objects: failed to load {}", path);
                continue;
            }
            add_names(collection, previous_job_names, *logger);
        }
    }

    for (const auto& backend : backends) {
        const fs::path download_dir = backend.download_path();
        if (!is_dir(download_dir)) {
            logger->info("populate_oda_objects: download directory {} does not exist", download_dir.string());
            continue;
        }
        for (const auto& entry : fs::directory_iterator(download_dir)) {
            if (entry.path().extension() != ".raw") continue;
            logger->debug("populate_oda_objects: adding {}", entry.path().string());
            // The name keeps its extension, because it is compared with the last segment of a
            // link, extension included.
            downloaded_names.insert(entry.path().filename().string());
        }
    }
    logger->debug("populate_oda_objects...");

    auto list = std::make_shared<ODAObjectList>();
    // The set is ordered by object first, so an object's files arrive together: the object of a
    // file is either the last one made or a new one.
    auto object_of = [&](OpenDataArchiveFile& f) -> ODAObject& {
        // The file's extent on both axes. A centre of 1500 with a bandwidth of 200 spans 1400 to
        // 1600; a start of 1000 with a duration of 300 ends at 1300.
        const double t0 = f.start_utc;
        const double t1 = f.start_utc + f.duration;
        const double f_lo = f.center_frequency - 0.5 * f.bandwidth;
        const double f_hi = f.center_frequency + 0.5 * f.bandwidth;
        if (list->empty() || list->back()->name != f.object) {
            auto object = std::make_shared<ODAObject>();
            object->name = f.object;
            object->files = std::make_shared<ODAFileSet>();
            // The bounds start from the first file's own values; starting at zero would pin the
            // minimum at 0.
            object->time_min = t0;
            object->time_max = t1;
            object->freq_min = f_lo;
            object->freq_max = f_hi;
            list->push_back(std::move(object));
        }
        ODAObject& object = *list->back();
        object.total_bytes += f.size_bytes;
        if (t0 < object.time_min) object.time_min = t0;
        if (t1 > object.time_max) object.time_max = t1;
        if (f_lo < object.freq_min) object.freq_min = f_lo;
        if (f_hi > object.freq_max) object.freq_max = f_hi;
        if (!previous_job_names.empty() || !downloaded_names.empty()) {
            // A link ending in "/a/b.raw" gives "b.raw", and a link without a slash is taken
            // whole. The flags are only ever raised here, so a mark set earlier survives.
            const std::string_view link = f.downlink_link;
            const auto slash = link.rfind('/');
            const std::string_view name = slash == std::string_view::npos ? link : link.substr(slash + 1);
            if (previous_job_names.count(name) != 0) f.in_previous_job = true;
            if (downloaded_names.count(name) != 0) f.downloaded = true;
        }
        return object;
    };
    // Records of a shuffled list lie all over the heap in set order; each is asked for a few
    // files ahead so that its cache misses overlap the work on earlier ones.
    auto ahead = files->begin();
    // Stays up to eight records in front of the loop. With fewer than eight files it starts at the
    // end and nothing is prefetched.
    for (int k = 0; k < 8 && ahead != files->end(); ++k) ++ahead;
    auto fetch_ahead = [&] {
        if (ahead == files->end()) return;
        const OpenDataArchiveFile* r = ahead->get();
        __builtin_prefetch(&r->center_frequency);
        __builtin_prefetch(&r->object);
        __builtin_prefetch(&r->size_bytes);
        __builtin_prefetch(&r->start_utc);
        ++ahead;
    };
    if (files.use_count() == 1) {
        // Nobody else sees this set: its nodes move over in order, one at a time.
        while (!files->empty()) {
            fetch_ahead();
            // extract unlinks the node without freeing it and invalidates no iterator to other
            // nodes, so "ahead" stays valid: it was stepped past this node before the extraction.
            auto node = files->extract(files->begin());
            ODAObject& object = object_of(*node.value());
            // Files arrive in set order, so the end is the right hint and each insert avoids a
            // search. object_of has to run first, while the node still holds its file.
            object.files->insert(object.files->end(), std::move(node));
            object.num_files = object.files->size();
        }
    } else {
        for (const auto& f : *files) {
            fetch_ahead();
            ODAObject& object = object_of(*f);
            // Both sets share the same records here, so the marks made by object_of also show
            // through the caller's set.
            object.files->emplace_hint(object.files->end(), f);
            object.num_files = object.files->size();
        }
    }
    std::lock_guard lock(objects_mutex);
    oda_objects = std::move(list);
}

}  // namespace zelvane

/*
 * Brings the local archive list up to date from the download bucket and publishes its contents.
 * The local worker only reads the file at list_file_path(). The bucket worker compares md5 sums
 * first and, when they differ, lets download_s3_to_file() replace the file once its check has
 * passed. Both finish in publish_list(), which hands the parsed set to populate_oda_objects(); a
 * query that fails or is stopped on the way publishes nothing.
 */
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "archive/archive_list.hpp"
#include "central/zel_central.hpp"
#include "cloud/build_settings.hpp"
#include "cloud/http_transport.hpp"
#include "cloud/json_reply.hpp"
#include "cloud/storage_client.hpp"
#include "config/config.hpp"
#include "data/file_handle.hpp"
#include "data/hashing.hpp"

namespace zelvane {

namespace {
constexpr const char* list_file_name = "oda_files_valid.fb";
constexpr const char* list_object_key = "oda_file_lists/oda_files_valid.fb";

// Hex digits compared without regard to case: the sum the bucket announces may be written in
// either.
bool equal_hex(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts are needed because std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

std::string ZelCentral::list_file_path() const {
    return (std::filesystem::path(config_struct->share_path) / list_file_name).string();
}

void ZelCentral::query_open_data_archive_local_fbs_worker() {
    logger->debug("query_oda_local_fbs");
    const std::string path = list_file_path();
    if (!file_exists(path)) {
        logger->error("{} doesn't exist. Cannot perform query", path);
        return;
    }
    read_list_file(path, "query_open_data_archive_local_fbs_worker returned {} items",
                   "query_open_data_archive_local_fbs_worker complete.");
}

void ZelCentral::query_open_data_archive_s3_fbs_worker() {
    const std::string path = list_file_path();
    const std::string bucket = cloud::build_settings::download_bucket;
    std::string local_sum;
    // The list as read when its download was checked: the file it was read from becomes the
    // local list, so it is published from here rather than read a second time.
    std::shared_ptr<ODAFileSet> downloaded;
    if (file_exists(path)) {
        local_sum = md5_file_hex(path);
        logger->debug("current oda_file_valid.fb from s3 md5sum = {}", local_sum);
    }
    // A new round follows only a successful download: it asks for the sum again and leaves if that
    // equals the sum of the file just written. The rounds do not retry a failed download, which
    // ends the query at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string remote_sum = s3_md5sum(bucket, list_object_key);
        // Tested before the sums are compared, so that a query being stopped starts no download.
        if (cloud::request_cancelled()) {
            logger->info("query_open_data_archive_s3_fbs_worker stopped");
            return;
        }
        if (remote_sum == local_sum) {
            logger->debug("oda_file_valid.fb md5sum matches");
            break;
        }
        logger->debug("oda_file_valid.fb md5sum differs");
        // Only a list that is what the bucket announces, and that reads as a list, replaces the
        // local copy: a damaged or empty object must not take the place of a good list.
        std::string written_sum;
        const auto verify = [&](const std::string& written, std::string& why) {
            // Taken from the file on disk rather than from the received bytes, so damage done
            // while writing is noticed too.
            const std::string sum = md5_file_hex(written);
            if (remote_sum.empty() || !equal_hex(sum, remote_sum)) {
                why = fmt::format("its md5 sum {} is not the announced {}", sum, cloud::log_excerpt(remote_sum, 64));
                return false;
            }
            try {
                downloaded = load_archive_list_file(written);
            } catch (const std::runtime_error& e) {
                why = e.what();
                return false;
            }
            written_sum = sum;
            return true;
        };
        // Lets go of the set from an earlier round before the next list is parsed, so that the two
        // are not held in memory together.
        downloaded.reset();
        if (!download_s3_to_file(bucket, list_object_key, path, true, verify)) {
            logger->error("{} download failed. Cannot perform query", path);
            return;
        }
        local_sum = written_sum;  // the checked file's, now at path
    }
    // The loop can also end after its third download, whose sum no round has compared with the
    // bucket again; this last request does.
    const std::string remote_sum = s3_md5sum(bucket, list_object_key);
    if (remote_sum != local_sum) {
        logger->error("{} download failed. Cannot perform query", path);
        return;
    }
    logger->debug("oda_file_valid.fb md5sum matches");
    // Empty when the local copy matched from the start; the list is then read from disk below.
    if (downloaded) {
        publish_list(path, std::move(downloaded), "query_open_data_archive_s3_fbs_worker returned {} items",
                     "query_open_data_archive_s3_fbs_worker complete");
        return;
    }
    read_list_file(path, "query_open_data_archive_s3_fbs_worker returned {} items",
                   "query_open_data_archive_s3_fbs_worker complete");
}

std::string ZelCentral::s3_md5sum(const std::string& bucket, const std::string& key) {
    const auto client = storage_client();
    if (!client) {
        logger->error("s3_md5sum failed: {}", "no storage client (not signed in)");
        return {};
    }
    // Asks for the object's head only, so a comparison does not transfer the list. An empty result
    // stands for a missing client or a failed request, whereas a missing md5 entry throws.
    const auto outcome = client->head_object(bucket, key);
    if (!outcome) {
        logger->error("s3_md5sum failed: {}", outcome.message());
        return {};
    }
    // A list object without its sum is a fault of the bucket: the query ends (the worker logs it).
    const auto& metadata = outcome.value().metadata;
    const auto sum = metadata.find("md5");
    if (sum == metadata.end()) throw std::out_of_range(fmt::format("s3_md5sum: {} carries no md5 metadata", key));
    return sum->second;
}

bool ZelCentral::download_s3_to_file(const std::string& bucket, const std::string& key, const std::string& path,
                                     bool overwrite, const DownloadCheck& verify) {
    logger->debug("download_s3_to_file{}", key);
    // An existing file that may not be overwritten counts as success, and verify is not run on it.
    if (!overwrite && file_exists(path)) {
        logger->debug("{} already exists. Skipping download", path);
        return true;
    }
    logger->debug("Downloading {} to {}", key, path);
    const auto client = storage_client();
    if (!client) {
        logger->error("download_s3_to_file: Failed to download {}: {}", key, "no storage client (not signed in)");
        return false;
    }
    const auto outcome = client->get_object(bucket, key);
    if (!outcome) {
        logger->error("download_s3_to_file: Failed to download {}: {}", key, outcome.message());
        return false;
    }
    // The earlier file stays whole until the new one is complete on disk and has passed its check.
    const auto& body = outcome.value().body;
    // Lies beside the target, so the rename below stays within one file system and replaces the
    // old file in a single step.
    const std::string aside = path + ".tmp";
    const auto remove_aside = [&aside] {
        // The error is dropped because the failure that led here has already been logged.
        std::error_code ignored;
        std::filesystem::remove(aside, ignored);
    };
    {
        FileHandle f = FileHandle::open(aside, "wb");
        if (!f) {
            logger->error("download_s3_to_file: Failed to open {}", aside);
            return false;
        }
        // An empty body skips fwrite and leaves an empty file for verify to judge. fflush hands
        // the buffered bytes to the system and fsync then puts them on disk, in that order and
        // before the rename, so that after a crash the final name does not point at half-written
        // data.
        const bool written = (body.empty() || std::fwrite(body.data(), 1, body.size(), f.get()) == body.size()) &&
                             std::fflush(f.get()) == 0 && fsync(fileno(f.get())) == 0;
        // Copied before close(), which may overwrite errno.
        const std::string reason = std::strerror(errno);
        // close() stands first so that it runs even after a failed write; with the operands
        // swapped, the short circuit would skip it.
        if (!f.close() || !written) {
            logger->error("download_s3_to_file: Failed to write {}: {}", aside, reason);
            remove_aside();
            return false;
        }
    }
    std::string why;
    // Without a verify function the download is accepted as written.
    if (verify && !verify(aside, why)) {
        logger->error("download_s3_to_file: {} does not verify ({}); {} is kept as it was", key, why, path);
        remove_aside();
        return false;
    }
    std::error_code ec;
    std::filesystem::rename(aside, path, ec);
    if (ec) {
        logger->error("download_s3_to_file: Failed to write {}: {}", path, ec.message());
        remove_aside();
        return false;
    }
    logger->debug("Downloaded {} to {}", key, path);
    return true;
}

void ZelCentral::read_list_file(const std::string& path, const char* returned_text, const char* complete_text) {
    std::shared_ptr<ODAFileSet> files;
    try {
        files = load_archive_list_file(path);
    } catch (const ArchiveListError& e) {
        logger->error("Could not verify {}", path);
        logger->error("{}: {}", path, e.what());
        return;
    } catch (const std::runtime_error& e) {
        logger->error("{}", e.what());  // "Failed to open {}" / "Failed to read {}"
        return;
    }
    // Outside the try block, so an exception from publishing is not logged here as an unreadable
    // list.
    publish_list(path, std::move(files), returned_text, complete_text);
}

void ZelCentral::publish_list(const std::string& path, std::shared_ptr<ODAFileSet> files, const char* returned_text,
                              const char* complete_text) {
    logger->debug("Reading data from {}", path);
    // The text arrives as a parameter, so its format is checked at run time; it needs a
    // placeholder for the count. The size is logged before the set is moved away on the next line.
    logger->debug(fmt::runtime(returned_text), files->size());
    populate_oda_objects(std::move(files));
    logger->debug(complete_text);
}

}  // namespace zelvane

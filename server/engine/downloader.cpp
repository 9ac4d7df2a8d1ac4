#include "engine/downloader.hpp"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/http_transport.hpp"
#include "cloud/json_reply.hpp"
#include "config/logger_registry.hpp"
#include "data/hashing.hpp"
#include "engine/streaming_md5.hpp"

namespace zelvane {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::int64_t head_bytes = 10000;
constexpr const char* switch_key = "ALLOW_VOV_DOWNLOADS";
constexpr const char* switch_proceed = "PROCEED\n";
constexpr const char* throttle_function = "throttle_vov_download_func";
// The job's text when a control could not be read at all (no connection, no sign-in): the rule
// stands (downloads stop), but the user is told it was not the maker's decision.
constexpr const char* switch_unreachable_text =
    "The download permission switch could not be reached ({}), so the downloads were stopped. "
    "Please check the network connection and start the job again.";
constexpr const char* function_unreachable_text =
    "The download throttling service could not be reached ({}), so the downloads were stopped. "
    "Please check the network connection and start the job again.";

// A name that stays inside the download directory and means the same file everywhere.
bool plain_file_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Size of a regular file, or -1 when it is missing or not a regular file.
std::int64_t regular_file_size(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return -1;
    const auto s = fs::file_size(path, ec);
    return ec ? -1 : static_cast<std::int64_t>(s);
}

std::uint64_t local_size_of(const std::string& path) {
    const auto s = regular_file_size(path);
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string http_error_text(long http, const std::string& link) {
    return fmt::format(
        "A {} HTTP error occurred while downloading {}. If it persists, please tell us about it through the Zelvane "
        "support page so that we can look into it.",
        http, link);
}

}  // namespace

namespace {

// The first body bytes of a 200 or 206 reply: is it the part of the file that was asked for? A
// 206 must begin at the byte the file ends at. A 200 to a ranged request is the whole file (the
// server ignored the range): the bytes on disk are only a prefix of it, so the file is emptied and
// written again from the start, as download tools do. False when the reply cannot be used.
bool begin_body(DownloadTransfer& t, long status) {
    if (status == 206) {
        if (t.reply_range_start != static_cast<std::int64_t>(t.offset)) {
            t.range_refused = true;
            return false;
        }
        return true;
    }
    if (t.offset == 0) return true;
    if (std::fflush(t.file) != 0 || ftruncate(fileno(t.file), 0) != 0) {
        t.write_failed = true;
        return false;
    }
    // The file is open for appending, so the next write lands at its new end: byte 0.
    t.md5_stream = std::make_unique<StreamingMd5>(t.path, 0);
    t.offset = 0;
    t.restarted = true;
    std::lock_guard lock(t.transfer_mutex);
    t.prior_bytes = 0;
    return true;
}

// "bytes FIRST-LAST/SIZE": FIRST, or -1 when the value has another form.
std::int64_t content_range_start(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (!value.starts_with("bytes ")) return -1;
    value.remove_prefix(6);
    std::int64_t first = 0;
    std::size_t digits = 0;
    for (; digits < value.size() && value[digits] >= '0' && value[digits] <= '9' && digits < 18; ++digits)
        first = first * 10 + (value[digits] - '0');
    return digits > 0 && digits < value.size() && value[digits] == '-' ? first : -1;
}

}  // namespace

std::size_t download_header_callback(char* data, std::size_t size, std::size_t count, DownloadTransfer* t) {
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t->reply_range_start = -1;  // a new reply (after a redirect or a 100 Continue)
    } else if (line.size() > 14 && strncasecmp(line.data(), "content-range:", 14) == 0) {
        t->reply_range_start = content_range_start(line.substr(14));
    }
    return n;
}

std::size_t download_write_callback(char* data, std::size_t size, std::size_t count, DownloadTransfer* t) {
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 && status != 206) {
        // The server's error text: not file data, and the next attempt resumes from the file's size.
        t->discarded_bytes += n;
        return n;
    }
    if (!t->body_started) {
        t->body_started = true;
        if (!begin_body(*t, status)) return 0;
    }
    t->received_bytes += n;
    // Never past the expected size: a longer body is an error for this file, not an endless file.
    const std::uint64_t room = t->size > t->offset + t->written_bytes ? t->size - t->offset - t->written_bytes : 0;
    const std::size_t fits = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
    const std::size_t written = fits > 0 ? std::fwrite(data, 1, fits, t->file) : 0;
    if (written != fits) t->write_failed = true;
    if (written > 0 && t->md5_stream) t->md5_stream->feed(data, written);
    t->written_bytes += written;
    if (fits < n) t->overrun = true;
    return written;
}

Downloader::Downloader(DownloadManager& manager, fs::path download_dir, DownloadSettings settings, DownloadHooks hooks,
                       std::shared_ptr<spdlog::logger> logger)
    : manager_(manager),
      download_dir_(std::move(download_dir)),
      settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      logger_(std::move(logger)) {}

Downloader::~Downloader() {
    stop_heartbeat();
    if (multi_handle_ != nullptr) curl_multi_cleanup(multi_handle_);
}

fs::path Downloader::download_file_path(const fs::path& download_dir, const std::string& link) {
    const auto slash = link.rfind('/');
    const std::string name = slash == std::string::npos ? link : link.substr(slash + 1);
    if (!plain_file_name(name))
        throw std::runtime_error(fmt::format("Download link {} does not end in a plain file name", link));
    return download_dir / name;
}

std::string Downloader::download_identity() const {
    std::lock_guard lock(manager_.download_mutex);
    return fmt::format("{}-{}", settings_.run_uuid, manager_.names_hash);
}

DownloadFileState Downloader::download_stage(const std::vector<DownloadSource>& files, std::uint64_t names_hash) {
    manager_.clear();
    std::vector<DownloadRequest> requests;
    std::set<std::string> names;
    std::uint64_t number = 0;
    for (const auto& f : files) {
        DownloadRequest r;
        r.link = f.link;
        r.path = download_file_path(download_dir_, f.link).string();
        r.size = f.size;
        r.md5 = f.md5;
        r.file_number = ++number;
        if (!names.insert(r.path).second)
            throw std::runtime_error(
                fmt::format("Two files of the job share the name {}", fs::path(r.path).filename().string()));
        requests.push_back(std::move(r));
    }
    {
        std::lock_guard lock(manager_.download_mutex);
        manager_.names_hash = names_hash;
        manager_.file_count = files.size();
        manager_.requests = std::move(requests);
    }
    DownloadFileState result = DownloadFileState::UNKNOWN;
    for (int attempt = 0; attempt < settings_.attempts; ++attempt) {
        result = download_many(1);
        const StopReason reason = stop_reason();
        if (reason != StopReason::CONTINUE) {
            if (hooks_.stop_running) hooks_.stop_running();
            logger_->info("Download stopped");
            switch (reason) {
                case StopReason::USER_REQUEST:
                case StopReason::ENGINE_DESTRUCT: return DownloadFileState::STOPPED;
                case StopReason::PREVENT_SWITCH:
                case StopReason::THROTTLE_SWITCH:
                    // The job's text says whether a control said no (none: its state's own text) or
                    // could not be reached, whatever an earlier failure of the attempt had set.
                    set_error_msg(stop_cause());
                    return reason == StopReason::PREVENT_SWITCH ? DownloadFileState::PREVENTED
                                                                : DownloadFileState::THROTTLED;
                default: return DownloadFileState::UNKNOWN;
            }
        }
        if (result == DownloadFileState::SUCCESS) return result;
    }
    if (hooks_.stop_running) hooks_.stop_running();
    return result;
}

DownloadFileState Downloader::download_many(std::int32_t max_connections) {
    logger_->debug("Setup download");
    if (hooks_.set_stage_download) hooks_.set_stage_download();
    {
        std::lock_guard lock(manager_.download_mutex);
        manager_.files.clear();
    }
    if (multi_handle_ != nullptr) {
        curl_multi_cleanup(multi_handle_);
        multi_handle_ = nullptr;
    }
    start_heartbeat();

    DownloadFileState exit_code = DownloadFileState::UNKNOWN;
    bool normal_end = false;
    try {
        multi_handle_ = curl_multi_init();
        if (multi_handle_ == nullptr) {
            logger_->error("Failed to initialized downloader");
            stop_heartbeat();
            return DownloadFileState::CURL_ERROR;
        }
        curl_multi_setopt(multi_handle_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(max_connections));
        curl_multi_setopt(multi_handle_, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
        curl_multi_setopt(multi_handle_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);

        std::deque<DownloadRequest> pending;
        {
            std::lock_guard lock(manager_.download_mutex);
            pending.assign(manager_.requests.begin(), manager_.requests.end());
        }
        for (std::int32_t i = 0; i < max_connections && !pending.empty(); ++i) make_transfer(pending);

        int still_running = 0;
        curl_multi_perform(multi_handle_, &still_running);
        for (;;) {
            bool idle;
            {
                std::lock_guard lock(manager_.download_mutex);
                idle = manager_.transfers.empty();
            }
            if (idle && pending.empty()) {
                normal_end = true;
                break;
            }
            // A file whose transfer could not be set up must not leave the loop waiting for
            // a transfer that never comes.
            if (idle) make_transfer(pending);
            {
                std::lock_guard lock(manager_.download_mutex);
                for (auto& f : manager_.files) {
                    if (f.md5_result.valid() && f.md5_actual.empty() &&
                        f.md5_result.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
                        f.md5_actual = f.md5_result.get();
                        f.md5_progress = 100.0;
                    }
                }
            }
            if (stop_reason() != StopReason::CONTINUE) {
                logger_->info("Download stopped inside download_many loop");
                exit_code = DownloadFileState::STOPPED;
                break;
            }
            const CURLMcode pc = curl_multi_poll(multi_handle_, nullptr, 0,
                                                 static_cast<int>(settings_.poll_wait.count()), nullptr);
            if (pc != CURLM_OK) {
                logger_->error("curl_multi_poll: {}", curl_multi_strerror(pc));
                exit_code = DownloadFileState::CURL_ERROR;
                break;
            }
            curl_multi_perform(multi_handle_, &still_running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_handle_, &left)) {
                if (msg->msg == CURLMSG_DONE) finished_transfer(msg->easy_handle, msg->data.result, pending);
            }
        }
    } catch (...) {
        std::vector<std::unique_ptr<DownloadTransfer>> gone;
        {
            std::lock_guard lock(manager_.download_mutex);
            gone.swap(manager_.transfers);
        }
        for (auto& t : gone) t->close(multi_handle_);
        gone.clear();
        if (multi_handle_ != nullptr) curl_multi_cleanup(multi_handle_);
        multi_handle_ = nullptr;
        stop_heartbeat();
        throw;
    }

    logger_->debug("Exited still_running download loop");
    std::vector<std::unique_ptr<DownloadTransfer>> gone;
    {
        std::lock_guard lock(manager_.download_mutex);
        for (auto& t : manager_.transfers) {
            logger_->debug("Cleaning up active download {}", t->file_number);
            t->close(multi_handle_);
        }
        logger_->debug("Clearing {} active downloads", manager_.transfers.size());
        gone.swap(manager_.transfers);
    }
    gone.clear();  // the digests of cut-off transfers are abandoned outside the lock
    curl_multi_cleanup(multi_handle_);
    multi_handle_ = nullptr;
    stop_heartbeat();

    // Final pass: every file without a verdict gets one, and a summary.
    std::size_t count = 0;
    {
        std::lock_guard lock(manager_.download_mutex);
        count = manager_.files.size();
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::string link, path, md5, actual;
        std::uint64_t size = 0, number = 0;
        std::int32_t curl_code = 0;
        std::int64_t http_code = 0;
        std::future<std::string> pending_md5;
        {
            std::lock_guard lock(manager_.download_mutex);
            DownloadFile& f = manager_.files[i];
            logger_->debug("Checking result {}", f.file_number);
            if (f.state != DownloadFileState::UNKNOWN) continue;
            logger_->debug("result {} in unknown state", f.file_number);
            if (f.md5_result.valid()) {
                logger_->debug("Waiting for md5 for {}", f.file_number);
                pending_md5 = std::move(f.md5_result);
            } else if (f.md5_actual.empty()) {
                logger_->debug("md5 future not valid");
            }
        }
        // The digest is awaited without the lock, so the window keeps drawing meanwhile.
        const bool waited = pending_md5.valid();
        const std::string digest = waited ? pending_md5.get() : std::string();
        {
            std::lock_guard lock(manager_.download_mutex);
            DownloadFile& f = manager_.files[i];
            if (waited) {
                f.md5_actual = digest;
                f.md5_progress = 100.0;
            }
            link = f.link;
            path = f.path;
            number = f.file_number;
            md5 = f.md5;
            size = f.size;
            curl_code = f.curl_code;
            http_code = f.http_code;
            actual = f.md5_actual;
            if (!actual.empty() && md5_equal(actual, md5)) {
                f.state = DownloadFileState::SUCCESS;
            } else {
                f.state = DownloadFileState::MD5_MISMATCH;
            }
        }
        if (!actual.empty() && md5_equal(actual, md5)) {
            logger_->info("Download succeeded");
        } else {
            logger_->error("MD5 sum mismatch: {} vs {} for file {}", actual, md5, link);
            // A complete file with the wrong digest would fail every later check as well: it goes,
            // so that the next attempt (or job) fetches it again.
            std::error_code ec;
            const bool removed = actual.empty() ? false : fs::remove(path, ec);
            set_error_msg(
                fmt::format("The download claimed to be successful, but {} had an unexpected MD5 sum: {} vs {}. {}",
                            link, actual, md5,
                            removed ? "The file was removed so that it is downloaded again."
                                    : "You can try to download it again."));
        }
        const std::uint64_t local = local_size_of(path);
        logger_->debug("Notify download complete for {}", number);
        send_download_summary(link, curl_code, http_code, local, size, actual, md5);
    }

    if (!normal_end) {
        logger_->debug("state != DownloadFileState::UNKNOWN. Returning");
        return exit_code;
    }
    logger_->debug("Determining download result states");
    std::lock_guard lock(manager_.download_mutex);
    for (const auto& f : manager_.files) {
        if (f.state != DownloadFileState::SUCCESS) return f.state;
    }
    return manager_.files.size() == manager_.file_count ? DownloadFileState::SUCCESS : DownloadFileState::INCOMPLETE;
}

void Downloader::make_transfer(std::deque<DownloadRequest>& pending) {
    while (!pending.empty()) {
        const DownloadRequest& front = pending.front();
        if (regular_file_size(front.path) == static_cast<std::int64_t>(front.size)) {
            logger_->debug("{} already downloaded. Check its md5 sum...", front.file_number);
            DownloadFile f(front);
            f.md5_progress = 1.0;
            f.md5_result = std::async(std::launch::async, [p = front.path] { return md5_file_hex(p); });
            {
                std::lock_guard lock(manager_.download_mutex);
                manager_.files.push_back(std::move(f));
            }
            pending.pop_front();
            continue;
        }
        const std::int64_t local = regular_file_size(front.path);
        if (local > static_cast<std::int64_t>(front.size)) {
            // More bytes than the archive's file has: they cannot be resumed, and the file is not
            // ours to throw away (the archive's size may be the wrong one), so it is left alone.
            logger_->error("{} holds {} bytes, more than the expected {}", front.path, local, front.size);
            set_error_msg(
                fmt::format("The local file {} is larger than the expected {} bytes. Remove it to download it again.",
                            front.path, front.size));
            DownloadFile f(front);
            f.state = DownloadFileState::SIZE_MISMATCH;
            {
                std::lock_guard lock(manager_.download_mutex);
                manager_.files.push_back(std::move(f));
            }
            pending.pop_front();
            continue;
        }
        logger_->debug("Make transfer for {}", front.file_number);
        auto t = setup_transfer(front);
        pending.pop_front();
        if (!t) continue;  // no record for this file; try the next one rather than wait for nothing
        logger_->debug("Start transfer for {}", t->file_number);
        curl_multi_add_handle(multi_handle_, t->easy);
        std::lock_guard lock(manager_.download_mutex);
        manager_.transfers.push_back(std::move(t));
        return;
    }
}

std::unique_ptr<DownloadTransfer> Downloader::setup_transfer(const DownloadRequest& request) {
    auto t = std::make_unique<DownloadTransfer>(request);
    const bool probe = !settings_.head_probe_domain.empty() &&
                       request.link.find(settings_.head_probe_domain) != std::string::npos;
    const char* mode = "wb";
    std::int64_t offset = 0;
    std::error_code ec;
    const bool exists = fs::exists(request.path, ec);
    const auto s = exists && !ec ? fs::file_size(request.path, ec) : std::uintmax_t{0};
    if (!exists || ec) {
        if (probe && !ec) {
            t->range_start = 0;
            t->range_end = head_bytes;
        }
    } else if (probe) {
        if (s >= static_cast<std::uintmax_t>(head_bytes)) {
            t->range_start = static_cast<std::int64_t>(s);
            mode = "ab";
            offset = static_cast<std::int64_t>(s);
        } else {
            t->range_end = head_bytes;
        }
    } else if (s > 0) {
        mode = "ab";
        offset = static_cast<std::int64_t>(s);
    }

    t->file = std::fopen(request.path.c_str(), mode);
    if (t->file == nullptr) {
        logger_->error("Unable to fopen {}: {}", request.path, std::strerror(errno));
        return nullptr;
    }
    t->easy = curl_easy_init();
    if (t->easy == nullptr) {
        logger_->error("curl_easy_init failed");
        t->close(nullptr);
        return nullptr;
    }
    t->offset = static_cast<std::uint64_t>(offset);
    t->md5_stream = std::make_unique<StreamingMd5>(request.path, t->offset);
    {
        std::lock_guard lock(t->transfer_mutex);
        t->start_time = std::chrono::steady_clock::now();
        t->prior_bytes = offset;
    }
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->link.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &download_write_callback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &download_header_callback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // Links come from outside: plain web transfers only, for the link and every redirect.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &download_progress_callback);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 20L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024L);

    // The resume is asked for as a plain byte range, not with libcurl's resume option: with that
    // option libcurl itself fails any reply without the range ("Requested range was not delivered")
    // before its status or body is seen, so a 404 or 500 could not be told as one, and a server
    // that ignores ranges could never finish the file. The write callback checks the reply instead.
    std::string range;
    if (t->range_end != 0) {
        if (t->range_start >= t->range_end) throw std::runtime_error("Invalid start/end byte request");
        range = fmt::format("{}-{}", t->range_start, t->range_end - 1);
    } else if (t->range_start != 0) {
        range = fmt::format("{}-", t->range_start);
    } else if (offset > 0) {
        range = fmt::format("{}-", offset);
    }
    if (!range.empty()) curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());  // libcurl copies it
    if (offset > 0) logger_->debug("Resuming {} from offset {} bytes", t->link, offset);
    return t;
}

void Downloader::finished_transfer(CURL* easy, CURLcode result, std::deque<DownloadRequest>& pending) {
    logger_->debug("downloaded ended for a transfer");
    DownloadTransfer* t = nullptr;
    {
        std::lock_guard lock(manager_.download_mutex);
        for (auto& x : manager_.transfers) {
            if (x->easy == easy) t = x.get();
        }
    }
    if (t == nullptr) return;
    logger_->debug("downloaded ended for {}", t->file_number);
    DownloadFile f;
    f.link = t->link;
    f.path = t->path;
    f.size = t->size;
    f.md5 = t->md5;
    f.file_number = t->file_number;
    f.curl_code = static_cast<std::int32_t>(result);
    long http = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &http);
    f.http_code = http;
    curl_off_t announced = -1;  // the reply's Content-Length, -1 unknown
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    const bool flushed = std::fflush(t->file) == 0;
    {
        std::lock_guard lock(manager_.download_mutex);  // the panel may be reading the transfer
        if (!t->close(multi_handle_)) t->write_failed = true;
    }
    if (!flushed) t->write_failed = true;
    const std::uint64_t local = local_size_of(t->path);
    const bool head = result == CURLE_OK && http == 206 && !settings_.head_probe_domain.empty() &&
                      t->link.find(settings_.head_probe_domain) != std::string::npos && t->range_end == head_bytes;
    bool keep_record = true;
    if (head) {
        if (local == static_cast<std::uint64_t>(head_bytes)) {
            logger_->debug("Head was successfully transferred for {}", t->file_number);
            pending.push_back(DownloadRequest{t->link, t->path, t->size, t->md5, t->file_number});
            keep_record = false;
        } else {
            logger_->debug("Head attempted to transfer, but failed for {}", t->file_number);
        }
    } else if (t->range_refused) {
        f.curl_code = static_cast<std::int32_t>(CURLE_RANGE_ERROR);
        logger_->error(
            "Download failed: the server answered the request for bytes {}- of {} with bytes {}- instead. "
            "Only {} of {} bytes downloaded.",
            t->offset, t->link, t->reply_range_start, local, t->size);
        f.state = DownloadFileState::CURL_ERROR;
        set_error_msg(
            fmt::format("The server did not send the part of {} that was asked for (from byte {} on). "
                        "You can try to download it again.",
                        t->link, t->offset));
    } else if (t->overrun) {
        // The reply is longer than the archive's file: a size mismatch, whatever libcurl made of the
        // bytes that were refused. Its size as announced, or at least what arrived.
        const std::uint64_t reply_size = std::max<std::uint64_t>(
            t->offset + t->received_bytes, announced >= 0 ? t->offset + static_cast<std::uint64_t>(announced) : 0);
        logger_->warn("Unexpected number of bytes downloaded: {} vs {}", reply_size, t->size);
        f.state = DownloadFileState::SIZE_MISMATCH;
        set_error_msg(fmt::format("The download claimed to be successful, but had an unexpected size of {} vs {} bytes",
                                  reply_size, t->size));
    } else if (result != CURLE_OK && http >= 400) {
        // An error status whose transfer also failed: the status is what the server said.
        logger_->error("Downloaded failed with code {}. Only {} byte downloaded.", http, local);
        f.state = DownloadFileState::HTTP_ERROR;
        set_error_msg(http_error_text(http, t->link));
    } else if (result != CURLE_OK || t->write_failed) {
        if (result == CURLE_OK) f.curl_code = static_cast<std::int32_t>(CURLE_WRITE_ERROR);
        const char* why = curl_easy_strerror(static_cast<CURLcode>(f.curl_code));
        logger_->error("Download failed: Curl error {}. Only {} of {} bytes downloaded.", why, local, t->size);
        f.state = DownloadFileState::CURL_ERROR;
        set_error_msg(
            fmt::format("The download of {} failed: {}. {} of {} bytes arrived; starting the job again "
                        "resumes from them.",
                        t->link, why, local, t->size));
    } else if (http == 200 || http == 206) {
        if (t->restarted)
            logger_->info("The server ignored the byte range of {}: the file was taken from its start", t->link);
        if (local == t->size) {
            f.md5_progress = 1.0;
            f.md5_result = t->md5_stream->finish();
        } else {
            logger_->warn("Unexpected number of bytes downloaded: {} vs {}", local, t->size);
            f.state = DownloadFileState::SIZE_MISMATCH;
            set_error_msg(
                fmt::format("The download claimed to be successful, but had an unexpected size of {} vs {} bytes",
                            local, t->size));
        }
    } else {
        logger_->error("Downloaded failed with code {}. Only {} byte downloaded.", http, local);
        f.state = DownloadFileState::HTTP_ERROR;
        set_error_msg(http_error_text(http, t->link));
    }
    std::unique_ptr<DownloadTransfer> gone;
    {
        std::lock_guard lock(manager_.download_mutex);
        if (keep_record) manager_.files.push_back(std::move(f));
        for (auto it = manager_.transfers.begin(); it != manager_.transfers.end(); ++it) {
            if (it->get() == t) {
                gone = std::move(*it);
                manager_.transfers.erase(it);
                break;
            }
        }
    }
    gone.reset();  // an unfinished digest is abandoned outside the lock
    make_transfer(pending);
}

void Downloader::start_heartbeat() {
    std::lock_guard lock(heartbeat_mutex_);
    late_deadline_ns_ = 0;
    heartbeat_running_ = true;
    heartbeat_thread_ = std::make_unique<std::thread>([this] { download_heartbeat(); });
}

void Downloader::stop_heartbeat() {
    if (!heartbeat_thread_) return;
    logger_->debug("Joining download_thread");
    {
        // Under the mutex the heartbeat takes to stop the job, so that once the attempt is done no
        // verdict of a check still in flight can stop it; that check is cut off (its cancel scope
        // watches the flag).
        std::lock_guard lock(heartbeat_mutex_);
        logger_->debug("tell download thread to stop...");
        heartbeat_running_ = false;
    }
    logger_->debug("notify download thread...");
    heartbeat_cv_.notify_all();
    logger_->debug("join download thread...");
    if (heartbeat_thread_->joinable()) heartbeat_thread_->join();
    logger_->debug("download thread joined.");
    heartbeat_thread_.reset();
}

Downloader::Control Downloader::check_switch(std::string& cause) {
    auto storage = hooks_.storage_client ? hooks_.storage_client() : nullptr;
    if (!storage) {
        logger_->info("PREVENT_VOV_DOWNLOADS switch. Download not allowed");
        cause = "not signed in to the cloud";
        return Control::UNREACHABLE;
    }
    // The switch holds "PROCEED\n": a longer body is refused unread.
    const auto got = storage->get_object(settings_.download_bucket, switch_key, 1024);
    if (got) {
        if (got.value().body == switch_proceed) return Control::GO_ON;
        logger_->error("ALLOW_VOV_DOWNLOADS switch found, but value is incorrect. Download not allowed to proceed");
        return Control::REFUSED;
    }
    if (cloud::request_cancelled()) return Control::CUT_OFF;
    logger_->info("PREVENT_VOV_DOWNLOADS switch. Download not allowed");
    // A switch that is not there, or holds too much, is the maker's word; anything else means it
    // could not be read.
    if (got.kind() == cloud::ErrorKind::NOT_FOUND || got.kind() == cloud::ErrorKind::TOO_LARGE) return Control::REFUSED;
    cause = got.message();
    return Control::UNREACHABLE;
}

bool Downloader::downloads_prevented() {
    std::string cause;
    return check_switch(cause) != Control::GO_ON;
}

bool Downloader::invoke_function(const std::string& body, std::string& payload) {
    auto function = hooks_.function_client ? hooks_.function_client() : nullptr;
    if (!function) return false;
    long deadline_ms = 0;
    if (const std::int64_t late = late_deadline_ns_.load(); late != 0) {
        const std::int64_t left = late - std::chrono::steady_clock::now().time_since_epoch().count();
        if (left <= 0) {
            logger_->debug("Message to the throttling function not sent: it did not answer before");
            payload.clear();
            return false;
        }
        deadline_ms = std::max<long>(1, static_cast<long>(left / 1'000'000));
    }
    const auto out = function->invoke(throttle_function, body, true, deadline_ms);
    if (!out) {
        logger_->error("Failed to invoke Lambda function: {}", out.message());
        payload.clear();
        return true;  // sent, but failed: the caller reads the empty reply
    }
    payload = out.value().payload;
    return true;
}

bool Downloader::reply_says_success(const std::string& payload) {
    // A reply that does not parse (or nests absurdly deep) is read as one without a status. The
    // reply is outside text: only a short prefix of it reaches the log, and only when the line is
    // shown.
    std::string why;
    const json reply = cloud::parse_reply(payload, &why);
    if (log_enabled(*logger_, spdlog::level::debug)) logger_->debug("Response: {}", cloud::log_excerpt(payload));
    if (reply.is_discarded() && !payload.empty() && why != "not JSON")
        logger_->error("Reply of the Lambda function refused: {}", why);
    if (reply.is_discarded() || !reply.is_object() || !reply.contains("status")) {
        logger_->error("Failed to get status from Lambda function: no status");
        return false;
    }
    const json& status = reply["status"];
    if (!status.is_string()) {
        logger_->error("Failed to get status from Lambda function: status not string");
        return false;
    }
    if (status.get<std::string>() == "success") return true;
    if (!reply.contains("message")) {
        logger_->error("Failed to get message from Lambda function: no message");
    } else if (!reply["message"].is_string()) {
        logger_->error("Failed to get message from Lambda function: message not string");
    } else {
        logger_->error("Failed to get message from Lambda function: {}",
                       cloud::log_excerpt(reply["message"].get_ref<const std::string&>()));
    }
    return false;
}

Downloader::Control Downloader::check_throttle(std::string& cause) {
    auto function = hooks_.function_client ? hooks_.function_client() : nullptr;
    if (!function) {
        cause = "not signed in to the cloud";
        return Control::UNREACHABLE;
    }
    json body = {{"id", download_identity()},
                 {"type", "active"},
                 {"restart", false},
                 {"download_rate", manager_.total_rate()}};
    const std::string text = body.dump(4);
    if (log_enabled(*logger_, spdlog::level::debug)) logger_->debug("Throttling: {}", text);
    const auto out = function->invoke(throttle_function, text, true);
    if (!out) {
        if (cloud::request_cancelled()) return Control::CUT_OFF;
        logger_->error("Failed to invoke Lambda function: {}", out.message());
        cause = out.message();
        return Control::UNREACHABLE;
    }
    return reply_says_success(out.value().payload) ? Control::GO_ON : Control::REFUSED;
}

bool Downloader::throttle_heartbeat() {
    std::string cause;
    return check_throttle(cause) != Control::GO_ON;
}

void Downloader::send_download_summary(const std::string& link, std::int32_t curl_code, std::int64_t http_code,
                                       std::uint64_t local_size, std::uint64_t expected_size,
                                       const std::string& md5_actual, const std::string& md5_expected) {
    auto function = hooks_.function_client ? hooks_.function_client() : nullptr;
    if (!function) return;
    static const std::regex host_re("(https?://)?([^/]+)", std::regex::ECMAScript);
    std::smatch m;
    const std::string host = std::regex_search(link, m, host_re) ? m[2].str() : std::string();
    json body = {{"id", download_identity()},
                 {"type", "summary"},
                 {"host", host},
                 {"url", link},
                 {"curl_code", curl_code},
                 {"http_code", http_code},
                 {"bytes_delta", static_cast<std::int64_t>(local_size) - static_cast<std::int64_t>(expected_size)},
                 {"md5", md5_equal(md5_actual, md5_expected) ? std::string() : md5_actual}};
    const std::string text = body.dump(4);
    if (log_enabled(*logger_, spdlog::level::debug)) logger_->debug("Summary: {}", text);
    // A stop that comes while the summary waits ends it.
    const StopReason reason = stop_reason();
    const cloud::CancelScope scope([this, reason] { return stop_reason() != reason; });
    std::string payload;
    if (invoke_function(text, payload) && !payload.empty()) reply_says_success(payload);
}

void Downloader::note_stop_cause(std::string text) {
    std::lock_guard lock(cause_mutex_);
    stop_cause_ = std::move(text);
}

std::string Downloader::stop_cause() const {
    std::lock_guard lock(cause_mutex_);
    return stop_cause_;
}

bool Downloader::stop_for(Control verdict, const std::string& cause, StopReason reason, const char* unreachable) {
    std::lock_guard lock(heartbeat_mutex_);
    // The attempt ended meanwhile: every transfer is done, and a late verdict decides nothing.
    if (!heartbeat_running_) return false;
    note_stop_cause(verdict == Control::UNREACHABLE ? fmt::format(fmt::runtime(unreachable), cause) : std::string());
    if (hooks_.request_stop) hooks_.request_stop(reason);
    return true;
}

void Downloader::download_heartbeat() {
    signal(SIGPIPE, SIG_IGN);
    bool cut_off = false;
    {
        // A check in flight ends at once when the attempt no longer needs it: the attempt is over,
        // or a stop came from elsewhere (the user, the engine's end, low disk space). Such a check
        // decides nothing.
        const cloud::CancelScope scope(
            [this] { return !heartbeat_running_.load() || stop_reason() != StopReason::CONTINUE; });
        const auto not_needed = [this] { logger_->debug("Download not running, exit download_heartbeat thread"); };
        while (heartbeat_running_) {
            logger_->debug("Download heartbeat");
            // Nothing in flight yet: a stop that is already there ends the loop without a check.
            if (cloud::request_cancelled()) {
                not_needed();
                break;
            }
            std::string cause;
            Control verdict = check_switch(cause);
            if (verdict == Control::CUT_OFF) {
                cut_off = true;
                not_needed();
                break;
            }
            if (verdict != Control::GO_ON) {
                if (stop_for(verdict, cause, StopReason::PREVENT_SWITCH, switch_unreachable_text))
                    logger_->warn("Prevent switch detected. Stopping download");
                break;
            }
            if (cloud::request_cancelled()) {
                not_needed();
                break;
            }
            verdict = check_throttle(cause);
            if (verdict == Control::CUT_OFF) {
                cut_off = true;
                not_needed();
                break;
            }
            if (verdict != Control::GO_ON) {
                if (stop_for(verdict, cause, StopReason::THROTTLE_SWITCH, function_unreachable_text))
                    logger_->warn("Throttle VOV download triggered. Stopping download");
                break;
            }
            std::unique_lock lock(heartbeat_mutex_);
            const auto deadline = std::chrono::steady_clock::now() + settings_.heartbeat_interval;
            while (heartbeat_running_ && std::chrono::steady_clock::now() < deadline)
                heartbeat_cv_.wait_until(lock, deadline);
            if (!heartbeat_running_) {
                not_needed();
                break;
            }
            const double rate = manager_.total_rate();
            last_rate_ = rate;
            if (hooks_.set_download_rate) hooks_.set_download_rate(rate);
        }
    }
    auto function = hooks_.function_client ? hooks_.function_client() : nullptr;
    if (!function) return;
    if (cut_off) {
        // A check was still unanswered when the attempt ended or a stop came: the function may
        // not be answering at all, so the last messages (the inactive heartbeat, the summaries)
        // share a short time, rather than each holding the job for a call's whole deadline.
        const auto budget = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.late_message_budget);
        late_deadline_ns_ = (std::chrono::steady_clock::now() + budget).time_since_epoch().count();
        logger_->debug("A download heartbeat check was cut off unanswered; the last messages wait at most {} ms",
                       settings_.late_message_budget.count());
    }
    // The rate of the last pass (the Engine keeps it); the inactive beat tells the function we left.
    json body = {{"id", download_identity()},
                 {"type", "inactive"},
                 {"download_rate", hooks_.download_rate ? hooks_.download_rate() : last_rate_.load()}};
    const std::string text = body.dump(4);
    if (log_enabled(*logger_, spdlog::level::debug)) logger_->debug("Sending download heartbeat: {}", text);
    const StopReason reason = stop_reason();
    const cloud::CancelScope scope([this, reason] { return stop_reason() != reason; });
    std::string payload;
    invoke_function(text, payload);
    reply_says_success(payload);
}

}  // namespace zelvane

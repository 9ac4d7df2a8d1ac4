#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include "cloud/function_client.hpp"
#include "cloud/storage_client.hpp"
#include "engine/download_manager.hpp"
#include "engine/stop_reason.hpp"

namespace zelvane {

// What the download stage needs of the Engine it runs in. Each hook may be empty.
struct DownloadHooks {
    std::function<StopReason()> stop_reason;                // the Engine's stop_reason
    std::function<void(StopReason)> request_stop;           // Engine::request_stop
    std::function<void()> set_stage_download;               // EngineProgress::set_stage(DOWNLOAD)
    std::function<void(const std::string&)> set_error_msg;  // EngineProgress::set_error_msg
    std::function<void(double)> set_download_rate;          // stores EngineProgress::download_rate
    std::function<double()> download_rate;                  // reads it
    std::function<void()> stop_running;                     // Engine::running = false
    // The authenticator's clients; an empty pointer when there is none (not signed in).
    std::function<std::shared_ptr<const cloud::StorageClient>()> storage_client;
    std::function<std::shared_ptr<const cloud::FunctionClient>()> function_client;
};

struct DownloadSettings {
    std::string download_bucket;    // holds the permission switch object
    std::string head_probe_domain;  // links containing it get a head fetch first
    std::string run_uuid;           // ConfigStruct::run_uuid: first half of the download identity
    std::chrono::milliseconds heartbeat_interval{60'000};
    std::chrono::milliseconds poll_wait{500};
    // What the last messages to the throttling function may take in all once a heartbeat check
    // had to be cut off unanswered (the function may not be answering at all).
    std::chrono::milliseconds late_message_budget{3'000};
    int attempts = 3;
};

// One file of the job's file set, as the archive lists it.
struct DownloadSource {
    std::string link;
    std::uint64_t size = 0;
    std::string md5;
};

// The download stage of a job: every raw file of the job is fetched into the download directory
// with resume from the bytes on disk, its MD5 computed while it arrives, under the permission
// switch and the throttling function (checked by a heartbeat thread beside each attempt).
class Downloader {
public:
    Downloader(DownloadManager& manager, std::filesystem::path download_dir, DownloadSettings settings,
               DownloadHooks hooks, std::shared_ptr<spdlog::logger> logger);
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // The local file of a link: the download directory joined with the link's last path segment.
    // Throws a runtime error when that segment is not a plain file name.
    static std::filesystem::path download_file_path(const std::filesystem::path& download_dir, const std::string& link);

    // SUCCESS every file downloaded and verified; STOPPED by the user or the engine's end;
    // PREVENTED by the permission switch; THROTTLED by the throttling function; UNKNOWN another
    // stop (low disk space); else the last failed attempt's code. names_hash: hash_string_set of
    // the job's file set. Throws for links without a plain file name and for two files of one name.
    DownloadFileState download_stage(const std::vector<DownloadSource>& files, std::uint64_t names_hash);

    // One attempt with at most `max_connections` transfers at a time.
    DownloadFileState download_many(std::int32_t max_connections);

    bool downloads_prevented();
    bool throttle_heartbeat();
    void send_download_summary(const std::string& link, std::int32_t curl_code, std::int64_t http_code,
                               std::uint64_t local_size, std::uint64_t expected_size, const std::string& md5_actual,
                               const std::string& md5_expected);
    void download_heartbeat();

    // "{run_uuid}-{names_hash}".
    std::string download_identity() const;

    // Why the heartbeat stopped the downloads when a control could not be read at all (the job's
    // error text then); empty when the control itself said no, or nothing stopped them.
    std::string stop_cause() const;

private:
    // What a check of a remote control found.
    enum class Control {
        GO_ON,
        REFUSED,      // the control said no (the switch's content, the function's status)
        UNREACHABLE,  // it could not be read: no client, no connection, an error reply
        CUT_OFF,      // it was ended unanswered because the attempt no longer needed it
    };
    Control check_switch(std::string& cause);
    Control check_throttle(std::string& cause);
    // Stops the downloads for the verdict unless the attempt is already over; true when it did.
    bool stop_for(Control verdict, const std::string& cause, StopReason reason, const char* unreachable_text);
    void note_stop_cause(std::string text);

    StopReason stop_reason() const { return hooks_.stop_reason ? hooks_.stop_reason() : StopReason::CONTINUE; }
    void set_error_msg(const std::string& text) {
        if (hooks_.set_error_msg) hooks_.set_error_msg(text);
    }
    void make_transfer(std::deque<DownloadRequest>& pending);
    std::unique_ptr<DownloadTransfer> setup_transfer(const DownloadRequest& request);
    void finished_transfer(CURL* easy, CURLcode result, std::deque<DownloadRequest>& pending);
    void start_heartbeat();
    void stop_heartbeat();
    // Reads a function reply by the status and message rules; true when it says "success".
    bool reply_says_success(const std::string& payload);
    bool invoke_function(const std::string& body, std::string& payload);

    DownloadManager& manager_;
    std::filesystem::path download_dir_;
    DownloadSettings settings_;
    DownloadHooks hooks_;
    std::shared_ptr<spdlog::logger> logger_;

    CURLM* multi_handle_ = nullptr;
    std::unique_ptr<std::thread> heartbeat_thread_;
    std::atomic<bool> heartbeat_running_{false};
    std::condition_variable heartbeat_cv_;
    std::mutex heartbeat_mutex_;
    std::atomic<double> last_rate_{0.0};  // when the Engine keeps no rate of its own
    // Once a heartbeat check of this attempt was cut off unanswered: the steady-clock time (in
    // nanoseconds) by which every later message to the function must be done; 0 none.
    std::atomic<std::int64_t> late_deadline_ns_{0};
    mutable std::mutex cause_mutex_;
    std::string stop_cause_;
};

// CURLOPT_WRITEFUNCTION of a transfer: writes the block into its file and its digest. The body of
// an error reply is counted but kept out of the file; a file never grows past its expected size.
std::size_t download_write_callback(char* data, std::size_t size, std::size_t count, DownloadTransfer* transfer);
// CURLOPT_HEADERFUNCTION of a transfer: notes where the reply's Content-Range begins.
std::size_t download_header_callback(char* data, std::size_t size, std::size_t count, DownloadTransfer* transfer);

}  // namespace zelvane

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace zelvane {

class StreamingMd5;

// The verdict on one file of a download attempt, and the result code of an attempt and of the
// download stage (an attempt's failure is the stage's failure once the attempts are used up).
enum class DownloadFileState : std::int32_t {
    // No verdict yet; as an attempt's code: it ran to its normal end; as the stage's: stopped for
    // a reason of its own (low disk space).
    UNKNOWN = -1,
    INCOMPLETE = 0,     // an attempt's code only: every record SUCCESS, but fewer records than files
    SUCCESS = 1,        // expected size and MD5; as the stage's code: every file downloaded and verified
    SIZE_MISMATCH = 2,  // a 200 or 206 reply, but the local size differs
    MD5_MISMATCH = 3,
    CURL_ERROR = 4,  // the transfer failed; as an attempt's code also: the wait or the multi handle failed
    HTTP_ERROR = 6,  // the reply status was neither 200 nor 206
    STOPPED = 7,     // an attempt's or the stage's code only: ended by the user or the engine's end
    PREVENTED = 8,   // the stage's code only: stopped by the permission switch
    THROTTLED = 9,   // the stage's code only: stopped by the throttling function
};

const char* download_file_state_name(DownloadFileState state);

// One file to fetch.
struct DownloadRequest {
    std::string link;
    std::string path;
    std::uint64_t size = 0;
    std::string md5;
    std::uint64_t file_number = 0;  // position in the job's file set, from 1
};

// One running transfer. The job thread owns it; the progress panel reads the figures under the
// manager's download_mutex and refreshes them with update_progress().
class DownloadTransfer {
public:
    DownloadTransfer() = default;
    explicit DownloadTransfer(const DownloadRequest& request);
    // Cleans up what is still held (easy handle, file) so that no way out leaks them.
    ~DownloadTransfer();
    DownloadTransfer(const DownloadTransfer&) = delete;
    DownloadTransfer& operator=(const DownloadTransfer&) = delete;

    CURL* easy = nullptr;
    std::FILE* file = nullptr;
    std::string link;
    std::string path;
    std::uint64_t size = 0;
    std::string md5;
    std::uint64_t file_number = 0;
    std::int64_t range_start = 0;
    std::int64_t range_end = 0;  // exclusive; 0 when open or absent
    std::int64_t total_bytes = 0;
    std::int64_t done_bytes = 0;
    std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_time = start_time;
    std::mutex transfer_mutex;
    std::atomic<double> elapsed{0.0};
    std::atomic<double> rate{0.0};
    std::atomic<double> eta{0.0};
    std::atomic<double> percent{0.0};

    // The bytes of the file already on disk when this reply began (the resume offset), so that a
    // resumed file's percentage counts them; under transfer_mutex (the panel reads it).
    std::int64_t prior_bytes = 0;

    // Bytes of this reply kept out of the file because its status was an error (its body is the
    // server's error text, not file data), and whether a write to the file failed.
    std::uint64_t discarded_bytes = 0;
    bool write_failed = false;
    // The reply held more bytes than fit below the expected size.
    bool overrun = false;
    // Body bytes of a 200 or 206 reply handed to the transfer (written or not).
    std::uint64_t received_bytes = 0;
    // Bytes this transfer wrote into the file.
    std::uint64_t written_bytes = 0;
    // Bytes of the local file when the transfer started, and the file's size it must not pass.
    std::uint64_t offset = 0;
    // The first byte of the current reply's Content-Range; -1 when it has none.
    std::int64_t reply_range_start = -1;
    // The first body byte of the reply has been seen (its status and range were checked then).
    bool body_started = false;
    // A 206 reply whose range does not begin at the byte asked for: nothing of it is written.
    bool range_refused = false;
    // The server ignored the byte range (a 200 to a ranged request): the partial file was only a
    // prefix of the whole body, so the file is taken again from its start.
    bool restarted = false;
    // The MD5 of the local file computed while its bytes arrive (the bytes already on disk first).
    std::unique_ptr<StreamingMd5> md5_stream;

    void update_progress();
    // Removes the easy handle from `multi` (when given) and cleans it up; closes the file (false
    // when the close failed, i.e. buffered bytes were lost).
    bool close(CURLM* multi);
};

// The result record of one file in one download attempt.
struct DownloadFile {
    DownloadFile() = default;
    explicit DownloadFile(const DownloadRequest& request);

    std::string link;
    std::string path;
    std::uint64_t size = 0;
    std::string md5;
    std::uint64_t file_number = 0;
    std::int32_t curl_code = 0;
    std::int64_t http_code = 0;
    double md5_progress = 0.0;  // 0 not started, 1 running, 100 taken
    std::future<std::string> md5_result;
    std::string md5_actual;
    DownloadFileState state = DownloadFileState::UNKNOWN;

    // Complete and its MD5 the expected one (whether or not the attempt's final pass has given the
    // verdict yet): the only files the progress panel counts as downloaded.
    bool verified() const;
};

// The marks of the progress panel's MD5 line, one per file of the job.
enum class Md5Mark : std::uint8_t { WAITING, CHECKING, MATCH, MISMATCH };
struct Md5Line {
    std::vector<Md5Mark> marks;  // by file_number - 1
    bool busy = false;           // a check runs, or the download stage still waits for files
    bool failed = false;         // a file's MD5 is not the expected one
    bool checking = false;       // a check runs
};

// The download stage's state for one Engine: what to fetch, what runs, what came of each file.
class DownloadManager {
public:
    DownloadManager() = default;
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    std::vector<DownloadRequest> requests;
    std::vector<std::unique_ptr<DownloadTransfer>> transfers;
    std::vector<DownloadFile> files;
    mutable std::mutex download_mutex;
    std::uint64_t names_hash = 0;
    std::uint64_t file_count = 0;

    void clear();
    // Sum of the transfers' rate figures (bytes per second); 0 when none runs.
    double total_rate() const;
    // The caller holds download_mutex. Files of this attempt that are complete and verified.
    std::uint64_t verified_count() const;
    // The caller holds download_mutex. The MD5 line; `download_running` tells whether the download
    // stage is still at work: once it is not (done, stopped, failed), nothing on the line is busy.
    Md5Line md5_line(bool download_running) const;
};

// CURLOPT_XFERINFOFUNCTION: stores libcurl's download counters into the transfer.
int download_progress_callback(DownloadTransfer* transfer, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                               curl_off_t ulnow);

// MD5 texts are hex digits; an archive may list them in either case.
bool md5_equal(const std::string& a, const std::string& b);

}  // namespace zelvane

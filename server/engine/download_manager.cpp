/*
 * Does the bookkeeping of a download: progress figures, MD5 marks and the release of handles.
 * libcurl's progress callback stores raw byte counts in a transfer, update_progress() turns them
 * into rate, remaining time and percentage, and total_rate() adds up the rates as last refreshed.
 * The per-file records feed verified_count() and md5_line(), which take no lock themselves. A
 * transfer's byte counts are guarded by its own mutex, the manager's lists by download_mutex.
 */
#include "engine/download_manager.hpp"

#include <cctype>

#include "engine/streaming_md5.hpp"

namespace zelvane {

const char* download_file_state_name(DownloadFileState state) {
    switch (state) {
        case DownloadFileState::UNKNOWN: return "UNKNOWN";
        case DownloadFileState::SUCCESS: return "SUCCESS";
        case DownloadFileState::SIZE_MISMATCH: return "SIZE_MISMATCH";
        case DownloadFileState::MD5_MISMATCH: return "MD5_MISMATCH";
        case DownloadFileState::CURL_ERROR: return "CURL_ERROR";
        case DownloadFileState::HTTP_ERROR: return "HTTP_ERROR";
        case DownloadFileState::STOPPED: return "STOPPED";
        case DownloadFileState::INCOMPLETE: return "INCOMPLETE";
        case DownloadFileState::PREVENTED: return "PREVENTED";
        case DownloadFileState::THROTTLED: return "THROTTLED";
    }
    // Reached for a number without an enumerator, such as 5.
    return "UNKNOWN";
}

DownloadTransfer::DownloadTransfer(const DownloadRequest& request)
    : link(request.link), path(request.path), size(request.size), md5(request.md5), file_number(request.file_number) {}

// Without a multi handle nothing is detached, so a transfer still attached to one must go through
// close(multi) before it is destroyed.
DownloadTransfer::~DownloadTransfer() { close(nullptr); }

bool DownloadTransfer::close(CURLM* multi) {
    if (easy != nullptr) {
        // libcurl wants an easy handle taken out of its multi handle before it is cleaned up.
        if (multi != nullptr) curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    bool ok = true;
    if (file != nullptr) {
        // fclose writes out what is still buffered, so a full disk may show up only here. The
        // pointer is cleared even on failure, which makes a second close harmless.
        ok = std::fclose(file) == 0;
        file = nullptr;
    }
    return ok;
}

// With 600 bytes on disk before, 100 of 400 received and 2 s elapsed, the rate is 50 bytes per
// second, the remaining time 6 s and the percentage 70.
void DownloadTransfer::update_progress() {
    std::lock_guard lock(transfer_mutex);
    double e = static_cast<double>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(last_time - start_time).count()) /
               1e9;
    // Both times are equal until the first callback, and the rate below divides by this value.
    if (e <= 0.0) e = 1e-6;
    elapsed.store(e, std::memory_order_relaxed);
    const double r = static_cast<double>(done_bytes) / elapsed.load(std::memory_order_relaxed);
    rate.store(r, std::memory_order_relaxed);
    const double rr = rate.load(std::memory_order_relaxed);
    // -1 stands for an unknown remaining time, when the total is not known or hardly anything
    // arrives.
    eta.store(total_bytes > 0 && rr > 1e-6 ? static_cast<double>(total_bytes - done_bytes) / rr : -1.0,
              std::memory_order_relaxed);
    // libcurl counts only this reply; a resumed file is as far along as the bytes on disk say.
    percent.store(total_bytes >= 1 ? static_cast<double>(prior_bytes + done_bytes) * 100.0 /
                                         static_cast<double>(prior_bytes + total_bytes)
                                   : 0.0,
                  std::memory_order_relaxed);
}

DownloadFile::DownloadFile(const DownloadRequest& request)
    : link(request.link), path(request.path), size(request.size), md5(request.md5), file_number(request.file_number) {}

bool DownloadFile::verified() const {
    if (state == DownloadFileState::SUCCESS) return true;
    // The empty test matters because md5_equal() finds two empty texts equal.
    return state == DownloadFileState::UNKNOWN && md5_progress >= 100.0 && !md5_actual.empty() &&
           md5_equal(md5_actual, md5);
}

std::uint64_t DownloadManager::verified_count() const {
    std::uint64_t n = 0;
    for (const auto& f : files) n += f.verified() ? 1 : 0;
    return n;
}

Md5Line DownloadManager::md5_line(bool download_running) const {
    Md5Line line;
    line.marks.assign(static_cast<std::size_t>(file_count), Md5Mark::WAITING);
    for (const DownloadFile& f : files) {
        // Numbers start at 1, so a record still holding the default 0 would index before the first
        // mark.
        if (f.file_number < 1 || f.file_number > line.marks.size()) continue;
        Md5Mark& m = line.marks[f.file_number - 1];
        if (f.md5_progress >= 100.0) {
            const bool ok = md5_equal(f.md5_actual, f.md5);
            m = ok ? Md5Mark::MATCH : Md5Mark::MISMATCH;
            if (!ok) line.failed = true;
        } else if (f.md5_progress > 0.0 && download_running) {
            // A check left unfinished by a stage that has ended (a stop, a failure) is not running.
            m = Md5Mark::CHECKING;
            line.checking = true;
        }
    }
    line.busy = download_running && (line.checking || files.size() != file_count);
    return line;
}

void DownloadManager::clear() {
    std::lock_guard lock(download_mutex);
    requests.clear();
    transfers.clear();
    files.clear();
    names_hash = 0;
    file_count = 0;
}

// Locks download_mutex, which is not recursive, so a caller that already holds it must not call
// this or clear().
double DownloadManager::total_rate() const {
    std::lock_guard lock(download_mutex);
    double sum = 0.0;
    for (const auto& t : transfers) sum += t->rate.load(std::memory_order_relaxed);
    return sum;
}

int download_progress_callback(DownloadTransfer* transfer, curl_off_t dltotal, curl_off_t dlnow, curl_off_t,
                               curl_off_t) {
    std::lock_guard lock(transfer->transfer_mutex);
    transfer->total_bytes = static_cast<std::int64_t>(dltotal);
    transfer->done_bytes = static_cast<std::int64_t>(dlnow);
    transfer->last_time = std::chrono::steady_clock::now();
    // Any other value would make libcurl abort the transfer.
    return 0;
}

bool md5_equal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts are needed because tolower is undefined for negative char values.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace zelvane

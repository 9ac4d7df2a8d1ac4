#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/sinks/base_sink.h>

namespace zelvane {

class AnonAwsAuthenticator;

// Keeps the most recent log lines in memory and, when an error or critical message arrives,
// uploads them as one text object to the maker's log bucket through the anonymous sign-in.
// Nothing is written to local files.
//
// The uploads run on one thread of the sink's own, which takes at most `max_pending` texts in
// turn (older ones are dropped in a burst), so a storm of errors never becomes a storm of threads;
// the sink's destruction (when the logging registry lets it go) ends and joins that thread. The
// sign-in is held weakly: the sink never keeps an authenticator (and its clients) alive.
class alpha_sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    static constexpr std::size_t max_pending = 4;

    alpha_sink(std::uint64_t max_lines, std::weak_ptr<AnonAwsAuthenticator> authenticator);
    ~alpha_sink() override;
    alpha_sink(const alpha_sink&) = delete;
    alpha_sink& operator=(const alpha_sink&) = delete;

    // A later sign-in (a retried login) takes over the uploads.
    void set_authenticator(std::weak_ptr<AnonAwsAuthenticator> authenticator);
    // Blocks until every text handed over so far was uploaded or dropped (tests).
    void wait_idle();

    const std::uint64_t max_lines;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void upload_loop();
    void upload_logs(std::string text, const std::shared_ptr<AnonAwsAuthenticator>& authenticator);

    std::mutex lines_mutex;
    std::deque<std::string> lines;
    std::weak_ptr<AnonAwsAuthenticator> authenticator;

    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<std::pair<std::string, std::weak_ptr<AnonAwsAuthenticator>>> pending;
    bool uploading = false;
    bool stopping = false;
    std::thread uploader;
};

// Adds the upload sink to every component logger, once per process: a later call (a login
// retried with a new sign-in) hands the existing sink the new authenticator. The loggers reach
// the sink through their upload slot, which is safe to change while others log.
std::shared_ptr<alpha_sink> attach_alpha_sink(const std::shared_ptr<AnonAwsAuthenticator>& authenticator);

// "logs/zelvane/2.2.0/{%Y%m%d_%H%M%S of `when` in UTC}-{uuid}.txt"; empty when the time has no UTC
// calendar form.
std::string log_object_key(std::time_t when, const std::string& uuid);

}  // namespace zelvane

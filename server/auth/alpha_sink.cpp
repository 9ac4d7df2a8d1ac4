/*
 * Keeps the latest log lines in memory and uploads them as one text when an error arrives or the
 * logger is flushed. Logging threads only join the lines and queue the text; the sink's own thread
 * takes it from there and sends it. lines_mutex guards the lines and the authenticator,
 * queue_mutex the queue and its flags. Where both are needed lines_mutex is taken first, and the
 * uploader holds neither while it sends.
 */
#include "auth/alpha_sink.hpp"

#include <spdlog/spdlog.h>

#include "auth/anon_aws_authenticator.hpp"
#include "cloud/build_settings.hpp"
#include "cloud/identity_client.hpp"
#include "cloud/storage_client.hpp"
#include "config/logger_registry.hpp"
#include "data/utilities.hpp"

namespace zelvane {

namespace {

// Credentials never leave in a log object, even if a line carried one by mistake.
void redact(std::string& text, const std::string& secret) {
    // An empty secret would be found at every position and the loop would never end; a very short
    // one would blot out ordinary text.
    if (secret.size() < 8) return;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "[redacted]");
    }
}

}  // namespace

std::string log_object_key(std::time_t when, const std::string& uuid) {
    std::tm utc{};
    // An empty key tells upload_logs that the time could not be converted. A time of 0 gives the
    // stamp 19700101_000000.
    if (gmtime_r(&when, &utc) == nullptr) return {};
    char stamp[32];
    if (std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &utc) == 0) return {};
    return fmt::format("logs/{}/{}/{}-{}.txt", product_word, "2.2.0", stamp, uuid);
}

// The thread starts inside the initializer list, so the members upload_loop uses must be declared
// before uploader.
alpha_sink::alpha_sink(std::uint64_t max_lines_, std::weak_ptr<AnonAwsAuthenticator> authenticator_)
    : max_lines(max_lines_), authenticator(std::move(authenticator_)), uploader([this] { upload_loop(); }) {}

alpha_sink::~alpha_sink() {
    {
        std::lock_guard lock(queue_mutex);
        // Set under the mutex so that the uploader cannot miss it between testing its condition
        // and going to sleep. An upload under way finishes before join returns; texts still queued
        // are dropped.
        stopping = true;
    }
    queue_cv.notify_all();
    uploader.join();
}

void alpha_sink::set_authenticator(std::weak_ptr<AnonAwsAuthenticator> authenticator_) {
    std::lock_guard lock(lines_mutex);
    authenticator = std::move(authenticator_);
}

void alpha_sink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(formatted.data(), formatted.size());
    if (lines.size() > max_lines) lines.pop_front();
    // Level off is numerically above critical, so it has to be excluded by name.
    if (msg.level > spdlog::level::warn && msg.level != spdlog::level::off) {
        std::string text;
        for (const auto& line : lines) text += line;
        lines.clear();
        std::lock_guard queue_lock(queue_mutex);
        // Each text carries the authenticator of its moment; a later set_authenticator does not
        // change what is already queued.
        pending.emplace_back(std::move(text), authenticator);
        if (pending.size() > max_pending) pending.pop_front();
        queue_cv.notify_one();
    }
}

void alpha_sink::flush_() {
    // A flush of a logger hands over what is kept, as an error does; with nothing kept there is
    // nothing to send.
    std::lock_guard lock(lines_mutex);
    if (lines.empty()) return;
    std::string text;
    for (const auto& line : lines) text += line;
    lines.clear();
    std::lock_guard queue_lock(queue_mutex);
    pending.emplace_back(std::move(text), authenticator);
    if (pending.size() > max_pending) pending.pop_front();
    queue_cv.notify_one();
}

void alpha_sink::wait_idle() {
    std::unique_lock lock(queue_mutex);
    queue_cv.wait(lock, [&] { return (pending.empty() && !uploading) || stopping; });
}

void alpha_sink::upload_loop() {
    std::unique_lock lock(queue_mutex);
    for (;;) {
        queue_cv.wait(lock, [&] { return stopping || !pending.empty(); });
        if (stopping) return;
        auto [text, weak] = std::move(pending.front());
        pending.pop_front();
        // Set before the unlock: the text has already left the queue, and wait_idle would
        // otherwise return while it is being sent.
        uploading = true;
        lock.unlock();
        // The strong pointer keeps the authenticator alive for the whole upload; if it is already
        // gone, the text is discarded.
        if (const auto auth = weak.lock()) upload_logs(std::move(text), auth);
        lock.lock();
        uploading = false;
        queue_cv.notify_all();
    }
}

// Without a login or a storage client the text is given up, not queued again.
void alpha_sink::upload_logs(std::string text, const std::shared_ptr<AnonAwsAuthenticator>& auth) {
    // Never through a component logger at error level or above: an upload must not start another.
    if (auth->get_login_state() != LoginState::LOGGED_IN) return;
    const auto s3 = auth->get_s3_client();
    if (!s3) return;
    const std::string key = log_object_key(std::time(nullptr), generate_uuid());
    if (key.empty()) {
        spdlog::critical("failed to get UTC time, can't flush logs to server");
        return;
    }
    if (const auto provider = auth->get_credentials_provider()) {
        if (const auto c = provider->get_credentials()) {
            redact(text, c.value().access_key_id);
            redact(text, c.value().secret_access_key);
            redact(text, c.value().session_token);
        }
    }
    cloud::PutObjectRequest request;
    request.bucket = cloud::build_settings::log_bucket;
    request.key = key;
    request.body = std::move(text);
    (void)s3->put_object(request);  // an upload that fails is not retried or reported
}

std::shared_ptr<alpha_sink> attach_alpha_sink(const std::shared_ptr<AnonAwsAuthenticator>& authenticator) {
    static std::mutex attach_mutex;
    // Weak: the loggers' upload slot owns the sink, so it goes (and its thread is joined) when
    // the logging registry is shut down.
    static std::weak_ptr<alpha_sink> attached;
    std::lock_guard lock(attach_mutex);
    // While a sink is alive a repeated call only swaps its authenticator; a second sink in the
    // slot would upload the same lines twice.
    if (auto existing = attached.lock()) {
        existing->set_authenticator(authenticator);
        return existing;
    }
    auto sink = std::make_shared<alpha_sink>(100, authenticator);
    sink->set_level(spdlog::level::debug);
    upload_slot()->add_sink(sink);
    upload_slot()->set_level(spdlog::level::debug);
    attached = sink;
    return sink;
}

}  // namespace zelvane

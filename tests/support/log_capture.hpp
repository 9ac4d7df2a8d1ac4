#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace zelvane::test {

// A registered logger for code under test that takes one as an argument.
inline std::shared_ptr<spdlog::logger> logger_for_tests() { return spdlog::get("Engine"); }

// Keeps what it is given; read under the sink's own lock, so a test may look while other
// threads still log.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        text_.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

private:
    std::string text_;
};

// Collects what one registered logger emits at `level` and above while the object lives. Make
// and drop it while no other thread logs through that logger (the logger's sink list is not
// guarded).
class LogCapture {
public:
    explicit LogCapture(const std::string& logger_name, spdlog::level::level_enum level = spdlog::level::info)
        : logger_(spdlog::get(logger_name)), sink_(std::make_shared<CaptureSink>()) {
        sink_->set_level(level);
        sink_->set_pattern("%l %v");
        if (logger_) logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        if (!logger_) return;
        auto& sinks = logger_->sinks();
        for (auto it = sinks.begin(); it != sinks.end(); ++it) {
            if (*it == sink_) {
                sinks.erase(it);
                break;
            }
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return sink_->text(); }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace zelvane::test

#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace zelvane::test {

// A registered logger for code under test that takes one as an argument.
inline std::shared_ptr<spdlog::logger> logger_for_tests() { return spdlog::get("Engine"); }

// Collects what one registered logger emits at `level` and above while the object lives.
class LogCapture {
public:
    explicit LogCapture(const std::string& logger_name,
                        spdlog::level::level_enum level = spdlog::level::info)
        : logger_(spdlog::get(logger_name)),
          sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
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

    std::string text() const { return stream_.str(); }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace zelvane::test

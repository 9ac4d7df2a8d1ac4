#include <filesystem>
#include <system_error>

#include "config/config_lock.hpp"
#include "config/config_struct.hpp"
#include "engine/engine.hpp"

namespace zelvane {

// Watches the free space of the download directory's file system while the job runs: first a
// second after the start, then every 60 seconds (every second after a failed measurement). The
// wait ends early when the job ends, so a restart never waits for it.
void Engine::disk_space_monitor() {
    int counter = 60;
    for (;;) {
        {
            std::unique_lock lock(wake_mutex);
            wake_cv.wait_for(lock, std::chrono::seconds(1), [this] { return !running.load(); });
            if (!running.load()) return;
        }
        if (++counter <= 59) {
            logger->trace("Disk space monitor: {} of {}", counter, 60);
            continue;
        }
        std::error_code ec;
        const auto space = std::filesystem::space(download_dir, ec);
        if (ec) {
            logger->warn("Disk space monitor: {}", ec.message());
            continue;
        }
        float min_free_gb = 0.0f;
        {
            std::shared_lock lock(config_record_mutex());  // the configuration dialog may be writing
            min_free_gb = config->server.engine.min_disk_space_GB;
        }
        if (static_cast<double>(min_free_gb) > static_cast<double>(space.available) * 1e-9) {
            logger->warn("Low disk space: {} bytes", space.available);
            request_stop(StopReason::LOW_DISK_SPACE);
            set_state_unless_completed(JobState::LOW_DISK_SPACE);
            return;
        }
        logger->trace("Disk space monitor: {} bytes available", space.available);
        counter = 0;
    }
}

}  // namespace zelvane

#pragma once

// A configuration in a temporary share directory with one local backend of its own, and small
// helpers to make archive records and wait for the browser's worker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "archive/archive_list.hpp"
#include "central/zel_central.hpp"
#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::test {

inline OpenDataArchiveFile archive_file(const std::string& object, double mhz, double start, double duration,
                                        const std::string& name, std::uint64_t size = 1000000000ULL,
                                        double bandwidth = 187.5) {
    OpenDataArchiveFile f;
    f.object = object;
    f.center_frequency = mhz;
    f.start_utc = start;
    f.duration = duration;
    f.bandwidth = bandwidth;
    f.size_bytes = size;
    f.downlink_link = "https://archive.example/data/" + name;
    f.md5_sum = "00000000000000000000000000000000";
    f.tbin = 1e-6;
    f.update_bounds();
    return f;
}

class BrowserConfig : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZELVANE_SHARE", share.str().c_str(), 1);
        Config::create_instance();
        config = Config::get_config_struct();
        config->server.local_backends = {LocalBackendConfig("test", (data.path() / "engine_data").string(), true)};
        config->server.current_local_backend = 0;
        config->server.zelvane_public.local = "allow";
    }
    void TearDown() override {
        Config::reset_instance();
        unsetenv("ZELVANE_SHARE");
    }
    std::string list_path() const { return (share.path() / "oda_files_valid.fb").string(); }
    // Waits until nothing is queued or served (the worker marks itself idle after every query).
    static void wait_idle(ZelCentral& central) {
        for (;;) {
            {
                std::lock_guard lock(central.query_mutex);
                if (central.query_queue.empty() && central.active_query == CentralQuery::IDLE) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Queues a query and waits for it to be served.
    static void run_query(ZelCentral& central) {
        central.request_archive_query();
        wait_idle(central);
    }

    TempDir share;
    TempDir data;
    std::shared_ptr<ConfigStruct> config;
};

}  // namespace zelvane::test

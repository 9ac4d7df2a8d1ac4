/*
 * Starts and stops the central object, runs archive queries on one worker thread, and looks after
 * the local backend, its disk figures and access to storage. A request puts a query in the queue
 * under query_mutex and wakes the worker, which takes it out, publishes it as active_query, runs
 * it unlocked and goes back to idle. The stop flag ends both the wait and the loop, and the
 * destructor joins the thread before it tears down what the worker may use.
 */
#include "central/zel_central.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "auth/anon_aws_authenticator.hpp"
#include "cloud/http_transport.hpp"
#include "cloud/storage_client.hpp"
#include "config/config.hpp"
#include "config/logger_registry.hpp"

namespace zelvane {

// The engine is built from the parameter before the body moves it into the member. The logger is
// set first because the calls below write to it, and the thread starts last so that the worker
// finds the members ready.
ZelCentral::ZelCentral(std::shared_ptr<AnonAwsAuthenticator> authenticator_)
    : config_struct(Config::get_config_struct()), engine(authenticator_) {
    logger = get_logger("ZelCentral", "");
    logger->debug("ZelCentral constructor");
    reload_backend();
    authenticator = std::move(authenticator_);
    update_disk_space();
    query_thread = std::make_shared<std::thread>(&ZelCentral::handle_queries, this);
}

ZelCentral::~ZelCentral() {
    logger->debug("ZelCentral destructor");
    request_stop();
    logger->debug("ZelCentral destructor: requested stop");
    if (query_thread && query_thread->joinable()) {
        logger->debug("ZelCentral destructor: joining thread");
        // The worker runs on this object's members, so the queue and the authenticator may be
        // released only after the join.
        query_thread->join();
        logger->debug("ZelCentral destructor: joined thread");
    }
    query_thread.reset();
    {
        std::lock_guard lock(query_mutex);
        query_queue.clear();
    }
    authenticator.reset();
    logger->debug("ZelCentral destructor complete");
}

void ZelCentral::request_archive_query() {
    {
        std::lock_guard lock(query_mutex);
        const std::string mode = config_struct->server.zelvane_public.local;
        // Both "require" and "allow" queue the local query here, and "prevent" queues the S3 one.
        // Any other value queues nothing; the worker then wakes, finds the queue empty and waits
        // again.
        if (mode == "require" || mode == "allow") {
            query_queue.insert(CentralQuery::ODA_LOCAL_FBS);
        } else if (mode == "prevent") {
            query_queue.insert(CentralQuery::ODA_S3_FBS);
        } else {
            logger->warn("Invalid value for server.local. Must be one of require, allow, prevent");
        }
    }
    query_cv.notify_all();
}

CentralQuery ZelCentral::current_query() {
    std::lock_guard lock(query_mutex);
    return active_query;
}

void ZelCentral::request_stop() {
    // Also aborts a request the worker has in flight (its cancel scope watches this flag).
    stop_requested.store(true);
    query_cv.notify_all();
}

// The worker's loop. Queries still queued when the stop flag is seen are not run.
void ZelCentral::handle_queries() {
    logger->debug("handle_queries");
    const cloud::CancelScope cancel(stop_requested);
    while (!stop_requested.load()) {
        CentralQuery query;
        {
            std::unique_lock lock(query_mutex);
            while (query_queue.empty()) {
                // The flag is set without the mutex, so a notification can fall between the
                // worker's test and its wait. The one-second limit bounds how long such a stop
                // goes unnoticed.
                query_cv.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(1));
                if (stop_requested.load()) return;
            }
            query = *query_queue.begin();
            query_queue.erase(query_queue.begin());
            // Set under the same lock as the removal, so current_query cannot report idle between
            // a query leaving the queue and its start.
            active_query = query;
        }
        logger->debug("handle_queries: Got query request {}", static_cast<std::int32_t>(query));
        // The query runs without the lock, so new requests can be queued meanwhile. An exception
        // that left the thread function would terminate the process; here it is logged and the
        // loop goes on.
        try {
            switch (query) {
                case CentralQuery::IDLE:
                    logger->debug("handle_queries: How was an idle query added to the queue?");
                    break;
                case CentralQuery::ODA_LOCAL_FBS: query_open_data_archive_local_fbs_worker(); break;
                case CentralQuery::ODA_S3_FBS: query_open_data_archive_s3_fbs_worker(); break;
                default: logger->critical("IMPLEMENT ME"); break;
            }
        } catch (const std::exception& e) {
            logger->error("Exception in handle_queries: {}", e.what());
        }
        logger->debug("handle_queries complete. notify idle");
        {
            std::lock_guard lock(query_mutex);
            active_query = CentralQuery::IDLE;
        }
        // Wakes threads that wait on the condition variable for active_query to return to IDLE.
        query_cv.notify_all();
    }
}

void ZelCentral::reload_backend() {
    const auto& backends = config_struct->server.local_backends;
    const auto at = config_struct->server.current_local_backend;
    // The configuration keeps the position valid; a list emptied by hand keeps the default.
    if (at >= 0 && static_cast<std::size_t>(at) < backends.size())
        local_backend = backends[static_cast<std::size_t>(at)];
    data_dir_text = local_backend.data_path().string();
    update_disk_space();
}

// Both figures are set on every path, and a missing path or a failed reading makes them zero. Zero
// free space in turn makes collection_size_colour red for any estimate above zero.
void ZelCentral::update_disk_space() {
    const std::filesystem::path path = local_backend.data_path();
    std::error_code ec;
    // With the error_code overload a failed lookup does not throw; it returns false and is handled
    // as a missing path.
    if (path.empty() || !std::filesystem::exists(path, ec)) {
        logger->info("update_disk_space: path {} does not exist", path.string());
        available_disk_gb = 0.0;
        disk_capacity_gb = 0.0;
        return;
    }
    const auto space = std::filesystem::space(path, ec);
    if (ec) {
        logger->error("update_disk_space: {}", ec.message());
        available_disk_gb = 0.0;
        disk_capacity_gb = 0.0;
        return;
    }
    // The available figure is what an unprivileged process may use, which can be less than the
    // free space. Units are decimal: 500,000,000,000 bytes is 500 GB.
    available_disk_gb = static_cast<double>(space.available) * 1e-9;
    disk_capacity_gb = static_cast<double>(space.capacity) * 1e-9;
}

// The shared pointer is copied under the lock, so the caller's list stays alive even if the member
// is replaced later.
std::shared_ptr<const ODAObjectList> ZelCentral::objects() {
    std::lock_guard lock(objects_mutex);
    return oda_objects;
}

void ZelCentral::set_storage_source(StorageSource source) { storage_source = std::move(source); }

// A source that has been set takes precedence over the authenticator. With neither, the result is
// null, so callers must test it.
std::shared_ptr<cloud::StorageClient> ZelCentral::storage_client() {
    if (storage_source) return storage_source();
    return authenticator ? authenticator->get_s3_client() : nullptr;
}

// Expects seconds since the system clock's epoch. Both sides become signed before the subtraction,
// so a start 10 s ahead of the clock gives -10 instead of wrapping round; format_hms shows that as
// zero.
std::int64_t seconds_since(std::uint64_t start_time) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return static_cast<std::int64_t>(now) - static_cast<std::int64_t>(start_time);
}

}  // namespace zelvane

namespace zelvane {

// Forwards to the engine, which receives uuid, key and iv by name as its outputs; the returned
// bool is the engine's own.
bool ZelCentral::load_collection_key(const std::string& prep_dir, const std::string& collection_id, std::string& uuid,
                                     AesKey& key, AesIv& iv) {
    return engine.load_existing_encryption_key(prep_dir, collection_id, uuid, key, iv);
}

}  // namespace zelvane

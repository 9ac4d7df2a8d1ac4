#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "central/central_query.hpp"
#include "archive/oda_file.hpp"
#include "config/config_struct.hpp"
#include "config/local_backend_config.hpp"
#include "data/encryption.hpp"
#include "engine/engine.hpp"
#include "engine/job_model.hpp"

namespace zelvane {

class AnonAwsAuthenticator;
namespace cloud {
class StorageClient;
}

using ODAObjectList = std::vector<std::shared_ptr<ODAObject>>;

// The archive browser and job control of the window: a worker thread that serves archive
// queries one at a time, the object list the last query produced, the user's selection and
// next collection, the job options and a copy of the active local backend with its disk
// figures. It never draws: the panels (member functions declared at the end) live in their own
// library under central/panels.
//
// Locks: query_mutex is never held with another lock of this class. The GUI thread takes
// objects_mutex before selected_object_mutex, and selected_object_mutex before
// next_collection_mutex; the worker takes objects_mutex alone, only to publish a list.
class ZelCentral {
public:
    // Throws what Config::get_config_struct throws when no configuration exists.
    explicit ZelCentral(std::shared_ptr<AnonAwsAuthenticator> authenticator);
    // Stops and joins the worker (promptly, also while a query waits on the network), then
    // releases everything.
    ~ZelCentral();
    ZelCentral(const ZelCentral&) = delete;
    ZelCentral& operator=(const ZelCentral&) = delete;

    // ---- Queries (GUI thread requests, worker serves) ----
    void request_archive_query();
    CentralQuery current_query();
    void request_stop();

    // ---- Backend and disk figures (GUI thread) ----
    void reload_backend();
    void update_disk_space();

    // ---- Next collection (GUI thread; the panels hold selected_object_mutex) ----
    // Called with next_collection_mutex held. Files of an object other than the collection's are
    // all addable (adding one asks for the switch).
    void update_neighbors();
    // Makes `object` the selected one and its files' addable flags follow the collection. Called
    // with selected_object_mutex held.
    void select_object(const std::shared_ptr<ODAObject>& object);
    // Adds the file; returns it as a pending switch when it belongs to another object, else empty.
    ODAFilePtr add_to_next_collection(const ODAFilePtr& item);
    void remove_from_next_collection(const ODAFilePtr& item);
    // The "Yes" answer of the switch modal: the collection becomes exactly the pending file, of
    // its object. The pending switch is emptied.
    void switch_object(ODAFilePtr& pending);
    // Sizes of the next collection, then the disk figures. Called with next_collection_mutex held
    // by the collection changes, without it by the settings panel.
    void update_collection_size();

    // ---- The worker's queries (worker thread) ----
    void handle_queries();
    void query_open_data_archive_local_fbs_worker();
    void query_open_data_archive_s3_fbs_worker();
    std::string s3_md5sum(const std::string& bucket, const std::string& key);
    // The object is written aside ("{path}.tmp"), checked there by `verify` (when given: true, or
    // false with the reason) and only then renamed over `path`, so a download that is not what it
    // should be leaves the earlier file as it was.
    using DownloadCheck = std::function<bool(const std::string& written, std::string& why)>;
    bool download_s3_to_file(const std::string& bucket, const std::string& key, const std::string& path, bool overwrite,
                             const DownloadCheck& verify = {});
    // A set handed over whole (its only holder) gives its tree nodes to the objects' sets
    // instead of copies and is left empty; a set held elsewhere too is only read.
    void populate_oda_objects(std::shared_ptr<ODAFileSet> files);

    // The published object list (empty pointer before the first), read under objects_mutex.
    std::shared_ptr<const ODAObjectList> objects();

    // Where the storage client comes from: the authenticator's by default. Tools and tests
    // that reach the storage service without the sign-in replace it before any query runs.
    using StorageSource = std::function<std::shared_ptr<cloud::StorageClient>()>;
    void set_storage_source(StorageSource source);

    // ---- Panels (central/panels, GUI thread) ----
    void show_object_table();
    void show_object_info();
    void show_job_settings();
    // One frame of the progress panel: the engine's frame_progress drawn, and the user's stop
    // handed back to the engine.
    void show_job_progress();
    // Draws the panel from one frame's view of the job; true when "Request Stop" was pressed.
    bool draw_job_progress(const ProgressView& view, bool running);
    void show_object_summary();
    void show_file_bounds_plot(float height);
    void show_file_table(float height);
    void show_file_rows();
    void switch_object_modal(ODAFilePtr& pending);

    // ---- State (members in the order of the design; guards as noted) ----
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<ConfigStruct> config_struct;
    std::shared_ptr<std::thread> query_thread;
    std::mutex query_mutex;
    std::condition_variable query_cv;
    std::set<CentralQuery> query_queue;              // query_mutex
    CentralQuery active_query = CentralQuery::IDLE;  // query_mutex
    std::mutex next_collection_mutex;
    ODAFileSet next_collection;          // next_collection_mutex
    std::string next_collection_object;  // next_collection_mutex
    double total_download_gb = 0.0;      // GUI thread only, as the four below
    double estimated_collection_gb = 0.0;
    double available_disk_gb = 0.0;
    double disk_capacity_gb = 0.0;
    JobParams job_params;
    LocalBackendConfig local_backend;
    std::string data_dir_text;
    std::shared_ptr<AnonAwsAuthenticator> authenticator;
    std::atomic<bool> stop_requested{false};
    std::mutex objects_mutex;
    std::shared_ptr<const ODAObjectList> oda_objects;  // objects_mutex
    std::mutex selected_object_mutex;
    std::int32_t plot_axis_flags = 0;            // selected_object_mutex
    std::shared_ptr<ODAObject> selected_object;  // selected_object_mutex
    // Runs the jobs; the last member, so it is destroyed first, after the worker has been joined
    // (the worker uses its key lookup).
    Engine engine;

private:
    std::shared_ptr<cloud::StorageClient> storage_client();
    // Reads, verifies and groups the list file; the two texts end the query's log lines.
    void read_list_file(const std::string& path, const char* returned_text, const char* complete_text);
    // Groups a list read from path and makes it the browser's.
    void publish_list(const std::string& path, std::shared_ptr<ODAFileSet> files, const char* returned_text,
                      const char* complete_text);
    std::string list_file_path() const;
    // The key and IV of a collection in preparation (through its ".uuid" and the collection
    // records); false when there is none. May throw.
    bool load_collection_key(const std::string& prep_dir, const std::string& collection_id, std::string& uuid,
                             AesKey& key, AesIv& iv);

    StorageSource storage_source;  // set before the worker starts or while no query runs
};

// The current time in whole seconds since the epoch minus a start time (negative for a start in
// the future).
std::int64_t seconds_since(std::uint64_t start_time);

}  // namespace zelvane

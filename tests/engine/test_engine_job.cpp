#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "auth/anon_aws_authenticator.hpp"
#include "cloud/identity_client.hpp"
#include "config/logger_registry.hpp"
#include "data/collection_files.hpp"
#include "data/file_naming.hpp"
#include "data/index_files.hpp"
#include "data/zdc_metadata.hpp"
#include "engine/engine.hpp"
#include "tile_store/tile_chunk.hpp"
#include "support/engine_cloud.hpp"
#include "support/engine_job.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tile_chunk_generated.h"

extern char** environ;

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Every component logger at every level, while the object lives.
class AllLogs {
public:
    AllLogs() {
        std::vector<std::string> names;
        {
            std::lock_guard lock(logger_names_mutex);
            names = logger_names;
        }
        for (const auto& n : names) captures_.push_back(std::make_unique<test::LogCapture>(n, spdlog::level::trace));
    }
    std::string text() const {
        std::string all;
        for (const auto& c : captures_) all += c->text();
        return all;
    }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

private:
    std::vector<std::unique_ptr<test::LogCapture>> captures_;
};

// One job in a directory of its own: share, data, raw files and a table.
struct JobPlace {
    fs::path root;
    std::string table;

    fs::path prep() const { return root / "data" / "prep"; }
    fs::path pub() const { return root / "data" / "public"; }
};

// Runs the job to its end in this process; the engine's final state. kill_at: the step at which
// the process kills itself (child processes only).
JobState run_job(const JobPlace& place, const std::shared_ptr<AnonAwsAuthenticator>& auth, const std::string& kill_at,
                 bool iq, Engine** seen = nullptr, const std::function<void(Engine&)>& at_end = {}) {
    auto job = test::make_engine_job(place.root / "data" / "downloads", iq);
    Engine e(auth);
    e.collections_table = place.table;
    e.step_hook = [&](std::string_view step) {
        if (step == kill_at) ::kill(::getpid(), SIGKILL);
    };
    if (seen != nullptr) *seen = &e;
    if (!e.start(job.files, job.params)) return JobState::IDLE;
    while (e.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (seen != nullptr) *seen = nullptr;
    if (at_end) at_end(e);
    return e.get_state();
}

// Runs the job in this process and requests a stop right after `stop_at`; the engine's final state.
// The engine's log lines go to *log when it is given.
JobState run_job_stopped_at(const JobPlace& place, const std::shared_ptr<AnonAwsAuthenticator>& auth,
                            const std::string& stop_at, bool iq, std::string* log = nullptr) {
    auto job = test::make_engine_job(place.root / "data" / "downloads", iq);
    test::LogCapture capture("Engine", spdlog::level::trace);
    Engine e(auth);
    e.collections_table = place.table;
    e.step_hook = [&](std::string_view step) {
        if (step == stop_at) e.request_stop(StopReason::USER_REQUEST);
    };
    if (!e.start(job.files, job.params)) return JobState::IDLE;
    while (e.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (log != nullptr) *log = capture.text();
    return e.get_state();
}

// The collection id of the job in the place (its ".uuid" file, in prep or public).
std::string collection_id_of(const JobPlace& place) {
    for (const auto& dir : {place.prep(), place.pub()}) {
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() == ".uuid") return e.path().stem().string();
        }
    }
    return {};
}

// Cuts a file back by `bytes`.
void cut_by(const std::string& path, std::uintmax_t bytes) { fs::resize_file(path, fs::file_size(path) - bytes); }

// What the viewer gets: every published file's hash, the details in clear with their (per job)
// uuid left out.
std::map<std::string, std::string> published(const JobPlace& place) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(place.pub())) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() == ".uuid") {
            out[name] = "uuid";
        } else if (e.path().extension() == ".zdc") {
            const auto c = load_collection_details(e.path().string(), test::logger_for_tests(), nullptr, nullptr);
            if (!c) {
                out[name] = "unreadable";
                continue;
            }
            c->metadata->uuid.clear();
            const auto b = ZDCMetadata::toFlatBuffer(*c->metadata);
            out[name] = blake3_hex(b.GetBufferPointer(), b.GetSize());
        } else {
            out[name] = blake3_file_hex(e.path().string());
        }
    }
    return out;
}

std::string env_or(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

// Spawns this test binary for one child test with extra environment; its wait status.
int run_child(const std::string& filter, const std::vector<std::string>& extra) {
    std::vector<std::string> envs = extra;
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string f = "--gtest_filter=" + filter;
    char* argv[] = {self.data(), f.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::vector<std::string> child_env(const JobPlace& place) {
    return {"ZEL_ENGINE_ROOT=" + place.root.string(), "ZEL_ENGINE_TABLE=" + place.table,
            "ZEL_ENGINE_ENDPOINT=" + test::EngineCloud::get().moto.endpoint(),
            "ZEL_ENGINE_POOL=" + test::EngineCloud::get().pool};
}

// The cloud of the parent process, for a child.
std::shared_ptr<AnonAwsAuthenticator> child_login() {
    AnonAwsSettings s;
    s.client_config.endpoint_override = env_or("ZEL_ENGINE_ENDPOINT");
    s.client_config.request_timeout_ms = 20000;
    s.account_id = "123456789012";
    s.identity_pool_id = env_or("ZEL_ENGINE_POOL");
    auto auth = std::make_shared<AnonAwsAuthenticator>("", s);
    auth->login(AnonAwsCredentials("anonymous"), YAML::Node());
    while (auth->get_login_state() == LoginState::LOGGING_IN) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return auth->get_login_state() == LoginState::LOGGED_IN ? auth : nullptr;
}

// ---- Child processes

TEST(EngineChild, RunJob) {
    if (env_or("ZEL_ENGINE_ROOT").empty()) GTEST_SKIP() << "only as a child of the kill tests";
    const JobPlace place{env_or("ZEL_ENGINE_ROOT"), env_or("ZEL_ENGINE_TABLE")};
    test::EngineConfigScope config(place.root / "share", place.root / "data");
    auto auth = child_login();
    ASSERT_TRUE(auth);
    run_job(place, auth, env_or("ZEL_ENGINE_KILL_AT"), env_or("ZEL_ENGINE_IQ") == "1");
    FAIL() << "never killed at " << env_or("ZEL_ENGINE_KILL_AT");
}

// A fresh process that knows only the published directory and the cloud record: the key and IV
// from the record open the collection's encrypted details, and every tile decodes.
TEST(EngineChild, ReadBack) {
    if (env_or("ZEL_ENGINE_ROOT").empty()) GTEST_SKIP() << "only as a child of the whole-job test";
    const JobPlace place{env_or("ZEL_ENGINE_ROOT"), env_or("ZEL_ENGINE_TABLE")};
    test::EngineConfigScope config(place.root / "share", place.root / "data");
    auto auth = child_login();
    ASSERT_TRUE(auth);
    std::string id;
    for (const auto& e : fs::directory_iterator(place.pub())) {
        if (e.path().extension() == ".uuid") id = e.path().stem().string();
    }
    ASSERT_EQ(id.size(), 32u);
    Engine e(auth);
    e.collections_table = place.table;
    std::string uuid;
    AesKey key{};
    AesIv iv{};
    ASSERT_TRUE(e.load_existing_encryption_key(place.pub().string(), id, uuid, key, iv));
    const auto secret = load_collection_details(zdc_path(place.prep().string(), id), test::logger_for_tests(),
                                                key.data(), iv.data());
    ASSERT_TRUE(secret) << "the prep details open with the stored key";
    const auto clear = load_collection_details(zdc_path(place.pub().string(), id), test::logger_for_tests(), nullptr,
                                               nullptr);
    ASSERT_TRUE(clear);
    const auto& m = *clear->metadata;
    EXPECT_EQ(m.uuid, uuid);
    const auto records = loadZDM(zdm_path(place.pub().string(), id, false), false, test::logger_for_tests(), 0,
                                 m.zdmHash);
    ASSERT_TRUE(records && !records->empty());
    EXPECT_GT(m.maxTimeZoom, 0) << "a pyramid in time";
    std::size_t decoded = 0;
    for (const auto& r : *records) {
        const auto bytes = read_file_bytes(zds_path(place.pub().string(), id, r->file, false));
        ASSERT_LE(r->startBytes + r->sizeBytes, bytes.size());
        const std::uint8_t* chunk = bytes.data() + r->startBytes;
        Digest32 h{};
        blake3_hash(chunk, r->sizeBytes, h);
        ASSERT_FALSE(hashes_differ(h, r->hash)) << r->keyString();
        flatbuffers::Verifier v(chunk, r->sizeBytes);
        ASSERT_TRUE(v.VerifyBuffer<fb::chunk::TileChunk>(nullptr)) << r->keyString();
        const auto* t = flatbuffers::GetRoot<fb::chunk::TileChunk>(chunk);
        ASSERT_TRUE(t->mean() != nullptr);
        const cv::Mat png(1, static_cast<int>(t->mean()->size()), CV_8U, const_cast<std::uint8_t*>(t->mean()->data()));
        const cv::Mat img = cv::imdecode(png, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(img.rows, m.tileSize.height) << r->keyString();
        ASSERT_EQ(img.cols, m.tileSize.width) << r->keyString();
        EXPECT_EQ(t->ti(), r->ti);
        EXPECT_EQ(t->tz(), r->tz);
        ++decoded;
    }
    EXPECT_EQ(decoded, records->size());
    if (m.enableIQ) {
        const auto iq = loadIQM(iqm_path(place.pub().string(), id, false), false, test::logger_for_tests(), 0,
                                m.iqmHash);
        EXPECT_TRUE(iq && !iq->empty());
    }
}

// ---- Tests

class EngineJob : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::EngineCloud::get().ok()) GTEST_FAIL() << test::EngineCloud::get().moto.why_not_running();
        auth = test::EngineCloud::get().login();
        ASSERT_TRUE(auth);
    }
    JobPlace place(const test::TempDir& dir) const { return {dir.path(), test::EngineCloud::get().new_table()}; }
    std::shared_ptr<AnonAwsAuthenticator> auth;
};

TEST_F(EngineJob, RawFilesToAPublishedCollection) {
    test::TempDir dir;
    const JobPlace p = place(dir);
    JobState state;
    std::string text;
    double stage_one_percent = 0;
    double stage_one_work = 0;
    {
        test::EngineConfigScope config(p.root / "share", p.root / "data");
        AllLogs logs;
        state = run_job(p, auth, "", true, nullptr, [&](Engine& e) {
            const ProgressView v = e.frame_progress();
            const double area = v.total_area;
            stage_one_percent = 100.0 * v.stage_one.value / area;
            stage_one_work = area;
        });
        text = logs.text();
    }
    ASSERT_EQ(state, JobState::COMPLETED) << text;
    // The record holds the key and IV as hex, and the hash of the clear details.
    std::string id;
    for (const auto& e : fs::directory_iterator(p.pub())) {
        if (e.path().extension() == ".uuid") id = e.path().stem().string();
    }
    const auto got = test::EngineCloud::get().table_client().get_item(p.table, {{"collection_id",
                                                                                 cloud::AttributeValue::s(id)}});
    ASSERT_TRUE(got && got.value().found);
    const auto& item = got.value().item;
    const std::string key = item.at("metadata").get_m().at("encryption_key").get_s();
    const std::string iv = item.at("metadata").get_m().at("encryption_iv").get_s();
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(iv.size(), 32u);
    EXPECT_EQ(item.at("plain_zdc_hash").get_s(), blake3_file_hex(zdc_path(p.pub().string(), id)));
    EXPECT_TRUE(fs::exists(iqm_path(p.pub().string(), id, false)));
    // Nothing secret in any line at any level: key, IV, the temporary credentials.
    EXPECT_TRUE(text.find("trace ") != std::string::npos) << "trace lines were captured";
    const auto creds = auth->get_credentials_provider()->get_credentials();
    ASSERT_TRUE(creds);
    for (const std::string& secret : {key, iv, creds.value().secret_access_key, creds.value().session_token}) {
        EXPECT_EQ(text.find(secret), std::string::npos);
    }
    // The stage figures as the panel shows them: stage ONE, once done, at 100 % (its work never
    // quite reaches the job's area: the samples no whole FFT covers).
    EXPECT_GT(stage_one_work, 0.0);
    EXPECT_EQ(stage_one_percent, 100.0);
    // A fresh process reads it back.
    const int status = run_child("EngineChild.ReadBack", child_env(p));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "read-back child failed";
}

// Killed (SIGKILL) right after each step the job records, then started again: it resumes from
// that step and publishes what an uninterrupted job publishes.
struct KillCase {
    const char* step;
    const char* resumed;  // the line that proves a resume
    const char* not_run;  // a line of work the resumed job must not do again
    bool iq;              // with the IQ files (much more memory: only where they add a case)
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.step; }

class EngineKill : public EngineJob, public ::testing::WithParamInterface<KillCase> {};

TEST_P(EngineKill, ResumesWhereItWasKilled) {
    const KillCase c = GetParam();
    test::TempDir ref_dir;
    const JobPlace ref = place(ref_dir);
    {
        test::EngineConfigScope config(ref.root / "share", ref.root / "data");
        ASSERT_EQ(run_job(ref, auth, "", c.iq), JobState::COMPLETED);
    }
    const auto expected = published(ref);

    test::TempDir dir;
    const JobPlace p = place(dir);
    test::EngineConfigScope config(p.root / "share", p.root / "data");
    test::make_engine_job(p.root / "data" / "downloads", c.iq);
    auto env = child_env(p);
    env.push_back(std::string("ZEL_ENGINE_KILL_AT=") + c.step);
    env.push_back(std::string("ZEL_ENGINE_IQ=") + (c.iq ? "1" : "0"));
    const int status = run_child("EngineChild.RunJob", env);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was killed at " << c.step;

    test::LogCapture log("Engine", spdlog::level::trace);
    ASSERT_EQ(run_job(p, auth, "", c.iq), JobState::COMPLETED) << log.text();
    EXPECT_TRUE(log.contains(c.resumed)) << log.text();
    EXPECT_FALSE(log.contains(c.not_run)) << log.text();
    EXPECT_EQ(published(p), expected);
}

// A merged index cut back by whole records (a crash, a disk fault) after stage TWO or after stage
// THREE: the resumed job merges again and publishes the uninterrupted job's collection, or, with
// stage ONE's files gone, fails saying so; it never publishes the tiles that are left.
TEST_F(EngineJob, ADamagedMergedIndexIsMergedAgainOrFailsTheJob) {
    struct Case {
        const char* name;
        const char* stop_at;
        bool iq;
        bool inputs_kept;
        std::function<void(const JobPlace&, const std::string& id)> damage;
    };
    const auto cut_zdm = [](const JobPlace& p, const std::string& id) {
        cut_by(zdm_path(p.prep().string(), id, false), metadatum_record_size);
    };
    // After stage THREE: all zoom levels and the last level-0 record go.
    const auto cut_into_level0 = [](const JobPlace& p, const std::string& id) {
        const std::string index = zdm_path(p.prep().string(), id, false);
        const auto bytes = read_file_bytes(index);
        std::uintmax_t level0 = 0;
        while ((level0 + 1) * metadatum_record_size <= bytes.size()) {
            const auto r = ZelMetadatumRecord::from_bytes(bytes.data() + level0 * metadatum_record_size);
            if (r.tz != 0 || r.fz != 0) break;
            ++level0;
        }
        ASSERT_GT(level0, 1u);
        ASSERT_GT(bytes.size(), level0 * metadatum_record_size) << "stage THREE wrote zoom levels";
        fs::resize_file(index, (level0 - 1) * metadatum_record_size);
    };
    const Case cases[] = {
        {"index cut by a record after stage TWO", "stage_two_done", false, true, cut_zdm},
        {"index cut into its level-0 records after stage THREE", "stage_three_done", false, true, cut_into_level0},
        {"IQ index cut by a record after stage TWO", "stage_two_done", true, true,
         [](const JobPlace& p, const std::string& id) {
             cut_by(iqm_path(p.prep().string(), id, false), metadatum_record_size);
         }},
        {"index cut after stage THREE with stage ONE's files gone", "stage_three_done", false, false,
         [&](const JobPlace& p, const std::string& id) {
             cut_into_level0(p, id);
             for (const auto& e : fs::directory_iterator(p.prep() / "fragmented")) fs::remove(e.path());
         }},
    };
    std::map<bool, std::map<std::string, std::string>> expected;
    for (const bool iq : {false, true}) {
        test::TempDir ref_dir;
        const JobPlace ref = place(ref_dir);
        test::EngineConfigScope config(ref.root / "share", ref.root / "data");
        ASSERT_EQ(run_job(ref, auth, "", iq), JobState::COMPLETED);
        expected[iq] = published(ref);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const JobPlace p = place(dir);
        test::EngineConfigScope config(p.root / "share", p.root / "data");
        std::string log;
        ASSERT_EQ(run_job_stopped_at(p, auth, c.stop_at, c.iq, &log), JobState::STOPPED) << log;
        if (std::string(c.stop_at) == "stage_two_done") {
            // The stop is noticed before stage THREE begins, not by it.
            EXPECT_EQ(log.find("Engine::process_level_N()"), std::string::npos) << log;
        }
        const std::string id = collection_id_of(p);
        ASSERT_EQ(id.size(), 32u);
        c.damage(p, id);
        const JobState resumed = run_job_stopped_at(p, auth, "", c.iq, &log);
        if (c.inputs_kept) {
            ASSERT_EQ(resumed, JobState::COMPLETED) << log;
            EXPECT_NE(log.find("does not hold what stage TWO wrote"), std::string::npos) << log;
            EXPECT_EQ(published(p), expected[c.iq]);
        } else {
            EXPECT_EQ(resumed, JobState::FAILED) << log;
            EXPECT_NE(log.find("cannot be merged again"), std::string::npos) << log;
            EXPECT_FALSE(fs::exists(zdm_path(p.pub().string(), id, false))) << "nothing published";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, EngineKill,
    ::testing::Values(KillCase{"key_stored", "chkpt found. Resuming PrepZdc", "Starting with no checkpoint", false},
                      KillCase{"stage_one_done", "chkpt found. Resuming step 1", "Starting with no checkpoint", false},
                      KillCase{"stage_two_done", "chkpt found. Resuming step 2", "Engine::process_level_0()", false},
                      KillCase{"stage_three_done", "chkpt found. Resuming step 3", "Engine::process_level_0_merge()",
                               false},
                      KillCase{"finalize_0", "chkpt found. Resuming step 4", "Engine::process_level_N()", false},
                      KillCase{"finalize_1", "chkpt found. Resuming step 4", "Engine::process_level_N()", true},
                      KillCase{"finalize_2", "chkpt found. Resuming step 4", "Engine::process_level_N()", false}),
    [](const auto& info) { return std::string(info.param.step); });

}  // namespace
}  // namespace zelvane

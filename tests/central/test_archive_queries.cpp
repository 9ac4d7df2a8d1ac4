// The worker's two queries: the local list and the list object of the download bucket (moto),
// refreshed only when its "md5" metadata changes; the worker's queue; a prompt stop while a
// query waits on the network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "central/browser_fixture.hpp"
#include "cloud/build_settings.hpp"
#include "cloud/storage_client.hpp"
#include "data/hashing.hpp"
#include "support/log_capture.hpp"
#include "support/moto_server.hpp"

namespace zelvane {
namespace {

using test::archive_file;

// The same bytes serve as the local list file and as the bucket object's body, so a test can
// compare what ends up on disk byte for byte.
std::vector<std::uint8_t> list_of(const std::vector<OpenDataArchiveFile>& files) { return build_archive_list(files); }

// The order here matters: the tests expect a file's index to be its position in this vector, and
// the entries are not in the browser's order. Object A totals 10 + 20 + 30 = 60 bytes in three
// files, B has one file of 7 bytes.
std::vector<OpenDataArchiveFile> four_files() {
    return {archive_file("A", 1500.0, 100.0, 300.0, "a2.raw", 10), archive_file("B", 1400.0, 100.0, 300.0, "b1.raw", 7),
            archive_file("A", 1400.0, 100.0, 300.0, "a1.raw", 20),
            archive_file("A", 1500.0, 400.0, 300.0, "a3.raw", 30)};
}

// Opening truncates what was there, and the temporary stream is flushed and closed at the end of
// the statement, so the bytes are on disk before the next query starts. An empty vector leaves an
// empty file.
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened gives an empty vector, so a match with a non-empty list also proves
// that the file exists.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class LocalQuery : public test::BrowserConfig {};

TEST_F(LocalQuery, ReadsGroupsAndPublishes) {
    write_bytes(list_path(), list_of(four_files()));
    // The null authenticator is enough here, since reading the local list needs no sign-in.
    ZelCentral central(nullptr);
    EXPECT_FALSE(central.objects()) << "nothing before the first query";
    run_query(central);
    const auto objects = central.objects();
    ASSERT_TRUE(objects);
    ASSERT_EQ(objects->size(), 2u);
    const auto& a = *(*objects)[0];
    EXPECT_EQ(a.name, "A");
    EXPECT_EQ(a.num_files, 3u);
    EXPECT_EQ(a.total_bytes, 60u);
    // The range covers the full width of the bands, not just their centres: half of the 187.5 MHz
    // bandwidth is 93.75, so A spans 1306.25 to 1593.75. These values are exact in binary, which
    // is why plain equality works.
    EXPECT_EQ(a.freq_min, 1400.0 - 93.75);
    EXPECT_EQ(a.freq_max, 1500.0 + 93.75);
    EXPECT_EQ(a.time_min, 100.0);
    // The end of the last file, not its start: 400 + 300 = 700.
    EXPECT_EQ(a.time_max, 700.0);
    std::vector<std::uint64_t> order;
    for (const auto& f : *a.files) order.push_back(f->index);
    // Files are ordered by centre frequency and then by start: index 2 (1400 at 100), index 0
    // (1500 at 100), index 3 (1500 at 400).
    EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 0, 3}));
    EXPECT_EQ((*objects)[1]->name, "B");
    EXPECT_EQ((*objects)[1]->num_files, 1u);
}

TEST_F(LocalQuery, BadListsEndTheQueryAndKeepTheEarlierList) {
    write_bytes(list_path(), list_of(four_files()));
    test::LogCapture log("ZelCentral", spdlog::level::info);
    ZelCentral central(nullptr);
    run_query(central);
    // Kept as a pointer. The checks below compare pointers, so a failed query that published a
    // fresh list with equal contents would be noticed too.
    const auto first = central.objects();
    ASSERT_TRUE(first);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* line;
    };
    auto nan_list = four_files();
    // One bad element spoils the whole list. Position 1 is B's file, and the expected log line
    // names that same position.
    nan_list[1].start_utc = std::nan("");
    auto hostile = four_files();
    // The last part of this link is "..", which as a file name means the parent directory. The
    // list parses, but that name must stop the query before anything is published.
    hostile[3].downlink_link = "https://archive.example/data/..";
    const std::vector<Case> cases = {
        {"empty file", {}, "Could not verify"},
        {"truncated",
         [] {
             auto b = list_of(four_files());
             b.resize(b.size() / 3);
             return b;
         }(),
         "Could not verify"},
        {"NaN start", list_of(nan_list), "element 1 has start_utc NaN"},
        {"hostile name", list_of(hostile), "Invalid download file name"},
    };
    // One ZelCentral serves all the cases, so this also shows that the worker goes on taking
    // requests after a query has failed.
    for (const auto& c : cases) {
        write_bytes(list_path(), c.bytes);
        run_query(central);
        EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.text();
        EXPECT_EQ(central.objects(), first) << c.what;
    }
    // With the file gone the query ends early, and the list published before stays available.
    std::filesystem::remove(list_path());
    run_query(central);
    EXPECT_TRUE(log.contains(list_path() + " doesn't exist. Cannot perform query"));
    EXPECT_EQ(central.objects(), first);
}

TEST_F(LocalQuery, QueueKindsOrderAndAccessSetting) {
    write_bytes(list_path(), list_of(four_files()));
    test::LogCapture log("ZelCentral", spdlog::level::debug);
    ZelCentral central(nullptr);
    {
        // Both pending before the worker looks: the local list (4) comes before the bucket (5).
        std::lock_guard lock(central.query_mutex);
        central.query_queue.insert(CentralQuery::ODA_S3_FBS);
        central.query_queue.insert(CentralQuery::ODA_LOCAL_FBS);
        // The queue holds each kind at most once: three inserts leave two entries.
        central.query_queue.insert(CentralQuery::ODA_LOCAL_FBS);
        EXPECT_EQ(central.query_queue.size(), 2u);
    }
    central.query_cv.notify_all();
    // Both requests must be finished before the log is read, or the second "Got query request"
    // line might not be there yet.
    wait_idle(central);
    const std::string t = log.text();
    const auto four = t.find("Got query request 4"), five = t.find("Got query request 5");
    ASSERT_NE(four, std::string::npos) << t;
    ASSERT_NE(five, std::string::npos) << t;
    EXPECT_LT(four, five);
    EXPECT_NE(t.find("s3_md5sum failed"), std::string::npos) << "no authenticator: a failed request";

    // The setting is matched with its case, so "Allow" is not "allow". The request is refused with
    // a log line and nothing is queued.
    config->server.zelvane_public.local = "Allow";
    central.request_archive_query();
    EXPECT_TRUE(log.contains("Invalid value for server.local. Must be one of require, allow, prevent"));
    {
        std::lock_guard lock(central.query_mutex);
        EXPECT_TRUE(central.query_queue.empty());
    }
    // A time 1000 seconds ahead must give about -1000. An unsigned subtraction would wrap round to
    // a huge positive number instead.
    EXPECT_LT(seconds_since(static_cast<std::uint64_t>(std::time(nullptr)) + 1000), 0);
}

// The download bucket in the local cloud.
class BucketQuery : public test::BrowserConfig {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // server or the bucket.
    void SetUp() override {
        BrowserConfig::SetUp();
        if (!moto.running()) GTEST_FAIL() << moto.why_not_running();
        cloud::ClientConfiguration c;
        c.endpoint_override = moto.endpoint();
        c.request_timeout_ms = 20000;
        storage = std::make_shared<cloud::StorageClient>(c,
                                                         std::make_shared<cloud::StaticCredentialsProvider>(
                                                             cloud::Credentials{"testing", "testing", "", false, {}}));
        ASSERT_TRUE(storage->create_bucket(bucket));
        // With "prevent" an archive request is queued as the bucket query and not as the local
        // one.
        config->server.zelvane_public.local = "prevent";
    }
    // An empty md5 stores the true sum of the bytes, "none" leaves the metadata out, and any other
    // text is stored as it is, even when it doesn't match the body.
    void put_list(const std::vector<std::uint8_t>& bytes, std::string md5 = "") {
        cloud::PutObjectRequest r;
        r.bucket = bucket;
        r.key = "oda_file_lists/oda_files_valid.fb";
        r.body.assign(bytes.begin(), bytes.end());
        if (md5.empty()) md5 = md5_hex(bytes.data(), bytes.size());
        if (md5 != "none") r.metadata["md5"] = md5;
        ASSERT_TRUE(storage->put_object(r));
    }
    std::unique_ptr<ZelCentral> make_central() {
        auto central = std::make_unique<ZelCentral>(nullptr);
        // The lambda captures this copy and not the fixture, so the source itself keeps the client
        // alive for as long as the worker may ask for it.
        auto s = storage;
        central->set_storage_source([s] { return s; });
        return central;
    }

    // Declared before the client, so it is destroyed after it: members go in reverse order.
    test::MotoServer moto;
    std::shared_ptr<cloud::StorageClient> storage;
    const std::string bucket = cloud::build_settings::download_bucket;
};

// The search resumes one character after each hit, so overlapping matches count as well. The tests
// use it on the whole log, which makes the counts running totals over all queries so far.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(BucketQuery, FetchesOnlyWhenTheSumChanges) {
    const auto first = list_of(four_files());
    put_list(first);
    test::LogCapture log("ZelCentral", spdlog::level::debug);
    auto central = make_central();

    run_query(*central);
    EXPECT_EQ(count(log.text(), "Downloading oda_file_lists/oda_files_valid.fb"), 1u) << log.text();
    EXPECT_EQ(read_bytes(list_path()), first);
    // The download goes to this side file first, and after a good one nothing of it may remain.
    EXPECT_FALSE(std::filesystem::exists(list_path() + ".tmp"));
    ASSERT_TRUE(central->objects());
    EXPECT_EQ(central->objects()->size(), 2u);

    // Unchanged: no download, the file on disk is read as it is.
    const auto before = std::filesystem::last_write_time(list_path());
    run_query(*central);
    // Still 1 from the first query, because the log covers both.
    EXPECT_EQ(count(log.text(), "Downloading"), 1u) << log.text();
    // The unchanged time shows that the file was not rewritten, not even with the same bytes.
    EXPECT_EQ(std::filesystem::last_write_time(list_path()), before);
    EXPECT_TRUE(log.contains("query_open_data_archive_s3_fbs_worker complete"));

    // Changed: fetched again, the new list published.
    auto more = four_files();
    more.push_back(archive_file("C", 1400.0, 0.0, 300.0, "c1.raw"));
    // The new bytes bring a new sum in the metadata, and that difference is what triggers the
    // fetch.
    put_list(list_of(more));
    run_query(*central);
    EXPECT_EQ(count(log.text(), "Downloading"), 2u);
    EXPECT_EQ(central->objects()->size(), 3u);
}

// A list object that does not verify never takes the place of the good local copy: it is written
// aside, checked there and dropped.
TEST_F(BucketQuery, AListThatDoesNotVerifyLeavesTheLocalCopy) {
    const auto good = list_of(four_files());
    put_list(good);
    test::LogCapture log("ZelCentral", spdlog::level::debug);
    auto central = make_central();
    run_query(*central);
    ASSERT_EQ(read_bytes(list_path()), good);
    const auto published = central->objects();
    ASSERT_TRUE(published);

    auto other = four_files();
    other.push_back(archive_file("C", 1400.0, 0.0, 300.0, "c1.raw"));
    // This list is valid and differs from the published one, so letting it through in the wrong
    // case would show both on disk and in the object count.
    const auto other_list = list_of(other);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> body;
        std::string md5;  // "" its own
    };
    // Two separate checks are covered. The garbage, empty and truncated bodies carry their true
    // sum and must fail as lists; the third body is a valid list and must fail on its sum. That
    // sum leaves out the last byte of the good list: the good list's own sum would make the local
    // copy count as current, and nothing would be fetched.
    const std::vector<Case> cases = {
        {"garbage with its own sum", std::vector<std::uint8_t>(5000, 0xab), ""},
        {"an empty object", {}, ""},
        {"a list whose sum is not the announced one", other_list, md5_hex(good.data(), good.size() - 1)},
        {"a truncated list", std::vector<std::uint8_t>(other_list.begin(), other_list.begin() + 40), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_list(c.body, c.md5);
        run_query(*central);
        EXPECT_EQ(read_bytes(list_path()), good) << "the good copy is kept";
        EXPECT_FALSE(std::filesystem::exists(list_path() + ".tmp"));
        EXPECT_TRUE(log.contains("oda_file_lists/oda_files_valid.fb does not verify (")) << log.text();
        EXPECT_TRUE(log.contains(list_path() + " download failed. Cannot perform query"));
        // Compares pointers, so publishing the old local copy again would fail here as well.
        EXPECT_EQ(central->objects(), published) << "nothing new is published";
    }
    // A good list again replaces it.
    put_list(other_list);
    // The failed rounds must leave nothing behind that blocks a later download.
    run_query(*central);
    EXPECT_EQ(read_bytes(list_path()), other_list);
    EXPECT_EQ(central->objects()->size(), 3u);
}

TEST_F(BucketQuery, SumsThatNeverMatchAndMissingSumsEndTheQuery) {
    const auto bytes = list_of(four_files());
    std::string upper = md5_hex(bytes.data(), bytes.size());
    // The sum stays right but is spelled in capitals. Sums are compared as text, so the lower-case
    // sum of the downloaded file never equals it, and each attempt ends as a mismatch.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    put_list(bytes, upper);
    test::LogCapture log("ZelCentral", spdlog::level::debug);
    auto central = make_central();
    run_query(*central);
    EXPECT_EQ(count(log.text(), "Downloading"), 3u) << "three attempts";
    EXPECT_TRUE(log.contains(list_path() + " download failed. Cannot perform query"));
    // No earlier list exists in this test, so the failure leaves the pointer null.
    EXPECT_FALSE(central->objects());

    put_list(bytes, "none");
    run_query(*central);
    // A missing sum is reported by an exception that the query handler catches and logs, so it
    // ends this query and not the worker thread.
    EXPECT_TRUE(log.contains(
        "Exception in handle_queries: s3_md5sum: oda_file_lists/oda_files_valid.fb carries no md5 metadata"))
        << log.text();
    EXPECT_FALSE(central->objects());
}

TEST_F(BucketQuery, UnreachableBucketKeepsTheLocalFileUnread) {
    const auto bytes = list_of(four_files());
    // A perfectly readable list is on disk, so a fallback to it would be visible in the checks
    // below.
    write_bytes(list_path(), bytes);
    test::LogCapture log("ZelCentral", spdlog::level::debug);
    auto central = make_central();
    cloud::ClientConfiguration c;
    c.endpoint_override = "http://127.0.0.1:1";  // nothing listens there
    // A single attempt, so the refused connection is reported at once and not retried.
    c.max_attempts = 1;
    auto dead = std::make_shared<cloud::StorageClient>(c, std::make_shared<cloud::StaticCredentialsProvider>(
                                                              cloud::Credentials{"testing", "testing", "", false, {}}));
    // Replaces the working client that make_central has just set.
    central->set_storage_source([dead] { return dead; });
    run_query(*central);
    EXPECT_TRUE(log.contains("s3_md5sum failed: "));
    EXPECT_TRUE(log.contains("download_s3_to_file: Failed to download oda_file_lists/oda_files_valid.fb: "));
    EXPECT_TRUE(log.contains(list_path() + " download failed. Cannot perform query"));
    // When the bucket can't be reached the query gives up; it does not publish the local copy,
    // whose age it can't check.
    EXPECT_FALSE(log.contains("Reading data from"));
    EXPECT_EQ(read_bytes(list_path()), bytes);
    EXPECT_FALSE(central->objects());
}

// A server that accepts connections and never answers.
class SilentServer {
public:
    // The address is zero-initialised, so the port is 0 and the kernel picks a free one;
    // getsockname then reads it back for endpoint(). The socket is listening before the thread
    // starts, so a client can connect as soon as the constructor returns.
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                // Blocks until a client connects. The destructor's shutdown makes it fail, and
                // that is how the loop ends.
                const int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                accepted_.fetch_add(1);
                // The connection stays open on purpose of the test: closing it would give the
                // client an error, and the request would no longer be waiting.
                clients_.push_back(c);
            }
        });
    }
    // The order matters. Shutdown wakes the blocked accept, the join ends the only thread that
    // writes clients_, and only then can the list be walked and its connections closed.
    ~SilentServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        for (int c : clients_) close(c);
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Atomic because the test polls it while the accept thread is still counting.
    int accepted() const { return accepted_.load(); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<int> clients_;  // the accept thread's alone until it is joined
    std::atomic<int> accepted_{0};
};

TEST_F(BucketQuery, TearDownIsPromptWhileAQueryWaitsOnTheNetwork) {
    const auto bytes = list_of(four_files());
    write_bytes(list_path(), bytes);
    SilentServer silent;
    cloud::ClientConfiguration c;
    c.endpoint_override = silent.endpoint();
    c.request_timeout_ms = 3600 * 1000;  // without a cancel the worker would wait for an hour
    auto stuck = std::make_shared<cloud::StorageClient>(c,
                                                        std::make_shared<cloud::StaticCredentialsProvider>(
                                                            cloud::Credentials{"testing", "testing", "", false, {}}));
    test::LogCapture log("ZelCentral", spdlog::level::debug);
    auto central = make_central();
    central->set_storage_source([stuck] { return stuck; });
    central->request_archive_query();
    while (silent.accepted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // A request for a kind already being served is queued once, however often it is asked for.
    central->request_archive_query();
    central->request_archive_query();
    {
        std::lock_guard lock(central->query_mutex);
        // The kind being served is held in active_query and no longer in the queue, which is why
        // the size below is 1 and not 2.
        EXPECT_EQ(central->active_query, CentralQuery::ODA_S3_FBS);
        EXPECT_EQ(central->query_queue.size(), 1u);
    }
    // The silent server is still alive here and holds the connection open, so only a cancel from
    // the destructor can free the worker.
    central.reset();  // must return although the request never gets a reply
    EXPECT_TRUE(log.contains("ZelCentral destructor complete"));
    EXPECT_FALSE(log.contains("Downloading")) << "the cancelled head request does not lead to a fetch";
    // The stop in the middle of a query leaves the local list untouched.
    EXPECT_EQ(read_bytes(list_path()), bytes);
}

}  // namespace
}  // namespace zelvane

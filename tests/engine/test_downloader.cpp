/*
 * Runs complete download stages against a local server that cuts, stalls, refuses or falsifies its
 * replies. A test prepares the local file and the server's handler, calls download_stage(), and
 * then compares the result, the requests made, the bytes on disk, the records and the messages to
 * the throttling function. Where a stage must be watched or stopped midway it runs on its own
 * thread and its result is read after join(). Tests that fork do so before they build the fixture,
 * because its server must not exist in the child.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "download_fixture.hpp"
#include "support/log_capture.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using test::DownloadFixture;
using test::HttpConnection;
using test::HttpRequest;
using test::ServeFaults;

// The fault offsets below lie inside this length, and the percentages and the "300000" in the
// expected texts follow from it.
constexpr std::size_t kSize = 300'000;

// The local name is the link's last segment with its query kept. Names that are empty, a dot or
// two dots, or that hold a backslash or a control character are refused, since they could not be
// one plain file in the directory.
TEST(Downloader, LocalNamesArePlainSegmentsOfTheLink) {
    const fs::path d = "/data/downloads";
    EXPECT_EQ(Downloader::download_file_path(d, "https://h.org/a/b/blc_00.raw"), d / "blc_00.raw");
    EXPECT_EQ(Downloader::download_file_path(d, "https://h.org/x.raw?sig=1"), d / "x.raw?sig=1");
    for (const char* bad : {"https://h.org/", "https://h.org/a/..", "https://h.org/.", "https://h.org/a\\b",
                            "https://h.org/a\x01", "https://h.org/ab\x7f"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Downloader::download_file_path(d, bad), std::runtime_error);
    }
    DownloadFixture fx;
    fx.add_file("same.raw", test::make_body(10, 1));
    DownloadManager m;
    auto s = fx.source("same.raw");
    auto twin = s;
    // Two links ending in the same name would write to one local file. The stage refuses the list
    // as a whole, before it sends a single request.
    twin.link = fx.server().url("/other/same.raw");
    EXPECT_THROW(fx.downloader(m)->download_stage({s, twin}, 1), std::runtime_error);
    EXPECT_TRUE(fx.requests_for("/files/same.raw").empty());
}

// Files that already have the expected size are hashed where they are. They still get records and
// summaries, with zero curl and HTTP codes because no transfer took place.
TEST(Downloader, FilesAlreadyCompleteAreCheckedNotFetched) {
    DownloadFixture fx;
    fx.add_file("a.raw", test::make_body(kSize, 1));
    fx.add_file("b.raw", test::make_body(kSize + 7, 2));
    test::write_file(fx.downloads / "a.raw", *fx.bodies["a.raw"]);
    test::write_file(fx.downloads / "b.raw", *fx.bodies["b.raw"]);
    DownloadManager m;
    auto src = std::vector{fx.source("a.raw"), fx.source("b.raw")};
    src[1].md5 = test::md5_upper(src[1].md5);  // the archive's case does not matter
    EXPECT_EQ(fx.downloader(m)->download_stage(src, 77), DownloadFileState::SUCCESS);
    EXPECT_TRUE(fx.requests_for("/files/a.raw").empty());
    EXPECT_TRUE(fx.requests_for("/files/b.raw").empty());
    ASSERT_EQ(m.files.size(), 2u);
    for (const auto& f : m.files) {
        EXPECT_EQ(f.state, DownloadFileState::SUCCESS);
        EXPECT_EQ(f.md5_progress, 100.0);
    }
    const auto summaries = fx.function_messages("summary");
    ASSERT_EQ(summaries.size(), 2u);
    for (const auto& s : summaries) {
        EXPECT_EQ(s["curl_code"], 0);
        EXPECT_EQ(s["http_code"], 0);
        EXPECT_EQ(s["bytes_delta"], 0);
        // The sum is sent only when it differs from the expected one, so an empty text here means
        // a match.
        EXPECT_EQ(s["md5"], "");
        EXPECT_EQ(s["host"], "127.0.0.1:" + std::to_string(fx.server().port()));
        // The id is the run's uuid from the settings, a dash, and the hash passed to the stage.
        EXPECT_EQ(s["id"], "00000000-1111-2222-3333-444444444444-77");
    }
    // The attempt may end before the heartbeat's first pass; it always says goodbye.
    EXPECT_LE(fx.function_messages("active").size(), 1u);
    EXPECT_EQ(fx.function_messages("inactive").size(), 1u);
    EXPECT_EQ(m.names_hash, 77u);
    EXPECT_EQ(m.file_count, 2u);
}

// One file under a server that misbehaves on its first requests.
struct FaultCase {
    const char* name;
    // The reply to the nth request of the file (1-based); `body` is the right content.
    std::function<void(const HttpRequest&, HttpConnection&, int nth, const std::string& body)> serve;
    std::string local_before;  // bytes of the local file before the stage ("" none)
    // The numeric value of DownloadFileState. 1 is success, for which the checks below expect a
    // verified file and a job still running; in the cases, 3 follows repeated MD5 mismatches, 4 a
    // failure reported by libcurl and 6 an HTTP error.
    std::int32_t result;
    int requests;                     // requests of the file the stage makes
    std::vector<std::string> ranges;  // their Range headers, in order
    std::string error_contains;       // in the job's error text
    // When false, the local file is still checked against the general rules after the stage, only
    // not for being complete.
    bool complete;                    // the local file equals the body at the end
    int curl_code = -1;               // of the last result record, when given
    std::string log_contains = "";    // a line the stage logs
    std::string log_absent = "";      // a text no line of the stage holds
};

// Every case serves one file to a stage and checks the same rules at the end: the number of
// requests and their ranges, the source of the bytes on disk, and the state of the job. A stage
// makes at most three requests for the file here.
TEST(Downloader, ResumesRetriesAndChecksAgainstAFaultyServer) {
    const std::string body = test::make_body(kSize, 3);
    std::string wrong = body;
    // One byte is changed and the length kept, so the size check passes and only the MD5 can tell.
    wrong[1234] ^= 0x55;
    const auto plain = [](const HttpRequest& r, HttpConnection& c, int, const std::string& b) {
        test::serve_bytes(r, c, b);
    };
    const std::vector<FaultCase> cases = {
        {"dropped mid-file, then resumed from the bytes on disk",
         [](auto& r, auto& c, int n, auto& b) {
             // The first reply breaks off after 100000 bytes, which stay on disk, so the second
             // request asks for what follows them: "bytes=100000-". The two parts together must
             // have the right MD5.
             test::serve_bytes(r, c, b, n == 1 ? ServeFaults::drop(100'000) : ServeFaults{});
         },
         "",
         1,
         2,
         {"", "bytes=100000-"},
         "",
         true},
        {"a partial file on disk is resumed", plain, body.substr(0, 123'456), 1, 1, {"bytes=123456-"}, "", true},
        {"500 first: its body never reaches the file",
         [](auto& r, auto& c, int n, auto& b) {
             // Written to the file, these 5000 bytes would make the next request a resume at 5000.
             // The empty second range shows that the file was still empty.
             if (n == 1) return void(c.send_reply(500, std::string(5000, 'E')));
             test::serve_bytes(r, c, b);
         },
         "",
         1,
         2,
         {"", ""},
         "",
         true},
        {"416 for ever: three attempts, then the HTTP error",
         [](auto&, auto& c, int, auto&) { c.send_reply(416, "no such range"); },
         body.substr(0, 1000),
         6,
         3,
         {"bytes=1000-", "bytes=1000-", "bytes=1000-"},
         "A 416 HTTP error occurred while downloading",
         false},
        {"a wrong body is removed and fetched again",
         [&wrong](auto& r, auto& c, int n, auto& b) { test::serve_bytes(r, c, n == 1 ? wrong : b); },
         "",
         1,
         2,
         {"", ""},
         "The file was removed so that it is downloaded again",
         true},
        {"always the wrong body: a bounded number of fetches",
         [&wrong](auto& r, auto& c, int, auto&) { test::serve_bytes(r, c, wrong); },
         "",
         3,
         3,
         {"", "", ""},
         "unexpected MD5 sum",
         false},
        {"a redirect to a refused scheme",
         [](auto&, auto& c, int, auto&) {
             // The redirect itself is a valid HTTP answer. The transfer fails because the new
             // address has a scheme the downloader does not allow, and libcurl's own code for that
             // has to reach the record.
             c.send_reply(302, "", {{"Location", "ftp://127.0.0.1:9/f.raw"}});
         },
         "",
         4,
         3,
         {"", "", ""},
         "",
         false,
         CURLE_UNSUPPORTED_PROTOCOL},
        {"a longer body never makes a longer file, and is said to be a size mismatch",
         [](auto& r, auto& c, int, auto& b) { test::serve_bytes(r, c, b + std::string(5000, 'X')); },
         "",
         1,
         1,
         {""},
         "had an unexpected size of 305000 vs 300000 bytes",
         true,
         -1,
         "Unexpected number of bytes downloaded: 305000 vs 300000",
         "Curl error"},
        {"404 to a resumed request: the HTTP status is what is reported",
         [](auto&, auto& c, int, auto&) { c.send_reply(404, "no such file"); },
         body.substr(0, 1000),
         6,
         3,
         {"bytes=1000-", "bytes=1000-", "bytes=1000-"},
         "A 404 HTTP error occurred while downloading",
         false,
         -1,
         "Downloaded failed with code 404",
         "Requested range was not delivered"},
        {"500 to a resumed request, then the rest",
         [](auto& r, auto& c, int n, auto& b) {
             if (n == 1) return void(c.send_reply(500, std::string(5000, 'E')));
             test::serve_bytes(r, c, b);
         },
         body.substr(0, 1000),
         1,
         2,
         {"bytes=1000-", "bytes=1000-"},
         "A 500 HTTP error occurred while downloading",
         true,
         -1,
         "Downloaded failed with code 500",
         "Requested range was not delivered"},
        {"a 206 that begins elsewhere than asked is refused, the partial file kept",
         [](auto&, auto& c, int, auto& b) {
             // The reply covers the whole file although the part from 1000 on was asked for.
             // Appended, it would put the file's beginning after the first 1000 bytes, so the
             // Content-Range has to be compared with the request.
             c.send_reply(206, b, {{"Content-Range", "bytes 0-299999/300000"}});
         },
         body.substr(0, 1000),
         4,
         3,
         {"bytes=1000-", "bytes=1000-", "bytes=1000-"},
         "did not send the part",
         false,
         CURLE_RANGE_ERROR,
         "instead"},
        {"a local file longer than expected is left alone, an error for that file",
         plain,
         body + "tail",
         2,
         0,
         {},
         "is larger than the expected 300000 bytes",
         false},
        {"the server ignores the range: the whole body is taken from its start",
         [](auto&, auto& c, int, auto& b) { c.send_reply(200, b); },  // ignores the Range header
         body.substr(0, 5000),
         1,
         1,
         {"bytes=5000-"},
         "",
         true,
         -1,
         "the file was taken from its start"},
        {"the server ignores the range of a partial file that is not a prefix of the body",
         [](auto&, auto& c, int, auto& b) { c.send_reply(200, b); },
         std::string(5000, 'Z'),
         1,
         1,
         {"bytes=5000-"},
         "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadFixture fx;
        // This registers the right size and MD5 for source(); the next line then replaces the
        // handler with the faulty one.
        fx.add_file("f.raw", body);
        fx.route("/files/f.raw", [&](const HttpRequest& r, HttpConnection& conn, int n) { c.serve(r, conn, n, body); });
        if (!c.local_before.empty()) test::write_file(fx.downloads / "f.raw", c.local_before);
        DownloadManager m;
        // The capture exists before the stage starts, so the lines of the whole stage are in it.
        test::LogCapture log("Engine", spdlog::level::debug);
        EXPECT_EQ(static_cast<std::int32_t>(fx.downloader(m)->download_stage({fx.source("f.raw")}, 1)), c.result);
        if (!c.log_contains.empty()) {
            EXPECT_TRUE(log.contains(c.log_contains)) << log.text();
        }
        if (!c.log_absent.empty()) {
            EXPECT_FALSE(log.contains(c.log_absent)) << log.text();
        }
        const auto reqs = fx.requests_for("/files/f.raw");
        // A fatal check, since the loop below indexes the requests by the expected ranges.
        ASSERT_EQ(static_cast<int>(reqs.size()), c.requests);
        for (std::size_t i = 0; i < c.ranges.size(); ++i)
            EXPECT_EQ(reqs[i].header("range"), c.ranges[i]) << "request " << i;
        if (!c.error_contains.empty()) {
            EXPECT_NE(fx.error().find(c.error_contains), std::string::npos) << fx.error();
        }
        const std::string local = fs::exists(fx.downloads / "f.raw") ? test::read_file(fx.downloads / "f.raw") : "";
        if (c.complete) {
            EXPECT_TRUE(local == body) << local.size();
        }
        // Bytes past the expected size are not written, so the file stays within the body's
        // length. A file that was too long beforehand is the exception and must be left byte for
        // byte.
        if (c.local_before.size() <= body.size()) {
            EXPECT_LE(local.size(), body.size());
        } else {
            EXPECT_EQ(local, c.local_before);
        }
        // Looks for remains of the 500 reply's body, which is a run of this letter.
        EXPECT_EQ(local.find("EEEEE"), std::string::npos);
        // What is on disk must be a prefix of the right body, the whole wrong body or the partial
        // file from before. A mixture, such as a part appended at the wrong offset, is none of
        // these.
        EXPECT_TRUE(body.compare(0, local.size(), local) == 0 || local == wrong || local == c.local_before)
            << "the file holds bytes of no reply";
        // The stage calls the stop_running hook on failure; after success the job has to go on.
        EXPECT_EQ(fx.running.load(), c.result == 1);
        if (c.curl_code >= 0) {
            ASSERT_FALSE(m.files.empty());
            EXPECT_EQ(m.files.back().curl_code, c.curl_code);
        }
        EXPECT_TRUE(m.transfers.empty());
        std::lock_guard lock(m.download_mutex);
        EXPECT_EQ(m.verified_count(), c.result == 1 ? 1u : 0u) << "only a verified file counts as downloaded";
    }
}

// A resumed file's percentage counts the bytes that were already on disk.
TEST(Downloader, AResumedTransferCountsTheBytesOnDisk) {
    const std::string body = test::make_body(kSize, 13);
    DownloadFixture fx;
    fx.add_file("r.raw", body);
    // The stall counts bytes of this reply, which begins at 150000, so the file comes to rest at
    // 225000 of 300000.
    fx.route("/files/r.raw", [&](const HttpRequest& r, HttpConnection& c, int) {
        test::serve_bytes(r, c, body, ServeFaults::stall(75'000));  // 75 000 of the 150 000 asked for
    });
    test::write_file(fx.downloads / "r.raw", body.substr(0, 150'000));
    DownloadManager m;
    auto d = fx.downloader(m);
    DownloadFileState result = DownloadFileState::UNKNOWN;
    // The stage blocks until it is stopped, so it needs its own thread. The result is written
    // there and read after join().
    std::thread job([&] { result = d->download_stage({fx.source("r.raw")}, 1); });
    double percent = 0;
    std::int64_t done = 0;
    while (done < 75'000) {  // the stalled server sends exactly this much; the test's time-out is the limit
        {
            // Transfers are removed when they end, so the list and its first entry are used only
            // under download_mutex. The transfer's own mutex is taken second, inside it.
            std::lock_guard lock(m.download_mutex);
            if (!m.transfers.empty()) {
                m.transfers[0]->update_progress();
                percent = m.transfers[0]->percent;
                std::lock_guard tl(m.transfers[0]->transfer_mutex);
                done = m.transfers[0]->done_bytes;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(done, 75'000);
    EXPECT_DOUBLE_EQ(percent, 75.0) << "150 000 on disk and 75 000 more of 300 000";
    // The server sends nothing more, so this request is what lets the stage end and join() return.
    fx.stop = StopReason::USER_REQUEST;
    job.join();
    EXPECT_EQ(result, DownloadFileState::STOPPED);
}

// A check of a remote control that hangs: once every transfer is done it decides nothing and holds
// nothing; a stop ends it at once and the stage ends as stopped. The hang lasts until the check is
// cut off (or the server goes at the end of the case).
TEST(Downloader, AHungControlNeitherHoldsNorDecidesTheStage) {
    struct Case {
        const char* name;
        bool hang_switch;  // else the throttling function
        bool user_stop;    // else the file completes while the check hangs
        DownloadFileState result;
    };
    const Case cases[] = {
        {"the function hangs, the file completes", false, false, DownloadFileState::SUCCESS},
        {"the switch hangs, the file completes", true, false, DownloadFileState::SUCCESS},
        {"the function hangs, the user stops", false, true, DownloadFileState::STOPPED},
        {"the switch hangs, the user stops", true, true, DownloadFileState::STOPPED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Before the fixture: its server's handlers use them until it stops.
        std::mutex mutex;
        std::condition_variable cv;
        bool entered = false;
        const std::string body = test::make_body(kSize, 14);
        DownloadFixture fx;
        // Reports that the check has arrived, then keeps the connection open without answering
        // until the other side gives up or the server stops.
        const auto hang = [&](HttpConnection& conn) {
            {
                std::lock_guard lock(mutex);
                entered = true;
            }
            // Both the file's handler and, in the stop cases, the test itself may be waiting for
            // this.
            cv.notify_all();
            while (conn.wait_for(std::chrono::milliseconds(50))) {
            }
            conn.drop();
        };
        if (c.hang_switch) {
            fx.route("/zelvane-downloads/ALLOW_VOV_DOWNLOADS",
                     [&](const HttpRequest&, HttpConnection& conn, int) { hang(conn); });
        } else {
            fx.route("/2015-03-31/functions/throttle_vov_download_func/invocations",
                     [&](const HttpRequest& r, HttpConnection& conn, int) {
                         // The quotes are part of the search text, so "inactive" does not match.
                         // Only the heartbeat hangs; the goodbye and the summaries are answered,
                         // or the end of the stage would wait on them too.
                         if (r.body.find("\"active\"") != std::string::npos) return hang(conn);
                         conn.send_reply(200, R"({"status": "success"})");
                     });
        }
        fx.add_file("h.raw", body);
        fx.route("/files/h.raw", [&](const HttpRequest& r, HttpConnection& conn, int) {
            {
                std::unique_lock lock(mutex);
                // Holding the file back until the check has begun makes the overlap certain;
                // otherwise a fast transfer could finish first and nothing would be tested.
                cv.wait(lock, [&] { return entered; });  // the file arrives while the check hangs
            }
            // In the stop cases the file stalls after 1000 bytes, so it cannot complete and hide
            // that the stop had to end the stage.
            test::serve_bytes(r, conn, body, c.user_stop ? ServeFaults::stall(1000) : ServeFaults{});
        });
        test::LogCapture log("Engine", spdlog::level::debug);
        DownloadManager m;
        auto d = fx.downloader(m);
        DownloadFileState result = DownloadFileState::UNKNOWN;
        std::thread job([&] { result = d->download_stage({fx.source("h.raw")}, 1); });
        if (c.user_stop) {
            std::unique_lock lock(mutex);
            // The stop is requested only once the check hangs, so that it has to interrupt the
            // check and not merely prevent it.
            cv.wait(lock, [&] { return entered; });
            fx.stop = StopReason::USER_REQUEST;
        }
        job.join();
        EXPECT_EQ(result, c.result);
        // A check that was answered with no would have written its own reason here through the
        // request_stop hook. An unanswered one must leave the value as the test set it.
        EXPECT_EQ(fx.stop.load(), c.user_stop ? StopReason::USER_REQUEST : StopReason::CONTINUE)
            << "the cut-off check stopped nothing";
        EXPECT_TRUE(log.contains("A download heartbeat check was cut off unanswered")) << log.text();
        if (!c.user_stop) {
            EXPECT_EQ(test::read_file(fx.downloads / "h.raw"), body);
        }
    }
}

// A control that cannot be reached stops the downloads as before, but the job's text says why;
// a control that says no leaves the state's own text (an earlier failure's text is not shown).
TEST(Downloader, AControlThatCannotBeReachedSaysSo) {
    struct Case {
        const char* name;
        bool switch_unreachable;
        const char* switch_body;
        bool function_unreachable;
        const char* function_reply;
        DownloadFileState result;
        const char* text;  // the job's error text begins with it ("" none)
    };
    // The permission switch has to answer PROCEED with its newline; the second case leaves the
    // newline out and counts as a no. An unreachable control gives the same state as a refusal,
    // and only the error text tells the two apart.
    const Case cases[] = {
        {"switch unreachable", true, "PROCEED\n", false, R"({"status": "success"})", DownloadFileState::PREVENTED,
         "The download permission switch could not be reached ("},
        {"switch says no", false, "PROCEED", false, R"({"status": "success"})", DownloadFileState::PREVENTED, ""},
        {"function unreachable", false, "PROCEED\n", true, R"({"status": "success"})", DownloadFileState::THROTTLED,
         "The download throttling service could not be reached ("},
        {"function says no", false, "PROCEED\n", false, R"({"status": "busy", "message": "full"})",
         DownloadFileState::THROTTLED, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = test::make_body(kSize, 15);
        DownloadFixture fx;
        // The handlers get copies of the texts, independent of the table entry.
        const std::string sw = c.switch_body;
        const std::string reply = c.function_reply;
        fx.route("/zelvane-downloads/ALLOW_VOV_DOWNLOADS",
                 [sw](const HttpRequest&, HttpConnection& conn, int) { conn.send_reply(200, sw); });
        fx.route("/2015-03-31/functions/throttle_vov_download_func/invocations",
                 [reply](const HttpRequest&, HttpConnection& conn, int) { conn.send_reply(200, reply); });
        fx.add_file("u.raw", body);
        fx.route("/files/u.raw", [&](const HttpRequest& r, HttpConnection& conn, int) {
            test::serve_bytes(r, conn, body, ServeFaults::stall(1000));  // only a stop ends the stage
        });
        cloud::ClientConfiguration dead;
        dead.endpoint_override = "http://127.0.0.1:1";  // nothing listens there
        dead.max_attempts = 1;
        const auto creds = std::make_shared<cloud::StaticCredentialsProvider>(
            cloud::Credentials{"testing", "testing", "", false, {}});
        // Only the client under test is replaced, so the other control still answers and cannot be
        // what ended the stage. The Downloader is built by hand because the fixture's own function
        // would use the unchanged hooks.
        auto hooks = fx.hooks();
        if (c.switch_unreachable) {
            auto storage = std::make_shared<const cloud::StorageClient>(dead, creds);
            hooks.storage_client = [storage] { return storage; };
        }
        if (c.function_unreachable) {
            auto function = std::make_shared<const cloud::FunctionClient>(dead, creds);
            hooks.function_client = [function] { return function; };
        }
        // Left over from an earlier attempt, as it were. The cases with a plain refusal expect it
        // to be gone, so that an old cause is not shown for a new stop.
        fx.error_msg = "an earlier failure of the attempt";
        DownloadManager m;
        Downloader d(m, fx.downloads, fx.settings(), hooks, spdlog::get("Engine"));
        EXPECT_EQ(d.download_stage({fx.source("u.raw")}, 1), c.result);
        const std::string text = fx.error();
        if (std::string(c.text).empty()) {
            EXPECT_EQ(text, "");
        } else {
            // rfind() from position 0 is a test for the beginning of the text.
            EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
            // The expected start ends in an opening bracket, so text that is clearly longer shows
            // that a cause follows it.
            EXPECT_GT(text.size(), std::string(c.text).size() + 3) << "the cause is named: " << text;
            EXPECT_NE(text.find("check the network connection"), std::string::npos) << text;
        }
    }
}

// The first entry cannot be written because a directory has its name. The other file must still be
// fetched completely, and the stage then reports INCOMPLETE instead of success.
TEST(Downloader, AFileThatCannotBeOpenedDoesNotHoldUpTheRest) {
    DownloadFixture fx;
    fx.add_file("dir.raw", test::make_body(1000, 4));
    fx.add_file("ok.raw", test::make_body(kSize, 5));
    fs::create_directories(fx.downloads / "dir.raw");  // fopen of a directory fails
    DownloadManager m;
    EXPECT_EQ(fx.downloader(m)->download_stage({fx.source("dir.raw"), fx.source("ok.raw")}, 1),
              DownloadFileState::INCOMPLETE);
    EXPECT_EQ(test::read_file(fx.downloads / "ok.raw"), *fx.bodies["ok.raw"]);
    EXPECT_EQ(fx.requests_for("/files/ok.raw").size(), 1u);  // fetched once, checked complete afterwards
}

// For links on the probed domain the first 10000 bytes of every file are fetched before the rest
// of any. h3.raw has 5000 bytes on disk, yet its head is asked for from 0 like the others, and its
// rest from 10000.
TEST(Downloader, HeadProbeLinksFetchTheirHeadsFirst) {
    DownloadFixture fx;
    fx.add_file("h1.raw", test::make_body(kSize, 6));
    fx.add_file("h2.raw", test::make_body(kSize, 7));
    fx.add_file("h3.raw", test::make_body(kSize, 8));
    test::write_file(fx.downloads / "h3.raw", fx.bodies["h3.raw"]->substr(0, 5000));
    auto s = fx.settings();
    // Given without a port, while the links carry one, so the comparison is with the host name
    // alone.
    s.head_probe_domain = "127.0.0.1";
    DownloadManager m;
    EXPECT_EQ(fx.downloader(m, s)->download_stage({fx.source("h1.raw"), fx.source("h2.raw"), fx.source("h3.raw")}, 1),
              DownloadFileState::SUCCESS);
    std::vector<std::string> order;
    for (const auto& r : fx.server().requests())
        if (r.path().rfind("/files/", 0) == 0) order.push_back(r.path().substr(7) + " " + r.header("range"));
    const std::vector<std::string> expected = {"h1.raw bytes=0-9999", "h2.raw bytes=0-9999", "h3.raw bytes=0-9999",
                                               "h1.raw bytes=10000-", "h2.raw bytes=10000-", "h3.raw bytes=10000-"};
    // The order is compared as well as the contents: three heads, then three remainders, in the
    // order of the list.
    EXPECT_EQ(order, expected);
    for (const char* n : {"h1.raw", "h2.raw", "h3.raw"}) EXPECT_EQ(test::read_file(fx.downloads / n), *fx.bodies[n]);
}

TEST(Downloader, ProgressFiguresOfARunningTransferAndAStopWhileItStalls) {
    DownloadFixture fx;
    const std::string body = test::make_body(kSize, 9);
    fx.add_file("slow.raw", body);
    fx.route("/files/slow.raw", [&](const HttpRequest& r, HttpConnection& c, int) {
        // The server sends exactly half and then holds the connection, so the figures settle at a
        // known value while the transfer is still running.
        test::serve_bytes(r, c, body, ServeFaults::stall(150'000));
    });
    DownloadManager m;
    test::LogCapture log("Engine", spdlog::level::debug);
    auto d = fx.downloader(m);
    DownloadFileState result = DownloadFileState::UNKNOWN;
    std::thread job([&] { result = d->download_stage({fx.source("slow.raw")}, 1); });
    // Watch the transfer as the progress panel does, until half the file has arrived.
    double percent = 0, rate = 0, eta = 0;
    std::int64_t total = 0;
    // The loop is bounded by 20000 pauses of a millisecond, so a transfer that gets nowhere fails
    // the checks below and does not hang the test.
    for (int i = 0; i < 20000 && percent < 50.0; ++i) {
        {
            std::lock_guard lock(m.download_mutex);
            if (!m.transfers.empty()) {
                m.transfers[0]->update_progress();
                percent = m.transfers[0]->percent;
                rate = m.transfers[0]->rate;
                eta = m.transfers[0]->eta;
                std::lock_guard tl(m.transfers[0]->transfer_mutex);
                total = m.transfers[0]->total_bytes;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(total, static_cast<std::int64_t>(kSize));
    EXPECT_DOUBLE_EQ(percent, 50.0);
    EXPECT_GT(rate, 0.0);
    EXPECT_GT(eta, 0.0);
    // Taken before the stop, because the transfer leaves the manager's list when the stage ends.
    EXPECT_GT(m.total_rate(), 0.0);
    fx.stop = StopReason::USER_REQUEST;
    job.join();
    EXPECT_EQ(result, DownloadFileState::STOPPED);
    EXPECT_FALSE(fx.running.load());
    EXPECT_TRUE(log.contains("Download stopped inside download_many loop"));
    // The heartbeat must notice the stop as well; the single "inactive" message below shows that
    // it signed off once on its way out.
    EXPECT_TRUE(log.contains("Download not running, exit download_heartbeat thread"));
    EXPECT_EQ(fx.function_messages("inactive").size(), 1u);
    // The bytes received stay for the next attempt; the record of the cut transfer is gone.
    EXPECT_EQ(fs::file_size(fx.downloads / "slow.raw"), 150'000u);
    EXPECT_TRUE(m.transfers.empty());
}

// The reason is set before the stage begins, so the result depends on the reason alone. Low disk
// space has no stage result of its own and comes out as UNKNOWN.
TEST(Downloader, StopReasonsMapToStageResults) {
    const std::pair<StopReason, DownloadFileState> cases[] = {{StopReason::USER_REQUEST, DownloadFileState::STOPPED},
                                                              {StopReason::ENGINE_DESTRUCT, DownloadFileState::STOPPED},
                                                              {StopReason::PREVENT_SWITCH,
                                                               DownloadFileState::PREVENTED},
                                                              {StopReason::THROTTLE_SWITCH,
                                                               DownloadFileState::THROTTLED},
                                                              {StopReason::LOW_DISK_SPACE, DownloadFileState::UNKNOWN}};
    for (auto [reason, result] : cases) {
        SCOPED_TRACE(stop_reason_name(reason));
        DownloadFixture fx;
        fx.add_file("f.raw", test::make_body(1000, 1));
        fx.stop = reason;
        DownloadManager m;
        EXPECT_EQ(fx.downloader(m)->download_stage({fx.source("f.raw")}, 1), result);
    }
}

// The first run is killed (SIGKILL of its process) mid-file; the second fetches only what is missing.
TEST(Downloader, AKilledDownloadResumesWithoutFetchingItsBytesAgain) {
    const std::string body = test::make_body(4'000'000, 11);
    const std::string md5 = md5_hex(body.data(), body.size());
    // A directory of its own, because the fixture with its download directory is built only after
    // the fork.
    test::TempDir shared;
    const fs::path downloads = shared / "downloads";
    fs::create_directories(downloads);
    // The server starts after the fork, so the child cannot know its port yet. It waits on this
    // pipe until the parent sends the number.
    int to_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    const pid_t child = fork();  // before any thread of this test exists
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child gives up its copy of the write end; otherwise its read would not see the end
        // of the pipe if the parent went away, and it would wait for ever.
        close(to_child[1]);
        int port = 0;
        if (read(to_child[0], &port, sizeof port) != sizeof port) _exit(2);
        DownloadManager m;
        // Default settings and empty hooks: this process has no fixture, and the download has to
        // work without one.
        Downloader d(m, downloads, DownloadSettings{}, DownloadHooks{}, spdlog::get("Engine"));
        d.download_stage({DownloadSource{"http://127.0.0.1:" + std::to_string(port) + "/files/k.raw", body.size(),
                                         md5}},
                         1);
        // _exit ends the child without running destructors or the rest of the tests, so it cannot
        // remove the temporary directory that the parent still uses.
        _exit(0);
    }
    close(to_child[0]);
    DownloadFixture fx;
    fx.add_file("k.raw", body);
    fx.route("/files/k.raw", [&](const HttpRequest& r, HttpConnection& c, int n) {
        // The first run gets 1.5 MB, then silence until its process is gone.
        test::serve_bytes(r, c, body, n == 1 ? ServeFaults::stall(1'500'000) : ServeFaults{});
    });
    const int port = fx.server().port();
    ASSERT_EQ(write(to_child[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    const fs::path local = downloads / "k.raw";
    std::error_code ec;
    // At least 1 MB has to be on disk before the kill, so that there is something to resume. The
    // loop is bounded, and the checks on kept below report a child that did not get that far.
    for (int i = 0; i < 20000 && !(fs::exists(local, ec) && fs::file_size(local, ec) >= 1'000'000); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // SIGKILL cannot be handled, so nothing is flushed or tidied up; what the file holds
    // afterwards is what had already been written out.
    kill(child, SIGKILL);
    // The size is taken only after the child is gone, when nobody can add to the file any more.
    waitpid(child, nullptr, 0);
    close(to_child[1]);
    const std::uint64_t kept = fs::file_size(local);
    // The kept part lies between the amount waited for and the 1.5 MB served; its exact size
    // depends on what was still buffered at the kill.
    ASSERT_GE(kept, 1'000'000u);
    ASSERT_LE(kept, 1'500'000u);
    EXPECT_EQ(test::read_file(local), body.substr(0, kept));

    // The count includes what the first run was sent, so the difference is what the second run
    // received: 4000000 minus the bytes kept.
    const std::uint64_t sent_before = fx.server().body_bytes_sent();
    DownloadManager m;
    // Built by hand because the fixture's own function would use its own download directory and
    // not the shared one.
    auto d = std::make_unique<Downloader>(m, downloads, fx.settings(), fx.hooks(), spdlog::get("Engine"));
    EXPECT_EQ(d->download_stage({fx.source("k.raw")}, 1), DownloadFileState::SUCCESS);
    const auto reqs = fx.requests_for("/files/k.raw");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(fx.server().body_bytes_sent() - sent_before, body.size() - kept);
    EXPECT_EQ(test::read_file(local), body);
    ASSERT_EQ(m.files.size(), 1u);
    EXPECT_EQ(m.files[0].md5_actual, md5);  // the bytes kept were hashed from disk, the rest as they came
}

}  // namespace
}  // namespace zelvane

namespace zelvane {
namespace {

// Without a storage or function client the controls say no; replies are read by their rules.
TEST(DownloadControls, MissingClientsAndReplyRules) {
    test::DownloadFixture fx;
    DownloadManager m;
    auto hooks = fx.hooks();
    hooks.storage_client = [] { return std::shared_ptr<const cloud::StorageClient>(); };
    hooks.function_client = [] { return std::shared_ptr<const cloud::FunctionClient>(); };
    Downloader none(m, fx.downloads, fx.settings(), hooks, spdlog::get("Engine"));
    EXPECT_TRUE(none.downloads_prevented());
    EXPECT_TRUE(none.throttle_heartbeat());
    none.send_download_summary("x", 0, 0, 0, 0, "", "");  // nothing to send it with: no effect

    // Only an object whose "status" is the text "success" lets the downloads go on. A status of
    // another type, an array, text that is not JSON and an empty reply all count as a no, without
    // an exception.
    const std::pair<const char*, bool> replies[] = {
        {R"({"status": "success"})", false}, {R"({"status": "busy", "message": "m"})", true},
        {R"({"status": 5})", true},          {R"(["status"])", true},
        {"not json at all", true},           {"", true},
    };
    for (auto [reply, stops] : replies) {
        SCOPED_TRACE(reply);
        fx.route("/2015-03-31/functions/throttle_vov_download_func/invocations",
                 [r = std::string(reply)](const test::HttpRequest&, test::HttpConnection& c, int) {
                     c.send_reply(200, r);
                 });
        auto d = fx.downloader(m);
        EXPECT_EQ(d->throttle_heartbeat(), stops);
    }
    fx.route("/2015-03-31/functions/throttle_vov_download_func/invocations",
             [](const test::HttpRequest&, test::HttpConnection& c, int) { c.send_reply(500, "{}"); });
    EXPECT_TRUE(fx.downloader(m)->throttle_heartbeat());  // a failed invocation
}

// The address space the process holds now, in bytes (0 when unknown).
std::uint64_t address_space_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // substr(7) drops the label, and stoull skips the blanks and stops at the unit. A value of
        // 2048 kB gives 2097152 bytes.
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// A 200 KB reply of the throttling function made of 100 000 nested arrays (well under the reply
// cap) is refused with a clear line, in bounded memory: the check runs in a child whose address
// space may grow by 1 GiB at most, while formatting such a reply for a log line would take tens
// of gigabytes.
TEST(DownloadControls, ADeeplyNestedReplyIsRefusedInBoundedMemory) {
    int to_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    const pid_t child = fork();  // before any thread of this test exists
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(to_child[1]);
        int port = 0;
        if (read(to_child[0], &port, sizeof port) != sizeof port) _exit(2);
        // Measured in the child just before limiting, since the limit is an absolute size: what
        // the process already holds plus 1 GiB.
        const std::uint64_t now = address_space_bytes();
        if (now == 0) _exit(2);
        const rlimit limit{now + (1ull << 30), now + (1ull << 30)};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
        try {
            // At debug level the line with the reply is written too, which is where a deep reply
            // would have to be formatted.
            test::LogCapture log("Engine", spdlog::level::debug);  // the debug reply line is shown
            cloud::ClientConfiguration cfg;
            cfg.endpoint_override = "http://127.0.0.1:" + std::to_string(port);
            cfg.max_attempts = 1;
            auto function = std::make_shared<const cloud::FunctionClient>(
                cfg, std::make_shared<cloud::StaticCredentialsProvider>(
                         cloud::Credentials{"testing", "testing", "", false, {}}));
            DownloadHooks hooks;
            hooks.function_client = [function] { return function; };
            DownloadManager m;
            // The directory need not exist, as a heartbeat touches no files.
            Downloader d(m, "/nonexistent", DownloadSettings{}, hooks, spdlog::get("Engine"));
            const bool stops = d.throttle_heartbeat();
            const std::string text = log.text();
            const bool clear = text.find("Reply of the Lambda function refused: nested deeper than 64 levels") !=
                               std::string::npos;
            // A failed googletest check in the child would not be seen by the parent, so the exit
            // code carries the outcome. The first check that fails decides it, and the limit of 16
            // KiB shows that the 200000-byte reply was not logged in full.
            _exit(!stops ? 3 : !clear ? 4 : text.size() > 16 * 1024 ? 5 : 0);
        } catch (...) {
            // Covers an allocation that fails with an exception; one that kills the process is
            // recognised by the parent from its signal.
            _exit(6);  // out of memory under the limit
        }
    }
    close(to_child[0]);
    // Declared before the fixture, whose handler refers to it, so it outlives the server.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    DownloadFixture fx;
    fx.route("/2015-03-31/functions/throttle_vov_download_func/invocations",
             [&deep](const HttpRequest&, HttpConnection& c, int) { c.send_reply(200, deep); });
    const int port = fx.server().port();
    ASSERT_EQ(write(to_child[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    int status = 0;
    // The server goes on answering while the parent waits here, because its handlers do not run on
    // this thread.
    waitpid(child, &status, 0);
    close(to_child[1]);
    // A child ended by a signal has no exit code, so this has to be settled before WEXITSTATUS is
    // read.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                   << "): out of memory?";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "3: the reply did not stop the download, 4: no clear line, 5: a long log, 6: out of memory";
}

TEST(DownloadControls, SummaryOfAShortFileAndItsHost) {
    test::DownloadFixture fx;
    DownloadManager m;
    auto d = fx.downloader(m);
    // The difference is received minus expected: 90 - 100 = -10. The sums differ, so the first one
    // is sent along.
    d->send_download_summary("https://blpd.example.org/a/b.raw", 18, 206, 90, 100, "abc", "ABD");
    // A link without a scheme still yields its host. The sums differ only in case, which counts as
    // equal, so the message's md5 stays empty.
    d->send_download_summary("blpd.example.org/c.raw", 0, 200, 100, 100, "ABC", "abc");
    const auto s = fx.function_messages("summary");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0]["host"], "blpd.example.org");
    EXPECT_EQ(s[0]["bytes_delta"], -10);
    EXPECT_EQ(s[0]["md5"], "abc");
    EXPECT_EQ(s[0]["curl_code"], 18);
    EXPECT_EQ(s[0]["http_code"], 206);
    EXPECT_EQ(s[1]["host"], "blpd.example.org");
    EXPECT_EQ(s[1]["md5"], "");
    EXPECT_EQ(s[1]["url"], "blpd.example.org/c.raw");
}

}  // namespace
}  // namespace zelvane

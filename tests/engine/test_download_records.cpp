/*
 * Checks the records behind the progress display without a network. Byte counters and times are
 * set by hand or through the progress callback, update_progress() turns them into rate, remaining
 * time and percentage, and the manager sums them and derives a mark for each file. The second half
 * checks the MD5 side: texts compared without case, and a hash that takes a file's start from disk
 * and its rest from memory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/download_manager.hpp"
#include "engine/streaming_md5.hpp"
#include "data/hashing.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

using namespace std::chrono;

struct FigureCase {
    const char* name;
    std::int64_t elapsed_ns;  // last_time - start_time
    std::int64_t total;
    std::int64_t done;
    double elapsed, rate, eta, percent;
};

// Elapsed time has a floor of 1e-6 s, so a clock that stands still or goes back cannot cause a
// division by zero. An eta of -1 means unknown. Half way: 500 bytes in 4 s is 125 per second, and
// the other 500 take 4 s more.
TEST(DownloadRecords, ProgressFiguresFromTheTwoCounters) {
    const FigureCase cases[] = {
        {"no report yet", 0, 0, 0, 1e-6, 0.0, -1.0, 0.0},
        {"no total known", 2'000'000'000, 0, 500, 2.0, 250.0, -1.0, 0.0},
        {"half way", 4'000'000'000, 1000, 500, 4.0, 125.0, 4.0, 50.0},
        {"clock went back", -5, 100, 0, 1e-6, 0.0, -1.0, 0.0},
        {"done", 1'000'000'000, 10, 10, 1.0, 10.0, 0.0, 100.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadTransfer t;
        t.total_bytes = c.total;
        t.done_bytes = c.done;
        // The end time is set relative to the start, so the figures do not depend on how fast the
        // test runs.
        t.last_time = t.start_time + nanoseconds(c.elapsed_ns);
        t.update_progress();
        EXPECT_DOUBLE_EQ(t.elapsed, c.elapsed);
        EXPECT_DOUBLE_EQ(t.rate, c.rate);
        EXPECT_DOUBLE_EQ(t.eta, c.eta);
        EXPECT_DOUBLE_EQ(t.percent, c.percent);
        for (double v : {t.elapsed.load(), t.rate.load(), t.eta.load(), t.percent.load()})
            EXPECT_TRUE(std::isfinite(v));
    }
    // Exactly 1e-6 bytes per second: 1 byte over 1e6 seconds, and the comparison is strict.
    DownloadTransfer t;
    t.total_bytes = 100;
    t.done_bytes = 1;
    t.last_time = t.start_time + seconds(1'000'000);
    t.update_progress();
    EXPECT_DOUBLE_EQ(t.rate, 1e-6);
    EXPECT_DOUBLE_EQ(t.eta, -1.0);
}

TEST(DownloadRecords, CallbackStoresCountersAndTotalRateSums) {
    DownloadManager m;
    EXPECT_EQ(m.total_rate(), 0.0);
    for (int i = 0; i < 2; ++i) {
        auto t = std::make_unique<DownloadTransfer>();
        // The callback stamps the time of the report, so moving the start back makes the transfer
        // look about 2 s old without waiting.
        t->start_time -= seconds(2);
        // The last two arguments are upload counters, which leave the record alone. The result
        // must be 0, since libcurl aborts a transfer when its progress callback returns anything
        // else.
        EXPECT_EQ(download_progress_callback(t.get(), 1000, 100 * (i + 1), 7, 7), 0);
        EXPECT_EQ(t->total_bytes, 1000);
        EXPECT_EQ(t->done_bytes, 100 * (i + 1));
        t->update_progress();
        m.transfers.push_back(std::move(t));
    }
    // 100 and 200 bytes over about 2 s each.
    EXPECT_NEAR(m.total_rate(), 150.0, 1.0);
    m.names_hash = 5;
    m.file_count = 2;
    m.requests.push_back(DownloadRequest{"http://x/a", "/d/a", 1, "ab", 1});
    m.files.emplace_back(m.requests[0]);
    m.clear();
    EXPECT_TRUE(m.transfers.empty() && m.requests.empty() && m.files.empty());
    EXPECT_EQ(m.names_hash, 0u);
    EXPECT_EQ(m.file_count, 0u);
    EXPECT_EQ(m.total_rate(), 0.0);
}

// What the progress panel counts and marks: a file counts as downloaded only when it is complete
// and verified (a cut transfer or a wrong size is a record too); nothing is busy once the stage is
// over.
TEST(DownloadRecords, VerifiedFilesAndTheMd5Line) {
    struct Record {
        DownloadFileState state;
        double md5_progress;
        const char* actual;
        Md5Mark mark;
        bool verified;
    };
    const Record records[] = {
        {DownloadFileState::SUCCESS, 100.0, "abc", Md5Mark::MATCH, true},
        {DownloadFileState::UNKNOWN, 100.0, "ABC", Md5Mark::MATCH, true},  // verified, verdict to come
        {DownloadFileState::UNKNOWN, 1.0, "", Md5Mark::CHECKING, false},
        {DownloadFileState::CURL_ERROR, 0.0, "", Md5Mark::WAITING, false},
        {DownloadFileState::SIZE_MISMATCH, 0.0, "", Md5Mark::WAITING, false},
        {DownloadFileState::MD5_MISMATCH, 100.0, "abd", Md5Mark::MISMATCH, false},
        {DownloadFileState::UNKNOWN, 100.0, "abd", Md5Mark::MISMATCH, false},
    };
    DownloadManager m;
    // The count includes a file whose record does not exist yet, so the line below needs one mark
    // more than there are records.
    m.file_count = std::size(records) + 1;  // one file without a record yet
    std::uint64_t number = 0;
    for (const auto& r : records) {
        DownloadFile f;
        // Numbers start at 1 and place the mark: file number 1 is marks[0].
        f.file_number = ++number;
        f.md5 = "abc";
        f.md5_actual = r.actual;
        f.md5_progress = r.md5_progress;
        f.state = r.state;
        EXPECT_EQ(f.verified(), r.verified) << number;
        m.files.push_back(std::move(f));
    }
    EXPECT_EQ(m.verified_count(), 2u);

    // A waiting or checked file makes the line busy only while the stage runs; checking needs a
    // hash in progress, and failed a mismatch.
    const Md5Line running = m.md5_line(true);
    ASSERT_EQ(running.marks.size(), m.file_count);
    for (std::size_t i = 0; i < std::size(records); ++i) EXPECT_EQ(running.marks[i], records[i].mark) << i;
    EXPECT_EQ(running.marks.back(), Md5Mark::WAITING);
    EXPECT_TRUE(running.busy);
    EXPECT_TRUE(running.checking);
    EXPECT_TRUE(running.failed);

    const Md5Line over = m.md5_line(false);  // stopped while a check ran
    EXPECT_FALSE(over.busy);
    EXPECT_FALSE(over.checking);
    EXPECT_EQ(over.marks[2], Md5Mark::WAITING);
    EXPECT_TRUE(over.failed);

    // Every file has a record and no check runs: not busy even while the stage runs.
    m.files.erase(m.files.begin() + 2);
    m.file_count = m.files.size();
    // The records are renumbered without a gap after one was erased, so that number and position
    // in the line agree again.
    for (std::size_t i = 0; i < m.files.size(); ++i) m.files[i].file_number = i + 1;
    // The cut transfer and the wrong size are still marked as waiting, but their records exist and
    // no hash is running, so there is nothing left to wait for.
    EXPECT_FALSE(m.md5_line(true).busy);
}

// A resumed transfer's percentage counts the bytes already on disk.
TEST(DownloadRecords, AResumedTransferIsAsFarAlongAsTheFile) {
    DownloadTransfer t;
    // The percentage is (280 + 72) / (280 + 720) = 35.2, while the remaining time uses this reply
    // alone: 648 bytes left at 72 per second are 9 s.
    t.prior_bytes = 280;
    t.total_bytes = 720;  // what this reply brings
    t.done_bytes = 72;
    t.last_time = t.start_time + seconds(1);
    t.update_progress();
    EXPECT_DOUBLE_EQ(t.percent, 35.2);
    EXPECT_DOUBLE_EQ(t.rate, 72.0) << "the rate is this reply's";
    EXPECT_DOUBLE_EQ(t.eta, 9.0);
}

TEST(DownloadRecords, FileRecordFromARequest) {
    const DownloadRequest r{"https://h/x.raw?q=1", "/d/x.raw?q=1", 42, "0123", 3};
    const DownloadFile f(r);
    EXPECT_EQ(f.link, r.link);
    EXPECT_EQ(f.path, r.path);
    EXPECT_EQ(f.size, 42u);
    EXPECT_EQ(f.md5, "0123");
    EXPECT_EQ(f.file_number, 3u);
    EXPECT_EQ(f.curl_code, 0);
    EXPECT_EQ(f.http_code, 0);
    EXPECT_EQ(f.md5_progress, 0.0);
    // The future is empty until a hash has been started for the file, so valid() has to be asked
    // before get().
    EXPECT_FALSE(f.md5_result.valid());
    EXPECT_TRUE(f.md5_actual.empty());
    EXPECT_EQ(f.state, DownloadFileState::UNKNOWN);
}

TEST(DownloadRecords, Md5TextsCompareWithoutCase) {
    EXPECT_TRUE(md5_equal("900150983cd24fb0d6963f7d28e17f72", "90DAD17FCFF9DC007EECF3757E79146E"));
    EXPECT_FALSE(md5_equal("900150983cd24fb0d6963f7d28e17f72", "90d3ec88cd651c2a7c2617215c4a0222"));
    // An MD5 that was not computed is an empty text and must not count as a match.
    EXPECT_FALSE(md5_equal("", "900150983cd24fb0d6963f7d28e17f72"));
}

// The hash of a resumed file is put together from two sources: the first 1234567 bytes are read
// from disk, and the blocks after them are fed in order as a transfer would deliver them.
TEST(StreamingMd5, PrefixOnDiskThenFedBlocksEqualsTheWholeFile) {
    test::TempDir dir;
    const std::string path = (dir / "f.bin").string();
    std::string data(5'000'000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    const std::size_t prefix = 1'234'567;
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(data.data(), 1, prefix, f), prefix);
        // Closing flushes the prefix to disk; the hasher opens the file by path and would
        // otherwise find too few bytes.
        std::fclose(f);
    }
    // A small queue bound makes feed() wait for the task now and then.
    StreamingMd5 s(path, prefix, 1);
    // The step does not divide the remaining 3765433 bytes, so the last block is cut to the 2801
    // that are left.
    for (std::size_t at = prefix; at < data.size(); at += 10007)
        s.feed(data.data() + at, std::min<std::size_t>(10007, data.size() - at));
    auto fut = s.finish();
    EXPECT_EQ(fut.get(), md5_hex(data.data(), data.size()));

    StreamingMd5 missing((dir / "none").string(), 10);
    // Feeding has to stay possible when the prefix cannot be read. The failure shows only at the
    // end, as an empty text, which md5_equal() matches with no real sum.
    missing.feed("abc", 3);
    EXPECT_EQ(missing.finish().get(), "");

    StreamingMd5 dropped(path, prefix);
    dropped.feed(data.data(), 100);
    // abandon() ends a hash whose result nobody wants, in place of finish().
    dropped.abandon();
}

}  // namespace
}  // namespace zelvane

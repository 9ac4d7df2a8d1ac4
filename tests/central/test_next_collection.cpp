// The next collection: which files may join (the neighbour rule on a table of cases), adding,
// removing and switching objects, and the two size estimates.
#include <map>
#include <random>

#include "central/browser_fixture.hpp"
#include "support/log_capture.hpp"

namespace zelvane {
namespace {

using test::archive_file;

class NextCollection : public test::BrowserConfig {
protected:
    void SetUp() override {
        BrowserConfig::SetUp();
        central = std::make_unique<ZelCentral>(nullptr);
        // Object A: one band at 1400 MHz in three back-to-back files, the neighbouring band
        // (one bandwidth up) at the same times, a band that differs only in the last decimal,
        // and a far band. Object B elsewhere.
        const std::vector<OpenDataArchiveFile> files = {
            archive_file("A", 1400.0, 0, 300, "f0.raw"),
            archive_file("A", 1400.0, 300, 300, "f1.raw"),
            archive_file("A", 1400.0, 600, 300, "f2.raw"),
            archive_file("A", 1587.5, 0, 300, "g0.raw"),
            archive_file("A", 1587.5, 300, 300, "g1.raw"),
            archive_file("A", 1400.0000000001, 5000, 300, "h0.raw"),
            archive_file("A", 1400.0000000001, 650, 300, "h1.raw"),
            archive_file("A", 3000.0, 0, 300, "far.raw"),
            archive_file("B", 1400.0, 0, 300, "b0.raw", 2000000000ULL),
            archive_file("B", 1400.0, 300, 300, "b1.raw", 3000000000ULL),
        };
        auto set = std::make_shared<ODAFileSet>();
        // The index follows the list above: f0 is 0, h1 is 6 and b1 is 9. One test looks for "next
        // 6" in the log, so inserting a file earlier in the list would break it.
        std::uint64_t i = 0;
        for (const auto& f : files) {
            auto r = std::make_shared<OpenDataArchiveFile>(f);
            r->index = i++;
            set->insert(r);
            // Cuts the four characters of ".raw", so the tests can say "f0" for "f0.raw".
            by_name[f.file_name().substr(0, f.file_name().size() - 4)] = r;
        }
        central->populate_oda_objects(set);
        const auto objects = central->objects();
        // Objects are published in name order, A before B.
        a = (*objects)[0];
        b = (*objects)[1];
        select(a);
    }
    // Sets the pointer and nothing else. Tests that need the work done on a real selection call
    // select_object.
    void select(const std::shared_ptr<ODAObject>& object) {
        std::lock_guard lock(central->selected_object_mutex);
        central->selected_object = object;
    }
    // Replaces the members directly, without the checks of add_to_next_collection, so a test can
    // build sets that clicking would not allow. update_neighbors runs with next_collection_mutex
    // held. A misspelt name throws from at().
    void set_members(const std::vector<std::string>& names) {
        std::lock_guard lock(central->next_collection_mutex);
        central->next_collection.clear();
        for (const auto& n : names) central->next_collection.insert(by_name.at(n));
        central->update_neighbors();
    }
    // Reads the flags that the last update left on the files, so it has to follow an
    // update_neighbors or a call that leads to one.
    std::set<std::string> addable(const ODAObject& o) {
        std::set<std::string> out;
        for (const auto& f : *o.files) {
            if (f->addable) out.insert(f->file_name().substr(0, f->file_name().size() - 4));
        }
        return out;
    }

    std::unique_ptr<ZelCentral> central;
    std::map<std::string, ODAFilePtr> by_name;
    std::shared_ptr<ODAObject> a, b;
};

TEST_F(NextCollection, NeighbourRule) {
    using S = std::set<std::string>;
    struct Case {
        const char* what;
        std::vector<std::string> members;
        S expected;
    };
    // Members appear in their own result because each overlaps itself. With f0 as the only member,
    // g0 joins by overlap in band and time, while f1 starts at 300, after the end of f0's
    // shortened window (270), and joins only as its successor. With f2 the window is 630 to 870,
    // so h1 (650 to 950) joins by overlap although its frequency is not equal.
    const std::vector<Case> cases = {
        {"empty: every file may start a collection", {}, {"f0", "f1", "f2", "g0", "g1", "h0", "h1", "far"}},
        {"first file: its successor of the same band and the band above at the same time", {"f0"}, {"f0", "f1", "g0"}},
        {"the first file of the set joins as predecessor of the only member", {"f1"}, {"f0", "f1", "f2", "g1"}},
        {"successor in the last decimal only by overlap; a file starting as the member ends does not",
         {"f2"},
         {"f1", "f2", "h1"}},
        {"the band below at the same time, and the successor of the same band", {"g0"}, {"f0", "g0", "g1"}},
        {"two members widen the set", {"f0", "f1"}, {"f0", "f1", "f2", "g0", "g1"}},
    };
    for (const auto& c : cases) {
        set_members(c.members);
        EXPECT_EQ(addable(*a), c.expected) << c.what;
    }
}

// The rule as written, file by file against every member, for comparison with the searched form.
std::set<std::uint64_t> reference_addable(const ODAFileSet& files, const ODAFileSet& members) {
    // Tries every file against every member, so it is slow but easy to compare with the rule. A
    // file is in if it is next to a member in the set's order with an equal frequency, or if it
    // overlaps a member in both band and time.
    std::set<std::uint64_t> out;
    if (members.empty()) {
        for (const auto& f : files) out.insert(f->index);
        return out;
    }
    // The copy keeps the set's order, so the neighbours of a file are simply the positions before
    // and after it.
    std::vector<ODAFilePtr> v(files.begin(), files.end());
    for (const auto& m : members) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] != m) continue;
            // Exact equality: a difference in the last decimal already makes it another band.
            if (i + 1 < v.size() && v[i + 1]->center_frequency == m->center_frequency) out.insert(v[i + 1]->index);
            if (i > 0 && v[i - 1]->center_frequency == m->center_frequency) out.insert(v[i - 1]->index);
        }
        // Dividing by 1.8 and not 2 widens each band a little, so bands one bandwidth apart
        // overlap clearly. At 187.5 the half width is about 104.17: 1400 reaches up to 1504.17 and
        // 1587.5 reaches down to 1483.33. A band at 1775 starts at 1670.83 and stays out.
        const double mf_lo = m->center_frequency - m->bandwidth / 1.8, mf_hi = m->center_frequency + m->bandwidth / 1.8;
        // Only the member's time is shortened, by a tenth at each end. A member from 0 to 300
        // counts as 30 to 270, so the file that starts at 300 is no overlap.
        const double mt_lo = m->start_utc + 0.1 * m->duration, mt_hi = m->start_utc + 0.9 * m->duration;
        for (const auto& f : v) {
            const double f_lo = f->center_frequency - f->bandwidth / 1.8,
                         f_hi = f->center_frequency + f->bandwidth / 1.8;
            if (f_lo <= mf_hi && mf_lo <= f_hi && f->start_utc <= mt_hi && mt_lo <= f->start_utc + f->duration) {
                out.insert(f->index);
            }
        }
    }
    return out;
}

TEST_F(NextCollection, SearchedRuleEqualsTheRuleFileByFile) {
    // The fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<int> band(0, 5), step(0, 40), pick(0, 1 << 30);
    std::uniform_real_distribution<double> jitter(-1e-6, 1e-6), length(1.0, 700.0), width(50.0, 400.0);
    // The remainders of the round number mix the cases. Odd rounds shift each frequency by up to a
    // millionth, every third round staggers the starts, every fourth varies the lengths and every
    // fifth the bandwidths. Round 0 has exact frequencies with all the other variations, round 1
    // only the shifted frequencies.
    for (int round = 0; round < 40; ++round) {
        auto set = std::make_shared<ODAFileSet>();
        for (std::uint64_t i = 0; i < 300; ++i) {
            auto f = std::make_shared<OpenDataArchiveFile>(
                archive_file("R", 1000.0 + 187.5 * band(rng) + (round % 2 ? jitter(rng) : 0.0),
                             300.0 * step(rng) + (round % 3 ? 0 : 17.0 * (i % 5)), round % 4 ? 300.0 : length(rng),
                             "r.raw", 1, round % 5 ? 187.5 : width(rng)));
            // All the files share one name, so the index is what tells them apart in the two
            // results.
            f->index = i;
            set->insert(f);
        }
        ZelCentral& c = *central;
        c.populate_oda_objects(set);
        select((*c.objects())[0]);
        std::vector<ODAFilePtr> v(set->begin(), set->end());
        // Held to the end of the round, so members and flags can't change between the update and
        // the comparison.
        std::lock_guard lock(c.next_collection_mutex);
        c.next_collection.clear();
        // One to seven draws, never none. The same file may be drawn twice, and then the set just
        // has fewer members.
        const int members = 1 + round % 7;
        for (int k = 0; k < members; ++k) c.next_collection.insert(v[static_cast<std::size_t>(pick(rng)) % v.size()]);
        c.update_neighbors();
        std::set<std::uint64_t> got;
        for (const auto& f : *set) {
            if (f->addable) got.insert(f->index);
        }
        // The message gives the round, from which the mix of cases can be worked out.
        EXPECT_EQ(got, reference_addable(*set, c.next_collection)) << "round " << round;
    }
}

TEST_F(NextCollection, MemberOfAnotherObjectIsReportedAndSkipped) {
    test::LogCapture log("ZelCentral", spdlog::level::debug);
    // b0 has no place in A's order, so it has no predecessor or successor there. The update logs
    // this and goes on.
    set_members({"b0"});  // B's file while A is selected
    EXPECT_TRUE(log.contains("item not found in selected_object->files"));
    // b0 overlaps f0 and g0 of A (same time, same and neighbouring band): the overlap rule holds.
    EXPECT_EQ(addable(*a), (std::set<std::string>{"f0", "g0"}));
    // After f2 in A's order comes h1, index 6, at 1400.0000000001. The frequencies are not equal,
    // so it is not taken as a successor, and the log says so.
    set_members({"f2"});
    EXPECT_TRUE(log.contains("next 6 has different center frequencies")) << log.text();
}

TEST_F(NextCollection, AddRemoveAndSwitch) {
    // Null means that the file was added. A returned file means that it belongs to another object
    // and a switch has to be confirmed first.
    EXPECT_EQ(central->add_to_next_collection(by_name["f0"]), nullptr);
    EXPECT_TRUE(by_name["f0"]->in_next_collection);
    // The first file added decides which object the collection belongs to.
    EXPECT_EQ(central->next_collection_object, "A");
    EXPECT_EQ(central->add_to_next_collection(by_name["f1"]), nullptr);
    EXPECT_EQ(central->next_collection.size(), 2u);

    // Another object: handed back as a pending switch, nothing changes.
    auto pending = central->add_to_next_collection(by_name["b1"]);
    EXPECT_EQ(pending, by_name["b1"]);
    EXPECT_EQ(central->next_collection.size(), 2u);
    EXPECT_FALSE(by_name["b1"]->in_next_collection);

    // The browser shows B by the time the switch is confirmed, so B is selected before the call.
    select(b);
    // Empties the collection, starts it again with the pending file and clears the caller's
    // pointer, so the same switch can't be confirmed twice.
    central->switch_object(pending);
    EXPECT_FALSE(pending);
    EXPECT_EQ(central->next_collection_object, "B");
    ASSERT_EQ(central->next_collection.size(), 1u);
    EXPECT_EQ(*central->next_collection.begin(), by_name["b1"]);
    // The flags sit on the shared file objects, so the old members must be reset one by one or A's
    // files would still show as chosen.
    EXPECT_FALSE(by_name["f0"]->in_next_collection);
    EXPECT_FALSE(by_name["f1"]->in_next_collection);
    EXPECT_TRUE(by_name["b1"]->in_next_collection);
    // Decimal gigabytes: 3,000,000,000 bytes / 1e9 = 3.0, with nothing left over from A.
    EXPECT_EQ(central->total_download_gb, 3.0);

    // Taking out the last member also clears the object's name, so the next file added may come
    // from either object.
    central->remove_from_next_collection(by_name["b1"]);
    EXPECT_TRUE(central->next_collection.empty());
    EXPECT_EQ(central->next_collection_object, "");
    EXPECT_FALSE(by_name["b1"]->in_next_collection);
    // With an empty collection every file of the selected object may start a new one.
    EXPECT_EQ(addable(*b), (std::set<std::string>{"b0", "b1"}));
    EXPECT_EQ(central->total_download_gb, 0.0);
    EXPECT_EQ(central->estimated_collection_gb, 0.0);
}

// Going to another object and back, by any path (a refused switch, "No", a plain selection),
// leaves the collection's object under the neighbour rule; the other object's files may all be
// clicked, since a click there only asks for the switch.
TEST_F(NextCollection, BackToTheCollectionsObjectKeepsTheNeighbourRule) {
    using S = std::set<std::string>;
    // f0 and f1 are members, f2 follows f1, and g0 and g1 overlap them from the band above.
    const S rule = {"f0", "f1", "f2", "g0", "g1"};
    {
        // select_object expects the caller to hold this mutex. The block releases it again before
        // the next call on central.
        std::lock_guard lock(central->selected_object_mutex);
        central->select_object(a);
    }
    EXPECT_EQ(central->add_to_next_collection(by_name["f0"]), nullptr);
    EXPECT_EQ(central->add_to_next_collection(by_name["f1"]), nullptr);
    EXPECT_EQ(addable(*a), rule);
    auto pending = central->add_to_next_collection(by_name["b0"]);
    ASSERT_EQ(pending, by_name["b0"]);
    pending.reset();  // "No"
    {
        std::lock_guard lock(central->selected_object_mutex);
        central->select_object(b);
    }
    // The members belong to A, so the neighbour rule is not applied to B's files.
    EXPECT_EQ(addable(*b), (S{"b0", "b1"}));
    {
        std::lock_guard lock(central->selected_object_mutex);
        central->select_object(a);
    }
    EXPECT_EQ(addable(*a), rule) << "far, h0 and h1 stay out";
    // Looking at B and dropping the pending switch has cost the collection none of its members.
    EXPECT_EQ(central->next_collection.size(), 2u);
}

TEST_F(NextCollection, SizeEstimates) {
    select(b);
    central->add_to_next_collection(by_name["b0"]);
    central->add_to_next_collection(by_name["b1"]);
    // c = 4 x 300 s x 187.5 MHz x 1e6 x 1e-9 = 225 per file; downloads 2 + 3 GB.
    struct Case {
        bool download_only, enable_iq;
        double download, estimate;
    };
    // Each file adds 4 x 225 = 900 GB to the download, or 6 x 225 = 1350 GB with IQ enabled. For
    // two files that gives 5 + 1800 = 1805 and 5 + 2700 = 2705. With download_only nothing is
    // produced, so the estimate is just the 5 GB download whatever enable_iq says.
    for (const Case& c : {Case{false, false, 5.0, 5.0 + 2 * 4 * 225.0}, Case{false, true, 5.0, 5.0 + 2 * 6 * 225.0},
                          Case{true, false, 5.0, 5.0}, Case{true, true, 5.0, 5.0}}) {
        central->job_params.download_only = c.download_only;
        central->job_params.enable_iq = c.enable_iq;
        // The parameters are plain fields, so the sizes have to be worked out again after a
        // change.
        central->update_collection_size();
        EXPECT_DOUBLE_EQ(central->total_download_gb, c.download) << c.download_only << c.enable_iq;
        EXPECT_DOUBLE_EQ(central->estimated_collection_gb, c.estimate) << c.download_only << c.enable_iq;
    }
}

TEST_F(NextCollection, DiskFiguresFollowTheBackend) {
    // A missing directory gives zeros and not an error, so the browser can be built before any
    // data exists.
    EXPECT_EQ(central->available_disk_gb, 0.0) << "the data directory does not exist yet";
    EXPECT_EQ(central->disk_capacity_gb, 0.0);
    config->server.local_backends[0].create_directories();
    // Reads the backend's path and disk figures again now that its directories exist.
    central->reload_backend();
    EXPECT_EQ(central->data_dir_text, config->server.local_backends[0].data_path().string());
    EXPECT_GT(central->available_disk_gb, 0.0);
    // The free space is part of the whole disk, so it can equal the capacity but not exceed it.
    EXPECT_GE(central->disk_capacity_gb, central->available_disk_gb);
}

}  // namespace
}  // namespace zelvane

// The next collection: which files may join (the neighbour rule on a table of cases), adding,
// removing and switching objects, and the two size estimates.
#include <map>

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
            archive_file("A", 1400.0, 0, 300, "f0.raw"),     archive_file("A", 1400.0, 300, 300, "f1.raw"),
            archive_file("A", 1400.0, 600, 300, "f2.raw"),   archive_file("A", 1587.5, 0, 300, "g0.raw"),
            archive_file("A", 1587.5, 300, 300, "g1.raw"),   archive_file("A", 1400.0000000001, 5000, 300, "h0.raw"),
            archive_file("A", 1400.0000000001, 650, 300, "h1.raw"), archive_file("A", 3000.0, 0, 300, "far.raw"),
            archive_file("B", 1400.0, 0, 300, "b0.raw", 2000000000ULL), archive_file("B", 1400.0, 300, 300, "b1.raw", 3000000000ULL),
        };
        auto set = std::make_shared<ODAFileSet>();
        std::uint64_t i = 0;
        for (const auto& f : files) {
            auto r = std::make_shared<OpenDataArchiveFile>(f);
            r->index = i++;
            set->insert(r);
            by_name[f.file_name().substr(0, f.file_name().size() - 4)] = r;
        }
        central->populate_oda_objects(set);
        const auto objects = central->objects();
        a = (*objects)[0];
        b = (*objects)[1];
        select(a);
    }
    void select(const std::shared_ptr<ODAObject>& object) {
        std::lock_guard lock(central->selected_object_mutex);
        central->selected_object = object;
    }
    void set_members(const std::vector<std::string>& names) {
        std::lock_guard lock(central->next_collection_mutex);
        central->next_collection.clear();
        for (const auto& n : names) central->next_collection.insert(by_name.at(n));
        central->update_neighbors();
    }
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
    const std::vector<Case> cases = {
        {"empty: every file may start a collection", {}, {"f0", "f1", "f2", "g0", "g1", "h0", "h1", "far"}},
        {"first file: its successor of the same band and the band above at the same time", {"f0"}, {"f0", "f1", "g0"}},
        {"the first file of the set joins as predecessor of the only member", {"f1"}, {"f0", "f1", "f2", "g1"}},
        {"successor in the last decimal only by overlap; a file starting as the member ends does not",
         {"f2"}, {"f1", "f2", "h1"}},
        {"the band below at the same time, and the successor of the same band", {"g0"}, {"f0", "g0", "g1"}},
        {"two members widen the set", {"f0", "f1"}, {"f0", "f1", "f2", "g0", "g1"}},
    };
    for (const auto& c : cases) {
        set_members(c.members);
        EXPECT_EQ(addable(*a), c.expected) << c.what;
    }
}

TEST_F(NextCollection, MemberOfAnotherObjectIsReportedAndSkipped) {
    test::LogCapture log("ZelCentral", spdlog::level::debug);
    set_members({"b0"});  // B's file while A is selected
    EXPECT_TRUE(log.contains("item not found in selected_object->files"));
    // b0 overlaps f0 and g0 of A (same time, same and neighbouring band): the overlap rule holds.
    EXPECT_EQ(addable(*a), (std::set<std::string>{"f0", "g0"}));
    set_members({"f2"});
    EXPECT_TRUE(log.contains("next 6 has different center frequencies")) << log.text();
}

TEST_F(NextCollection, AddRemoveAndSwitch) {
    EXPECT_EQ(central->add_to_next_collection(by_name["f0"]), nullptr);
    EXPECT_TRUE(by_name["f0"]->in_next_collection);
    EXPECT_EQ(central->next_collection_object, "A");
    EXPECT_EQ(central->add_to_next_collection(by_name["f1"]), nullptr);
    EXPECT_EQ(central->next_collection.size(), 2u);

    // Another object: handed back as a pending switch, nothing changes.
    auto pending = central->add_to_next_collection(by_name["b1"]);
    EXPECT_EQ(pending, by_name["b1"]);
    EXPECT_EQ(central->next_collection.size(), 2u);
    EXPECT_FALSE(by_name["b1"]->in_next_collection);

    select(b);
    central->switch_object(pending);
    EXPECT_FALSE(pending);
    EXPECT_EQ(central->next_collection_object, "B");
    ASSERT_EQ(central->next_collection.size(), 1u);
    EXPECT_EQ(*central->next_collection.begin(), by_name["b1"]);
    EXPECT_FALSE(by_name["f0"]->in_next_collection);
    EXPECT_FALSE(by_name["f1"]->in_next_collection);
    EXPECT_TRUE(by_name["b1"]->in_next_collection);
    EXPECT_EQ(central->total_download_gb, 3.0);

    central->remove_from_next_collection(by_name["b1"]);
    EXPECT_TRUE(central->next_collection.empty());
    EXPECT_EQ(central->next_collection_object, "");
    EXPECT_FALSE(by_name["b1"]->in_next_collection);
    EXPECT_EQ(addable(*b), (std::set<std::string>{"b0", "b1"}));
    EXPECT_EQ(central->total_download_gb, 0.0);
    EXPECT_EQ(central->estimated_collection_gb, 0.0);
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
    for (const Case& c : {Case{false, false, 5.0, 5.0 + 2 * 4 * 225.0}, Case{false, true, 5.0, 5.0 + 2 * 6 * 225.0},
                          Case{true, false, 5.0, 5.0}, Case{true, true, 5.0, 5.0}}) {
        central->job_params.download_only = c.download_only;
        central->job_params.enable_iq = c.enable_iq;
        central->update_collection_size();
        EXPECT_DOUBLE_EQ(central->total_download_gb, c.download) << c.download_only << c.enable_iq;
        EXPECT_DOUBLE_EQ(central->estimated_collection_gb, c.estimate) << c.download_only << c.enable_iq;
    }
}

TEST_F(NextCollection, DiskFiguresFollowTheBackend) {
    EXPECT_EQ(central->available_disk_gb, 0.0) << "the data directory does not exist yet";
    EXPECT_EQ(central->disk_capacity_gb, 0.0);
    config->server.local_backends[0].create_directories();
    central->reload_backend();
    EXPECT_EQ(central->data_dir_text, config->server.local_backends[0].data_path().string());
    EXPECT_GT(central->available_disk_gb, 0.0);
    EXPECT_GE(central->disk_capacity_gb, central->available_disk_gb);
}

}  // namespace
}  // namespace zelvane

// Grouping into objects and the two marks: files of earlier jobs (in preparation, or finished and
// published) and files already downloaded.
#include <fstream>

#include "central/browser_fixture.hpp"
#include "data/collection_files.hpp"
#include "data/file_naming.hpp"
#include "data/zdc_metadata.hpp"
#include "support/log_capture.hpp"

namespace zelvane {
namespace {

using test::archive_file;

// Each test lays out the backend's directories first and only then fills a ZelCentral, because the
// directories are read inside populate_oda_objects. BrowserConfig supplies the config that the
// tests and ZelCentral share.
class Grouping : public test::BrowserConfig {
protected:
    // Copies every record, so the caller's vector stays as it was and two sets built from one
    // vector share no nodes. The index is the position in the vector, starting at 0.
    std::shared_ptr<ODAFileSet> set_of(const std::vector<OpenDataArchiveFile>& files) {
        auto set = std::make_shared<ODAFileSet>();
        std::uint64_t i = 0;
        for (const auto& f : files) {
            auto r = std::make_shared<OpenDataArchiveFile>(f);
            r->index = i++;
            set->insert(r);
        }
        return set;
    }
    // All names get the same checksum, since these tests tell files apart by name alone.
    static std::shared_ptr<ZDCMetadata> details(const std::vector<std::string>& raw_names) {
        IQFileList files;
        for (const auto& n : raw_names) files.emplace_back(n, "0123456789abcdef0123456789abcdef");
        return std::make_shared<ZDCMetadata>(files, false, false, false, 0, 1000.0, 1.0, 1024, 0, TileSize{256, 256});
    }
    // Only the parent directories are created, so p itself becomes a regular file even where its
    // name is that of a directory.
    static void touch(const std::filesystem::path& p, const std::string& text = "x") {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // Throws for an unknown name, so a file lost in grouping ends the test with its name in the
    // message. The reference points into the list, which the caller must keep alive.
    static const OpenDataArchiveFile& file(const ODAObjectList& objects, const std::string& name) {
        for (const auto& o : objects) {
            for (const auto& f : *o->files) {
                if (f->file_name() == name) return *f;
            }
        }
        throw std::runtime_error("no file " + name);
    }
};

TEST_F(Grouping, MarksEarlierJobsAndDownloads) {
    // A copy, not a reference: the push_back further down may move the vector's elements.
    const auto backend = config->server.local_backends[0];
    const auto prep = backend.prep_path(), pub = backend.public_path(), down = backend.download_path();
    auto logger = spdlog::get("ZelCentral");

    // Finished: details in clear in public, its ".uuid" moved there too.
    const auto done = details({"a1.raw", "a2.raw"});
    ASSERT_TRUE(write_collection_details(pub.string(), done, logger, false));
    // Built from the same basename as the details, which is what ties the two files together as
    // one finished job.
    touch(uuid_path(pub.string(), done->basename), "uuid\n");
    // Published details without a ".uuid": not a finished collection of this machine.
    const auto orphan = details({"a3.raw"});
    // The orphan's a3.raw is also placed in the downloads, so this one file shows that the marks
    // are independent: downloaded is set while in_previous_job stays false.
    ASSERT_TRUE(write_collection_details(pub.string(), orphan, logger, false));
    // In preparation without a ".uuid" (no key can be had): marks nothing; a temporary is not read.
    const auto pending = details({"b1.raw"});
    ASSERT_TRUE(write_collection_details(prep.string(), pending, logger, false));
    touch(prep / (pending->basename + ".zdc.tmp"));
    // Downloads: only ".raw" names count. A second backend shares the download directory.
    touch(down / "a3.raw");
    // The set holds b1.raw, so a match on the start of the name alone would mark it as downloaded.
    touch(down / "b1.raw.part");
    touch(down / "notes.txt");
    config->server.local_backends.push_back(LocalBackendConfig("twin", backend.data_directory, true));

    // Captures from debug level up and must exist before the query runs, as both log checks at the
    // end read what it collected.
    test::LogCapture log("ZelCentral", spdlog::level::debug);
    ZelCentral central(nullptr);
    central.populate_oda_objects(
        set_of({archive_file("A", 1400, 0, 300, "a1.raw"), archive_file("A", 1400, 300, 300, "a2.raw"),
                archive_file("A", 1400, 600, 300, "a3.raw"), archive_file("B", 1400, 0, 300, "b1.raw")}));
    const auto objects = central.objects();
    ASSERT_TRUE(objects);
    EXPECT_TRUE(file(*objects, "a1.raw").in_previous_job);
    EXPECT_TRUE(file(*objects, "a2.raw").in_previous_job);
    EXPECT_FALSE(file(*objects, "a3.raw").in_previous_job);
    EXPECT_FALSE(file(*objects, "b1.raw").in_previous_job);
    EXPECT_TRUE(file(*objects, "a3.raw").downloaded);
    EXPECT_FALSE(file(*objects, "a1.raw").downloaded);
    EXPECT_FALSE(file(*objects, "b1.raw").downloaded);
    // The unreadable job is reported by its full path, yet the query still completes and publishes
    // its objects.
    EXPECT_TRUE(log.contains("Failed to load encryption key for " + zdc_path(prep.string(), pending->basename)));
    EXPECT_FALSE(log.contains(".zdc.tmp"));
}

// Covers both ends of a query: nothing to group gives a list that exists but is empty, and a
// failed listing leaves the published list alone.
TEST_F(Grouping, EmptySetPublishesAnEmptyListAndUnlistableDirectoriesEndTheQuery) {
    ZelCentral central(nullptr);
    central.populate_oda_objects(std::make_shared<ODAFileSet>());
    ASSERT_TRUE(central.objects());
    EXPECT_TRUE(central.objects()->empty());

    const auto before = central.objects();
    touch(config->server.local_backends[0].prep_path());  // a file where the directory should be
    EXPECT_THROW(central.populate_oda_objects(set_of({archive_file("A", 1, 1, 1, "a.raw")})),
                 std::filesystem::filesystem_error);
    // The list from before the failing call must still be the one handed out, so the exception has
    // to leave before anything is published.
    EXPECT_EQ(central.objects(), before);
}

TEST_F(Grouping, ManyObjectsKeepByteOrderAndTheirBounds) {
    std::vector<OpenDataArchiveFile> files;
    for (int o = 0; o < 50; ++o) {
        for (int k = 0; k < 4; ++k) {
            // File k starts at 10k, lasts 5, has frequency 1000 + 100k and size 1 + k. Over k = 0
            // to 3 the sizes add up to 1 + 2 + 3 + 4 = 10 and the last file ends at 30 + 5 = 35.
            files.push_back(archive_file("obj" + std::to_string(o), 1000.0 + 100 * k, 10.0 * k, 5.0,
                                         "f" + std::to_string(o) + "_" + std::to_string(k) + ".raw", 1 + k));
        }
    }
    files.push_back(archive_file("Zeta", 1400, 0, 300, "z.raw"));  // upper case sorts first
    ZelCentral central(nullptr);
    central.populate_oda_objects(set_of(files));
    const auto objects = central.objects();
    ASSERT_EQ(objects->size(), 51u);
    EXPECT_EQ((*objects)[0]->name, "Zeta");
    for (std::size_t i = 1; i < objects->size(); ++i) {
        const auto& o = *(*objects)[i];
        // Strictly less, so this proves the order and also that no name occurs twice. Byte order
        // puts "obj10" before "obj2".
        EXPECT_LT((*objects)[i - 1]->name, o.name);
        EXPECT_EQ(o.num_files, 4u);
        EXPECT_EQ(o.total_bytes, 10u);
        EXPECT_EQ(o.time_min, 0.0);
        EXPECT_EQ(o.time_max, 35.0);
        // The bounds reach 93.75 beyond the lowest and highest file frequency, 1000 and 1300.
        EXPECT_EQ(o.freq_min, 1000.0 - 93.75);
        EXPECT_EQ(o.freq_max, 1300.0 + 93.75);
        EXPECT_EQ(o.description, "");
    }
}

// A set handed over whole gives its nodes to the objects; one still held elsewhere is only read.
// Both must publish the same objects, and the held one must keep every file.
TEST_F(Grouping, HandedOverAndSharedSetsGroupAlike) {
    std::vector<OpenDataArchiveFile> files;
    for (int o = 0; o < 7; ++o) {
        for (int k = 0; k < 9; ++k) {
            // Names differ in length as well as letter: "A", "BB", "CCC", then "D" again with one.
            // Frequency follows k % 3 and start time k / 3, so k = 4 gives 1100, start 10,
            // duration 9 and size 5.
            files.push_back(archive_file(std::string(1 + o % 3, static_cast<char>('A' + o)), 1000.0 + 100 * (k % 3),
                                         10.0 * (k / 3), 5.0 + k,
                                         "g" + std::to_string(o) + "_" + std::to_string(k) + ".raw", 1 + k));
        }
    }
    // One downloaded file makes the flag differ between files, so the comparison below also covers
    // the marks.
    touch(config->server.local_backends[0].download_path() / "g3_4.raw");
    // One line per object in list order, with its files in their set order. Comparing the lines
    // therefore checks order, bounds, totals and marks at once.
    auto summary = [](const ODAObjectList& objects) {
        std::vector<std::string> lines;
        for (const auto& o : objects) {
            std::string line = fmt::format("{} {} {} {} {} {} {} |", o->name, o->num_files, o->total_bytes, o->time_min,
                                           o->time_max, o->freq_min, o->freq_max);
            for (const auto& f : *o->files) line += fmt::format(" {}:{}", f->file_name(), f->downloaded);
            lines.push_back(line);
        }
        return lines;
    };
    ZelCentral handed(nullptr), shared(nullptr);
    // The set is a temporary, so the caller keeps no pointer to it; in the second call kept still
    // holds one.
    handed.populate_oda_objects(set_of(files));
    const auto kept = set_of(files);
    shared.populate_oda_objects(kept);
    EXPECT_EQ(kept->size(), files.size());
    ASSERT_EQ(handed.objects()->size(), 7u);
    EXPECT_EQ(summary(*handed.objects()), summary(*shared.objects()));
    EXPECT_TRUE(file(*handed.objects(), "g3_4.raw").downloaded);
    // Seven objects of nine files make 63; the sum shows that moving nodes neither dropped nor
    // doubled a file.
    std::size_t total = 0;
    for (const auto& o : *handed.objects()) total += o->files->size();
    EXPECT_EQ(total, files.size());
}

}  // namespace
}  // namespace zelvane

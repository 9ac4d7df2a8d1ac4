// The configuration dialog's local-backend rules: the add checks (with the directory checks of a
// chosen directory), removal with its files and the active index, the refusal while a job uses the
// backend, and the start-up validation of the backend settings.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "central/zel_central.hpp"

#include "config/config.hpp"
#include "gui/config_dialog.hpp"
#include "headless_gui.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_tmpfs.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// The directory is scanned as the entry is made, so files that should be in its lists have to
// exist before this call.
LocalBackendConfig backend_at(const std::string& name, const fs::path& dir) {
    fs::create_directories(dir);
    return LocalBackendConfig(name, dir.string(), true);
}

// The temporary stream closes at the end of the statement, so the four bytes are in the file
// before the next line runs.
void touch(const fs::path& file) { std::ofstream(file) << "data"; }

class ConfigDialogTest : public ::testing::Test {
protected:
    // The HTTP backend is there for the name rules: its host, in another letter case too, and its
    // host:port form both count as taken names.
    ConfigDialogTest()
        : gui([](ConfigStruct& c) {
              c.server.engine.min_disk_space_GB = 1.0f;
              HttpBackendConfig http;
              http.host = "DataHost";
              http.port = 7398;
              c.server.http_backends = {http};
          }),
          config(Config::get_config_struct()),
          dialog(config, spdlog::get("Server")) {}

    // Has to come before `config` and `dialog`: it creates the configuration that both of them
    // use.
    test::HeadlessGui gui;
    std::shared_ptr<ConfigStruct> config;
    ConfigDialog dialog;
    test::TempDir data;
};

// Each case breaks one rule only. The name cases all use a good directory, and the directory cases
// all use a free name, so the message shows which rule refused.
TEST_F(ConfigDialogTest, AddChecksEachRuleInOrder) {
    config->server.local_backends = {backend_at("First", data / "first")};
    touch(data / "plain_file");
    fs::create_directories(data / "new_home");
    const struct {
        std::string name;
        std::string directory;
        std::string error;  // a prefix of the message
    } cases[] = {
        {"", (data / "new_home").string(), "Must specify a name"},
        {"ZELVANE public", (data / "new_home").string(), "Name is reserved"},
        {"FIRST", (data / "new_home").string(), "Name is not unique"},
        {"datahost", (data / "new_home").string(), "Name is not unique"},
        {"DataHost:7398", (data / "new_home").string(), "Name is not unique"},
        {"second", "", "Must specify a directory"},
        {"second", (data / "missing").string(), "Directory doesn't exist"},
        {"second", (data / "plain_file").string(), "This isn't a directory"},
        // A directory nobody can create a file in, root included.
        {"second", "/proc", "Directory isn't writable"},
    };
    for (const auto& c : cases) {
        const std::string error = dialog.try_add_backend(c.name, c.directory);
        // rfind with position 0 is a starts-with test, which lets a message go on with details
        // after the expected prefix.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << " / " << c.directory << ": " << error;
    }
    ASSERT_EQ(config->server.local_backends.size(), 1u) << "a refused add changes nothing";

    // A directory that already holds files is accepted; it need not be empty.
    touch(data / "new_home" / "leftover");
    EXPECT_EQ(dialog.try_add_backend("second", (data / "new_home").string()), "");
    ASSERT_EQ(config->server.local_backends.size(), 2u);
    EXPECT_EQ(config->server.local_backends[1].name, "second");
    EXPECT_EQ(config->server.local_backends[1].data_directory, (data / "new_home").string());
    EXPECT_TRUE(config->server.local_backends[1].enable);
    EXPECT_GT(config->server.local_backends[1].free_bytes, 0u) << "scanned";
    EXPECT_EQ(config->server.current_local_backend, 0) << "the active backend stays";
    // The check for a writable directory creates a file in it, and that file must not stay in the
    // user's directory.
    for (const auto& entry : fs::directory_iterator(data / "new_home")) {
        EXPECT_EQ(entry.path().filename().string().find("write_check"), std::string::npos) << "the probe is removed";
    }
}

// A file system of 64 KB stands in for a full disk: it shows as 0.0 GB free, fails a minimum of 1
// GB and passes a minimum of 0. The callback reports through its return value, 1 when the refusal
// is wrong and 2 when the pass is.
TEST_F(ConfigDialogTest, ADirectoryWithoutTheMinimumFreeSpaceIsRefused) {
    const int rc = test::run_in_tiny_tmpfs(64 * 1024, [](const fs::path& dir) {
        const std::string small = check_backend_directory(dir, 1.0);
        const std::string fine = check_backend_directory(dir, 0.0);
        if (small.rfind("Not enough free space: 0.0 GB free, 1.0 GB needed", 0) != 0) return 1;
        return fine.empty() ? 0 : 2;
    });
    if (rc == -1) GTEST_SKIP() << "no tmpfs here";
    EXPECT_EQ(rc, 0);
}

TEST_F(ConfigDialogTest, RemovalDeletesTheTickedFilesAndKeepsTheActiveBackend) {
    const std::string raw = "blc00_guppi_59000_00001_VOYAGER_0001.0000.raw";
    const std::string zdc = std::string(32, 'a') + ".zdc";
    const std::string frag = std::string(32, 'a') + "-0.zds";
    // The files are written before backend_at, so the entry's scan finds them.
    auto make = [&](const std::string& name) {
        const fs::path dir = data / name;
        fs::create_directories(dir / "prep" / "fragmented");
        fs::create_directories(dir / "downloads");
        touch(dir / "downloads" / raw);
        touch(dir / "prep" / zdc);
        touch(dir / "prep" / "fragmented" / frag);
        return backend_at(name, dir);
    };
    config->server.local_backends = {make("a"), make("b"), make("c"), make("d")};
    // The active backend is "d", the last of four. Each removal in front of it has to lower the
    // index by one, or another backend would silently become the active one.
    config->server.current_local_backend = 3;
    // The details file and the fragment in the subdirectory both count as prep files; the raw file
    // belongs to the downloads.
    ASSERT_EQ(config->server.local_backends[1].prep_files.size(), 2u);

    // These flags stand for the dialog's tick boxes, set directly without drawing it.
    dialog.delete_download_files = true;
    dialog.delete_prep_files = true;
    dialog.remove_backend(1, false);
    EXPECT_FALSE(fs::exists(data / "b" / "downloads" / raw));
    EXPECT_FALSE(fs::exists(data / "b" / "prep" / zdc));
    EXPECT_FALSE(fs::exists(data / "b" / "prep" / "fragmented" / frag));
    ASSERT_EQ(config->server.local_backends.size(), 3u);
    EXPECT_EQ(config->server.current_local_backend, 2) << "the same backend stays active";
    EXPECT_EQ(config->server.local_backends[2].name, "d");

    // While a job uses the backend its files stay, whatever is ticked; the entry goes.
    dialog.remove_backend(1, true);
    // The second argument of remove_backend says that a job uses the backend. It overrides the two
    // ticks, which are still set from above.
    EXPECT_TRUE(fs::exists(data / "c" / "downloads" / raw));
    EXPECT_TRUE(fs::exists(data / "c" / "prep" / zdc));
    EXPECT_EQ(config->server.local_backends.size(), 2u);
    EXPECT_EQ(config->server.current_local_backend, 1);

    // After the active one: the index stays.
    dialog.remove_backend(1, false);
    EXPECT_EQ(config->server.current_local_backend, 1);
}

// A job writes into a backend after its last scan: opening the dialog shows those files, and
// "Remove" deletes what is there at the click, files written after the dialog opened included.
TEST_F(ConfigDialogTest, FilesWrittenAfterTheLastScanAreShownAndDeleted) {
    const fs::path dir = data / "old";
    for (const char* sub : {"downloads", "public", "prep/fragmented"}) fs::create_directories(dir / sub);
    config->server.local_backends = {backend_at("active", data / "active"), backend_at("old", dir)};
    config->server.current_local_backend = 0;
    // The entry was scanned while its directories were empty, so whatever shows up later must come
    // from a new scan.
    ASSERT_EQ(config->server.local_backends[1].used_bytes, 0u);

    const std::string id(32, 'c');
    const std::string tag = "01234567-89ab-cdef-0123-456789abcdef.zdt";
    fs::create_directories(dir / id);
    // A known size lets download_bytes be compared exactly; the four bytes of notes.txt must not
    // be part of it.
    std::ofstream(dir / "downloads" / "blc00_guppi_59000_00001_X_0001.0000.raw") << std::string(2000000, 'x');
    touch(dir / "public" / (id + ".zdc"));
    touch(dir / "prep" / (id + ".chk"));
    touch(dir / "prep" / "fragmented" / (id + "-3.zds"));
    touch(dir / id / tag);
    touch(dir / "downloads" / "notes.txt");  // not a name of ours: never listed, never deleted

    bool open = true;
    gui.frame([&] { dialog.show(open, nullptr); });
    // A reference into the vector, valid only until remove_backend erases the entry below.
    const LocalBackendConfig& shown = config->server.local_backends[1];
    EXPECT_EQ(shown.download_bytes, 2000000u);
    EXPECT_EQ(shown.public_files.size(), 1u);
    EXPECT_EQ(shown.prep_files.size(), 2u);
    EXPECT_EQ(shown.tag_files.size(), 1u);
    EXPECT_GT(shown.free_bytes, 0u);

    // The dialog is not drawn again after these two files appear, so the removal has to look at
    // the directories itself and cannot rely on the lists from opening. An unfinished .partial
    // download goes as well.
    touch(dir / "downloads" / "blc00_guppi_59000_00002_X_0002.0000.raw.partial");
    touch(dir / "public" / (id + "-0.zds"));
    dialog.delete_download_files = dialog.delete_public_files = dialog.delete_prep_files = dialog.delete_tag_files =
        true;
    dialog.remove_backend(1, false);
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Directories are left out of the comparison, so it does not matter whether the emptied
        // ones remain.
        if (e.is_regular_file()) left.push_back(fs::relative(e.path(), dir).string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"downloads/notes.txt"});
    EXPECT_EQ(config->server.local_backends.size(), 1u);
}

TEST_F(ConfigDialogTest, StartUpValidationNamesDuplicatesAndMakesDirectories) {
    config->server.local_backends = {backend_at("same", data / "one"), backend_at("same", data / "two"),
                                     backend_at("other", data / "three"), backend_at("same", data / "four")};
    auto logger = spdlog::get("Server");
    // The first entry with a name keeps it without a message; each later one gets its own line
    // with its index, here 1 and 3.
    EXPECT_EQ(validate_local_backends(*config, *logger),
              "server.local_backends[1].name = same is not unique\n"
              "server.local_backends[3].name = same is not unique\n");

    fs::remove_all(data / "one");
    config->server.local_backends = {backend_at("one", data / "one")};
    // Removed again after backend_at, which creates it, so the validation meets a missing
    // directory and has to make it together with its three subdirectories.
    fs::remove_all(data / "one");
    EXPECT_EQ(validate_local_backends(*config, *logger), "");
    for (const char* sub : {"downloads", "public", "prep"}) EXPECT_TRUE(fs::is_directory(data / "one" / sub)) << sub;

    touch(data / "a_file");
    config->server.local_backends[0].data_directory = (data / "a_file").string();
    EXPECT_EQ(validate_local_backends(*config, *logger),
              "server.local_backends[0].data_directory = " + (data / "a_file").string() + " is not a directory\n");
    config->server.zelvane_public.local = "sometimes";
    // Only the start is compared, because the backend still points at a plain file and its message
    // can follow this one.
    EXPECT_EQ(
        validate_local_backends(*config, *logger).rfind("server.local must be one of: require, allow, prevent\n", 0),
        0u);
}

// The archive browser's worker copies the backend list while the dialog adds and removes entries
// (run under the thread checker: the list is written and read under the configuration lock).
TEST_F(ConfigDialogTest, BackendEditsWhileTheWorkerReadsTheList) {
    config->server.local_backends = {backend_at("first", data / "first")};
    // Has to exist before the loop, since an add with a missing directory is refused.
    fs::create_directories(data / "second");
    auto central = std::make_shared<ZelCentral>(nullptr);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // With no files to sort into objects a pass is short, so the backend list is read as often
        // as possible.
        const auto files = std::make_shared<ODAFileSet>();
        while (!done.load()) central->populate_oda_objects(files);
    });
    // Each round grows the list to two entries and shrinks it to one again. Without the lock the
    // worker could copy entries while they are being moved or destroyed.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(dialog.try_add_backend("second", (data / "second").string()), "");
        dialog.remove_backend(1, false);
    }
    // Set before the join, since the worker loops until it sees this.
    done.store(true);
    worker.join();
    EXPECT_EQ(config->server.local_backends.size(), 1u);
}

}  // namespace
}  // namespace zelvane

/*
 * Tests how the configuration is loaded, corrected, saved and reported, along with the fonts and
 * licence records kept beside it. The usual path is that a YAML file is written into a private
 * share directory, Config::create_instance loads it, and the test then compares
 * Config::error_text, the struct in memory and the file on disk. Config keeps its state in
 * statics, so each test starts from its own directory and ends with a reset. A load that ends
 * early must leave the user's file alone, while a load that merely corrects values writes the
 * corrections back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/config.hpp"
#include "config/eula.hpp"
#include "embedded_fonts.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_tmpfs.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A share directory of its own for each test.
class ConfigFile : public ::testing::Test {
protected:
    // Config finds its directory through ZELVANE_SHARE, so it must be set before the first
    // create_instance. NO_SUCH_VAR is cleared because several tests need a reference to it to stay
    // unresolved.
    void SetUp() override {
        setenv("ZELVANE_SHARE", share.str().c_str(), 1);
        unsetenv("NO_SUCH_VAR");
    }
    // The instance outlives the fixture unless it is reset, and the next test would begin with
    // this one's settings.
    void TearDown() override {
        Config::reset_instance();
        unsetenv("ZELVANE_SHARE");
    }
    fs::path file() const { return share / "zelvane_config.yml"; }
    // The default file, with `edit` applied, written and loaded.
    void load_with(const std::function<void(YAML::Node&)>& edit) {
        // An existing file is edited as it stands, so a second call in a test builds on the first.
        // Remove the file beforehand to start from the defaults again.
        if (!fs::exists(file())) Config::create_instance();
        YAML::Node node = YAML::LoadFile(file().string());
        edit(node);
        YAML::Emitter out;
        out << node;
        // The temporary stream closes at the end of this statement, so the whole text is in the
        // file before create_instance reads it.
        std::ofstream(file()) << out.c_str() << "\n";
        Config::create_instance();
    }
    // Parses the file anew on each call, so it shows what was written back rather than what Config
    // holds, and callers may edit the result freely.
    YAML::Node saved() const { return YAML::LoadFile(file().string()); }

    test::TempDir share;
};

TEST_F(ConfigFile, MissingFileGivesTheDefaults) {
    Config::create_instance();
    EXPECT_EQ(Config::error_text, "");
    ASSERT_TRUE(fs::exists(file()));
    const auto cfg = Config::get_config_struct();
    ASSERT_EQ(cfg->server.local_backends.size(), 1u);
    EXPECT_EQ(cfg->server.local_backends[0].name, "default");
    EXPECT_EQ(cfg->server.local_backends[0].data_directory, (share / "engine_data").string());
    EXPECT_EQ(Config::share_path(), share.str());
    // The fonts are installed with the embedded bytes.
    for (const auto& font : resources::embedded_fonts()) {
        EXPECT_EQ(fs::file_size(share / std::string(font.file_name)), font.bytes.size()) << font.file_name;
    }
    // The next start creates the data directory and enables the backend.
    Config::create_instance();
    EXPECT_EQ(Config::error_text, "");
    EXPECT_TRUE(fs::is_directory(share / "engine_data"));
    EXPECT_TRUE(Config::get_config_struct()->server.local_backends[0].enable);
    EXPECT_TRUE(saved()["server"]["local_backends"][0]["enable"].as<bool>());
    Config::reset_instance();
    EXPECT_THROW(Config::get_config_struct(), std::runtime_error);
}

TEST_F(ConfigFile, EarlyEndsKeepTheUsersFile) {
    struct Case {
        const char* name;
        std::string content;
        std::string error_prefix;
    };
    Config::create_instance();
    // Each variant starts from its own parse of the default file. YAML::Node copies share their
    // data, so two variants made from one node would carry both faults.
    YAML::Node bad_share = saved();
    bad_share["share_path"] = "${NO_SUCH_VAR}/x";
    YAML::Emitter e;
    e << bad_share;
    YAML::Node wrong_type = saved();
    wrong_type["server"]["engine"]["memory_limit"] = "a lot";
    YAML::Emitter w;
    w << wrong_type;
    const Case cases[] = {
        {"unparseable", "language: [1, 2\nloglevel: {", "* Unable to parse config file: "},
        {"unresolved share path", e.c_str(), ""},
        {"wrong type", w.c_str(), "* .server.engine.memory_limit is not type float\n"},
        {"empty", "", "* .language is missing\n* .loglevel is missing\n* .imgui is missing\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file()) << c.content;
        Config::create_instance();
        // An empty prefix marks the case whose full text is compared. That message starts with a
        // newline and has none at the end, unlike the others, which end with one.
        if (c.error_prefix.empty()) {
            EXPECT_EQ(Config::error_text,
                      "\n* Unable to resolve ${NO_SUCH_VAR}/x. NO_SUCH_VAR not found in environment variables.");
        } else {
            // rfind with position 0 matches at the start and nowhere else, which makes this a test
            // for the prefix; the parser's own detail after it may vary.
            EXPECT_EQ(Config::error_text.rfind(c.error_prefix, 0), 0u) << Config::error_text;
            EXPECT_EQ(Config::error_text.back(), '\n');
        }
        EXPECT_EQ(slurp(file()), c.content) << "the file is untouched";
        EXPECT_EQ(Config::get_config_struct()->loglevel, 2) << "the defaults are in effect";
        // Automatic writes leave it alone; an explicit save from the dialog does not.
        Config::write_instance();
        EXPECT_EQ(slurp(file()), c.content);
    }
    // The last case left an empty file that failed to load. Passing true overrides the protection
    // and writes the defaults, which then load without an error.
    Config::write_instance(true);
    EXPECT_NO_THROW(YAML::LoadFile(file().string())["server"]);
    Config::create_instance();
    EXPECT_EQ(Config::error_text, "");
}

// The user's file of a load that ended early is copied beside it before anything may write over
// it: the copy holds its bytes, survives the dialog's save, is made once per content, and an
// earlier copy of other bytes is never written over.
TEST_F(ConfigFile, TheUsersFileIsCopiedBeforeTheDialogWritesOverIt) {
    const std::string broken = "language: [1, 2\nloglevel: {";
    std::ofstream(file()) << broken;
    Config::create_instance();
    const fs::path kept = share / "zelvane_config.kept.yml";
    EXPECT_EQ(Config::kept_copy_path, kept.string());
    EXPECT_EQ(slurp(kept), broken);
    EXPECT_EQ(slurp(file()), broken);
    Config::write_instance(true);
    EXPECT_NO_THROW(YAML::LoadFile(file().string())["server"]) << "the defaults, as the user asked";
    EXPECT_EQ(slurp(kept), broken) << "the user's text stays in the copy";

    // The same broken file again: the copy of these bytes is the one named.
    std::ofstream(file()) << broken;
    Config::create_instance();
    // Equal bytes reuse the existing copy, so starting again with the same broken file does not
    // pile up copies.
    EXPECT_EQ(Config::kept_copy_path, kept.string());
    // Other broken bytes: a new name; the first copy keeps its own.
    const std::string other = "imgui: {font_size: [";
    std::ofstream(file()) << other;
    Config::create_instance();
    EXPECT_EQ(Config::kept_copy_path, (share / "zelvane_config.kept-2.yml").string());
    EXPECT_EQ(slurp(Config::kept_copy_path), other);
    EXPECT_EQ(slurp(kept), broken);

    // A file that loads needs no copy.
    Config::write_instance(true);
    Config::create_instance();
    EXPECT_EQ(Config::error_text, "");
    // The path is cleared by a load that succeeds, so it does not go on naming the copy of an
    // earlier failure.
    EXPECT_EQ(Config::kept_copy_path, "");
}

TEST_F(ConfigFile, RangeCorrections) {
    struct Case {
        const char* name;
        std::function<void(YAML::Node&)> edit;
        std::string line;
        std::function<void(const YAML::Node&)> check;
    };
    // line holds the full expected error text, with several corrections joined in the order they
    // are made, and check looks at the saved file. A correction does not end the load, so one case
    // can collect more than one.
    const Case cases[] = {
        {"memory limit above 80", [](YAML::Node& n) { n["server"]["engine"]["memory_limit"] = 95; },
         "* server.engine.memory_limit 95 is not valid. Please edit your config to use a value between 10 and 80\n"
         "  Defaulting to 80\n",
         [](const YAML::Node& s) { EXPECT_EQ(s["server"]["engine"]["memory_limit"].as<float>(), 80.0f); }},
        {"method 4 and the limit checked against method 0",
         [](YAML::Node& n) {
             // The limit is judged after the method has fallen back to 0, percent used, so 85.3 is
             // above 80 and becomes 80. The message shows 85.30000305175781 because 85.3 is held
             // as a float and printed with the digits of a double.
             n["server"]["engine"]["memory_limit_method"] = 4;
             n["server"]["engine"]["memory_limit"] = 85.3;
         },
         "* server.engine.memory_limit_method 4 is not valid. Please edit your config to use available "
         "memory_limit_method:\n    0 = percent used\n    1 = percent free\n    2 = GB used\n    3 = GB free\n  "
         "Defaulting to 0\n* server.engine.memory_limit 85.30000305175781 is not valid. Please edit your config to "
         "use a value between 10 and 80\n  Defaulting to 80\n",
         [](const YAML::Node& s) {
             EXPECT_EQ(s["server"]["engine"]["memory_limit_method"].as<int>(), 0);
             EXPECT_EQ(s["server"]["engine"]["memory_limit"].as<float>(), 80.0f);
         }},
        {"audible range",
         [](YAML::Node& n) {
             // Two corrections follow each other: min 4 is raised to 5, then 900 - 5 = 895 is not
             // above 1000, so the pair is replaced by 20 and 10000. That is why the saved min is
             // 20 and not 5.
             n["client"]["portal"]["audible_range"]["min"] = 4;
             n["client"]["portal"]["audible_range"]["max"] = 900;
         },
         "* client.portal.audible_range.min 4 is not valid. Please edit your config to use a value greater than 5\n"
         "  Defaulting to 5\n* client.portal.audible_range.min/max 5/900 is not valid. Please edit your config to "
         "ensure max - min > 1000\n  Defaulting to 20, 10000\n",
         [](const YAML::Node& s) {
             EXPECT_EQ(s["client"]["portal"]["audible_range"]["min"].as<float>(), 20.0f);
             EXPECT_EQ(s["client"]["portal"]["audible_range"]["max"].as<float>(), 10000.0f);
         }},
        {"time direction", [](YAML::Node& n) { n["client"]["portal"]["time_direction"] = -1; },
         "* client.portal.time_direction -1 is not valid. Please edit your config to use available time_direction:\n"
         "    0 = Vertical, Time Ascending, Freq Ascending \n    1 = Horizontal, Time Ascending, Freq Ascending\n"
         "    2 = Vertical, Time Descending, Freq Ascending \n    3 = Horizontal, Time Descending, Freq Ascending\n"
         "    4 = Vertical, Time Ascending, Freq Descending \n    5 = Horizontal, Time Ascending, Freq Descending\n"
         "    6 = Vertical, Time Descending, Freq Descending \n    7 = Horizontal, Time Descending, Freq Descending\n"
         "  Defaulting to 0\n",
         [](const YAML::Node& s) { EXPECT_EQ(s["client"]["portal"]["time_direction"].as<int>(), 0); }},
        {"backend index out of range",
         [](YAML::Node& n) {
             // Clone makes an independent node; a plain copy would share data with the first
             // backend and rename it too.
             YAML::Node second = YAML::Clone(n["server"]["local_backends"][0]);
             second["name"] = "second";
             second["data_directory"] = "second_data";
             n["server"]["local_backends"].push_back(second);
             n["server"]["current_local_backend"] = 3;
         },
         "* server.current_local_backend 3 is not valid. Please edit your config to use available local_backends:\n"
         "    0 = default\n  Defaulting to 0 = default\n",
         [](const YAML::Node& s) {
             EXPECT_EQ(s["server"]["current_local_backend"].as<int>(), 0);
             // A correction does not disable the backends.
             EXPECT_TRUE(s["server"]["local_backends"][1]["enable"].as<bool>());
         }},
        {"disk space, language, loglevel",
         [](YAML::Node& n) {
             // Three settings are wrong at once. The expected text lists them as disk space,
             // language, loglevel, and each value gets its own default.
             n["server"]["engine"]["min_disk_space_GB"] = 0.5;
             n["language"] = 1;
             n["loglevel"] = 3;
         },
         "* server.engine.min_disk_space_GB 0.5 is not valid. Please edit your config to use a value greater than 1\n"
         "  Defaulting to 1\n* Language 1 not supported.\n  Please edit your config to use available language:\n"
         "    0 = English\n  Defaulting to 0 = English\n* Loglevel 3 not supported.\n  Please edit your config to use "
         "available loglevel:\n    2 = info\n  Defaulting to 2 = info\n",
         [](const YAML::Node& s) { EXPECT_EQ(s["loglevel"].as<int>(), 2); }},
        {"empty backend list",
         [](YAML::Node& n) { n["server"]["local_backends"] = YAML::Node(YAML::NodeType::Sequence); }, "",
         [](const YAML::Node& s) { EXPECT_EQ(s["server"]["current_local_backend"].as<int>(), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // load_with edits an existing file, so removing it gives each case the defaults without
        // the previous case's edits.
        fs::remove(file());
        load_with(c.edit);
        EXPECT_EQ(Config::error_text, c.line);
        c.check(saved());
        EXPECT_TRUE(Config::get_config_struct()->server.local_backends.empty() ||
                    Config::get_config_struct()->server.local_backends[0].enable);
    }
}

// Every key with a default may be left out: the defaults are filled in and written back.
TEST_F(ConfigFile, EveryDefaultedKeyAbsent) {
    load_with([](YAML::Node& n) {
        // local is a handle to the node inside n, so removing keys here changes the document that
        // load_with writes.
        YAML::Node local = n["server"]["local_backends"][0];
        local.remove("enable");
        local.remove("check_data_hash");
        n["server"]["http_backends"] = YAML::Load(
            "[{enable: true, port: 7398, host: localhost, ssl: {enable: false, cacert: '', cert: '', key: ''}}]");
    });
    EXPECT_EQ(Config::error_text, "");
    const YAML::Node s = saved();
    EXPECT_TRUE(s["server"]["local_backends"][0]["enable"].as<bool>());
    EXPECT_TRUE(s["server"]["local_backends"][0]["check_data_hash"].as<bool>());
    EXPECT_TRUE(s["server"]["http_backends"][0]["check_data_hash"].as<bool>());
    EXPECT_EQ(s["server"]["http_backends"][0]["timeout_ms"].as<std::int64_t>(), 30000);
    const auto cfg = Config::get_config_struct();
    ASSERT_EQ(cfg->server.http_backends.size(), 1u);
    EXPECT_EQ(cfg->server.http_backends[0].timeout_ms, 30000);
    EXPECT_TRUE(cfg->server.local_backends[0].check_data_hash);
}

// A range correction and an HTTP backend's CA file: the file is resolved, the corrections saved.
TEST_F(ConfigFile, RangeCorrectionWithACaFile) {
    std::ofstream(share / "ca.pem") << "-----BEGIN CERTIFICATE-----\n";
    fs::create_directories(share / "ca_dir");
    const auto http = [](const char* cacert) {
        return YAML::Load(
            fmt::format("[{{enable: true, port: 443, host: h, ssl: {{enable: true, cacert: '{}', "
                        "cert: '', key: ''}}, check_data_hash: true, timeout_ms: 5}}]",
                        cacert));
    };
    // A CA path that does not exist is still made absolute against the share directory and does
    // not end the load; a directory in its place does, as shown below.
    for (const char* ca : {"ca.pem", "not_there.pem"}) {
        SCOPED_TRACE(ca);
        fs::remove(file());
        load_with([&](YAML::Node& n) {
            n["server"]["engine"]["memory_limit"] = 95;
            n["server"]["http_backends"] = http(ca);
        });
        EXPECT_EQ(Config::error_text,
                  "* server.engine.memory_limit 95 is not valid. Please edit your config to use a value between 10 "
                  "and 80\n  Defaulting to 80\n");
        const YAML::Node s = saved();
        EXPECT_EQ(s["server"]["engine"]["memory_limit"].as<float>(), 80.0f) << "the correction is saved";
        EXPECT_EQ(s["server"]["http_backends"][0]["ssl"]["cacert"].as<std::string>(), (share / ca).string());
        EXPECT_TRUE(s["server"]["local_backends"][0]["enable"].as<bool>());
        EXPECT_EQ(Config::get_config_struct()->server.http_backends.at(0).ssl.cacert, (share / ca).string());
    }
    // A CA "file" that is a directory ends the load and leaves the file alone.
    fs::remove(file());
    // The memory limit is out of range here too, but the load ends before anything is saved, so
    // the file keeps 95 and the relative path.
    load_with([&](YAML::Node& n) {
        n["server"]["engine"]["memory_limit"] = 95;
        n["server"]["http_backends"] = http("ca_dir");
    });
    EXPECT_NE(Config::error_text.find("* server.http_backends.ssl.cacert " + (share / "ca_dir").string() +
                                      " is not a file"),
              std::string::npos)
        << Config::error_text;
    EXPECT_EQ(saved()["server"]["engine"]["memory_limit"].as<int>(), 95);
    EXPECT_EQ(saved()["server"]["http_backends"][0]["ssl"]["cacert"].as<std::string>(), "ca_dir");
}

// On a full disk the write-back fails: it is logged, and the file on disk stays whole.
TEST_F(ConfigFile, WriteFailureOnAFullDiskKeepsTheFile) {
    // The callback reports through its return value: 2 to 6 tell which check failed, 0 means all
    // passed, and the helper gives -1 when there is no tmpfs to use. 4 << 20 is 4194304.
    const int rc = test::run_in_tiny_tmpfs(4 << 20, [](const fs::path& dir) {
        setenv("ZELVANE_SHARE", dir.c_str(), 1);
        Config::create_instance();
        const fs::path path = dir / "zelvane_config.yml";
        if (!fs::exists(path) || !Config::error_text.empty()) return 2;
        YAML::Node node = YAML::LoadFile(path.string());
        node["server"]["engine"]["memory_limit"] = 95;
        YAML::Emitter out;
        out << node;
        // Kept as the exact bytes written, so the comparison after the failed save notices even a
        // truncated or reformatted file.
        const std::string before = std::string(out.c_str()) + "\n";
        std::ofstream(path) << before;
        {
            // Fill the disk to the last byte.
            std::ofstream filler(dir / "filler", std::ios::binary);
            const std::string chunk(4096, 'f');
            // Flushing after each chunk brings the full disk to light at once; without it, data
            // could wait in the stream's buffer and the failure would show later.
            while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && filler.flush()) {
            }
            // The block loop stops when a whole chunk no longer fits. A new stream is needed since
            // the first is now in a failed state, and single bytes take up what room is left.
            std::ofstream last(dir / "filler2", std::ios::binary);
            while (last.put('f') && last.flush()) {
            }
        }
        test::LogCapture log("Config", spdlog::level::err);
        Config::create_instance();
        // The correction still happens in memory; it is also what gives the load something to
        // write back.
        if (Config::error_text.find("Defaulting to 80") == std::string::npos) return 3;
        if (slurp(path) != before) return 4;
        if (fs::exists(path.string() + ".tmp")) return 5;
        if (!log.contains("Failed to write config file " + path.string())) return 6;
        Config::reset_instance();
        return 0;
    });
    if (rc == -1) GTEST_SKIP() << "no private tmpfs on this machine";
    EXPECT_EQ(rc, 0);
}

// The icon fonts are rewritten only when missing or different; a text font the user has is never
// overwritten.
TEST_F(ConfigFile, FontsRewrittenOnlyWhenMissingOrDifferent) {
    Config::create_instance();
    const auto& fonts = resources::embedded_fonts();
    // Identifies the file behind a name: a file replaced by a new one normally has another inode
    // number. 0 stands for a missing file.
    const auto inode = [&](std::string_view name) {
        struct stat st {};
        return ::stat((share / std::string(name)).c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    std::vector<ino_t> before;
    for (const auto& f : fonts) before.push_back(inode(f.file_name));
    Config::write_instance();
    for (std::size_t i = 0; i < fonts.size(); ++i) {
        EXPECT_EQ(inode(fonts[i].file_name), before[i]) << fonts[i].file_name << " was rewritten unchanged";
    }
    // An icon font that differs (same size, one byte) or is missing comes back; the user's text fonts stay.
    const std::string solid = (share / "fa-solid-900.ttf").string();
    {
        // Opening for input and output keeps the existing contents, so the put below changes one
        // byte and not the size.
        std::fstream f(solid, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1000);
        // Index 2 has to be fa-solid-900.ttf in embedded_fonts(), just as index 3 further down has
        // to be fa-regular-400.ttf. XOR with a value other than zero gives a byte different from
        // the original, whatever that is.
        f.put('\x5a' ^ static_cast<char>(fonts[2].bytes[1000]));
    }
    fs::remove(share / "fa-brands-400.ttf");
    std::ofstream(share / "Cousine-Regular.ttf") << "the user's own font";
    // A text font is protected when present, but a missing one is installed again, so the loop
    // below expects its bytes back.
    fs::remove(share / "Cousine-Bold.ttf");
    Config::write_instance();
    for (const auto& f : fonts) {
        if (f.file_name == "Cousine-Regular.ttf") continue;
        const std::string have = slurp(share / std::string(f.file_name));
        // The sizes are compared first so that std::equal, which takes just the start of the
        // second range, cannot read past its end.
        EXPECT_TRUE(have.size() == f.bytes.size() &&
                    std::equal(have.begin(), have.end(), f.bytes.begin(),
                               [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }))
            << f.file_name;
    }
    EXPECT_EQ(slurp(share / "Cousine-Regular.ttf"), "the user's own font");
    EXPECT_EQ(inode("fa-regular-400.ttf"), before[3]) << "the unchanged one is left alone";
}

// Paths and values from the file go into the error text escaped: a newline or a terminal control
// sequence in them cannot forge a line of their own.
TEST_F(ConfigFile, OutsideBytesInErrorTextsAreEscaped) {
    load_with([](YAML::Node& n) { n["share_path"] = "/no\nsuch\x1b[31m"; });
    EXPECT_EQ(Config::error_text, "* share_path /no\\x0asuch\\x1b[31m doesn't exist");
    // The file from the first load is still there with its bad path, and this edit replaces that
    // path. No variable of that name is set, so the reference stays unresolved and its name
    // appears twice, escaped both times.
    load_with([](YAML::Node& n) { n["share_path"] = "${NO\nSUCH}"; });
    EXPECT_EQ(Config::error_text,
              "\n* Unable to resolve ${NO\\x0aSUCH}. NO\\x0aSUCH not found in environment variables.");
}

TEST_F(ConfigFile, DataDirectoriesAndEnvironmentReferences) {
    test::TempDir data;
    setenv("ZEL_TEST_DATA", data.str().c_str(), 1);
    load_with([](YAML::Node& n) {
        // b shares its data with n, so push_back adds to the document itself. Clones of b[0] copy
        // the relative path too, and each gets a name and directory of its own.
        YAML::Node b = n["server"]["local_backends"];
        b[0]["data_directory"] = "relative/dir";
        YAML::Node two = YAML::Clone(b[0]);
        two["name"] = "env";
        two["data_directory"] = "${ZEL_TEST_DATA}/d";
        b.push_back(two);
        YAML::Node three = YAML::Clone(b[0]);
        three["name"] = "unset";
        three["data_directory"] = "${NO_SUCH_VAR}/d";
        b.push_back(three);
    });
    const auto cfg = Config::get_config_struct();
    ASSERT_EQ(cfg->server.local_backends.size(), 3u);
    EXPECT_EQ(cfg->server.local_backends[0].data_directory, (share / "relative/dir").string());
    EXPECT_TRUE(fs::is_directory(share / "relative/dir"));
    EXPECT_TRUE(cfg->server.local_backends[0].enable);
    EXPECT_EQ(cfg->server.local_backends[1].data_directory, data.str() + "/d");
    EXPECT_TRUE(cfg->server.local_backends[1].enable);
    // An unresolved reference disables just this backend; the other two still load, and the error
    // text reports the third.
    EXPECT_FALSE(cfg->server.local_backends[2].enable);
    EXPECT_FALSE(fs::exists("${NO_SUCH_VAR}")) << "never a directory named after the reference";
    EXPECT_EQ(Config::error_text,
              "\n* Unable to resolve ${NO_SUCH_VAR}/d. NO_SUCH_VAR not found in environment variables.");
    unsetenv("ZEL_TEST_DATA");
}

TEST_F(ConfigFile, EulaRecords) {
    Config::create_instance();
    Eula eula;
    // Without a record the answer is not accepted, and asking does not create the file.
    EXPECT_FALSE(eula.engine_accepted());
    EXPECT_FALSE(eula.explorer_accepted());
    EXPECT_FALSE(fs::exists(share / "engine_eula.yml"));
    eula.set_engine_accepted(true);
    EXPECT_TRUE(eula.engine_accepted());
    EXPECT_FALSE(eula.explorer_accepted()) << "the two files are independent";
    EXPECT_GT(YAML::LoadFile((share / "engine_eula.yml").string())["accepted"].as<std::int64_t>(), 1700000000);
    eula.set_engine_accepted(false);
    EXPECT_FALSE(eula.engine_accepted());
    EXPECT_TRUE(YAML::LoadFile((share / "engine_eula.yml").string())["accepted"].IsNull());
    struct Case {
        const char* content;
        bool accepted;
    };
    // What counts is that accepted is present and not null, so false and 0 both read as accepted.
    // An empty file, a null value, a list, broken YAML and plain text all read as not accepted
    // instead of throwing.
    for (const Case c :
         {Case{"accepted: false\n", true}, Case{"accepted: 0\n", true}, Case{"", false}, Case{"accepted:\n", false},
          Case{"[1, 2]\n", false}, Case{"{unclosed: [\n", false}, Case{"just text\n", false}}) {
        SCOPED_TRACE(c.content);
        std::ofstream(share / "explorer_eula.yml") << c.content;
        // The file was changed behind the object's back, so it has to be read again.
        eula.reload();
        EXPECT_EQ(eula.explorer_accepted(), c.accepted);
    }
    // A corrupt record shows the screen; Accept rewrites it.
    eula.set_explorer_accepted(true);
    EXPECT_TRUE(eula.explorer_accepted());
}

}  // namespace
}  // namespace zelvane

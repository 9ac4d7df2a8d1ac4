/*
 * Checks the process-wide logger registry: the ordered logger_names list, the spdlog loggers
 * behind it, and the two sinks they share, console at position 0 and upload slot at position 1.
 * Child loggers append to the list while the first 20 names keep their places. Because names and
 * sink levels outlive a single test, the tests that change levels or add a broken name undo that
 * before they end.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <spdlog/sinks/ostream_sink.h>

#include "config/logger_registry.hpp"

namespace zelvane {
namespace {

std::size_t count_name(const std::string& name) {
    std::lock_guard lock(logger_names_mutex);
    return static_cast<std::size_t>(std::count(logger_names.begin(), logger_names.end(), name));
}

TEST(LoggerRegistry, EngineNamesAreRegisteredInOrder) {
    // Stops the test if names are missing, since the indexes up to 19 below would otherwise read
    // past the end.
    ASSERT_GE(logger_names.size(), 20u);
    EXPECT_EQ(logger_names[0], "AnonAwsAuth");
    EXPECT_EQ(logger_names[4], "PluginFactories");
    EXPECT_EQ(logger_names[5], "Engine");
    EXPECT_EQ(logger_names[19], "Stage3Writer");
    for (std::size_t i = 0; i < 20; ++i) {
        auto logger = spdlog::get(logger_names[i]);
        ASSERT_TRUE(logger) << logger_names[i];
        EXPECT_EQ(logger->level(), spdlog::level::trace);
        ASSERT_EQ(logger->sinks().size(), 2u);
        EXPECT_EQ(logger->sinks()[0], spdlog::get("Engine")->sinks()[0]) << "one shared console sink";
        EXPECT_EQ(logger->sinks()[1], upload_slot()) << "then the upload slot";
    }
}

TEST(LoggerRegistry, GetLoggerReturnsParentOrOneChild) {
    const auto before = logger_names.size();
    // An empty child name yields the parent itself and adds no name to the list.
    EXPECT_EQ(get_logger("AnonAwsAuth", ""), spdlog::get("AnonAwsAuth"));
    EXPECT_EQ(logger_names.size(), before);

    auto a = get_logger("AnonAwsAuth", "Zelvane Public");
    auto b = get_logger("AnonAwsAuth", "Zelvane Public");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->name(), "AnonAwsAuth_Zelvane Public");
    EXPECT_EQ(count_name("AnonAwsAuth_Zelvane Public"), 1u);
    EXPECT_EQ(logger_names.back(), "AnonAwsAuth_Zelvane Public");

    // EXPECT_THROW checks the exception type and the inner catch checks its text; the rethrow is
    // what lets the outer macro see the exception.
    EXPECT_THROW(
        {
            try {
                get_logger("NoSuchParent", "x");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Parent logger NoSuchParent not found");
                throw;
            }
        },
        std::runtime_error);
}

TEST(LoggerRegistry, ConsoleLevelMapping) {
    struct Case {
        int loglevel;
        bool mapped;
        spdlog::level::level_enum level;
    };
    const Case cases[] = {{0, true, spdlog::level::err},   {1, true, spdlog::level::warn},
                          {2, true, spdlog::level::info},  {3, true, spdlog::level::debug},
                          {4, true, spdlog::level::trace}, {5, true, spdlog::level::critical},
                          {7, false, spdlog::level::info}, {-1, false, spdlog::level::info}};
    for (const auto& c : cases) {
        // Starts at info so the rows with 7 and -1 show that an unmapped value leaves the output
        // untouched: the call returns false and level is still info.
        spdlog::level::level_enum level = spdlog::level::info;
        EXPECT_EQ(console_level_for(c.loglevel, level), c.mapped) << c.loglevel;
        EXPECT_EQ(level, c.level) << c.loglevel;
    }
}

TEST(LoggerRegistry, SetLogLevelSkipsMissingUploadSinkAndGuardsHotLoops) {
    auto engine = spdlog::get("Engine");
    auto& console = *engine->sinks()[0];
    EXPECT_EQ(upload_slot()->level(), spdlog::level::off) << "an empty upload slot takes nothing";
    EXPECT_EQ(console.level(), spdlog::level::info);
    EXPECT_FALSE(log_enabled(*engine, spdlog::level::debug));
    EXPECT_TRUE(log_enabled(*engine, spdlog::level::info));

    set_log_level(0, spdlog::level::trace);
    EXPECT_EQ(console.level(), spdlog::level::trace);
    EXPECT_TRUE(log_enabled(*engine, spdlog::level::trace));
    set_log_level(2, spdlog::level::err);  // not a sink position: nothing changes
    EXPECT_EQ(console.level(), spdlog::level::trace);
    set_log_level(0, spdlog::level::info);

    // The upload slot at position 1 is set by index 1 only, also in child loggers.
    auto child = get_logger("Stage1", "extra");
    EXPECT_EQ(child->sinks()[1], upload_slot());
    set_log_level(1, spdlog::level::err);
    EXPECT_EQ(upload_slot()->level(), spdlog::level::err);
    EXPECT_EQ(console.level(), spdlog::level::info);
    // With the console at info and the upload slot at err, neither sink takes debug, so
    // log_enabled is false although the logger's own level is trace; err passes both.
    EXPECT_FALSE(log_enabled(*engine, spdlog::level::debug));
    EXPECT_TRUE(log_enabled(*engine, spdlog::level::err));
    set_log_level(1, spdlog::level::off);
}

TEST(LoggerRegistry, SetLogLevelThrowsForUnregisteredName) {
    {
        std::lock_guard lock(logger_names_mutex);
        // A listed name with no logger behind it must make set_log_level throw, even for position
        // 2, which matches no sink. The block ends first so that the call runs without this thread
        // holding the lock.
        logger_names.push_back("NeverRegistered");
    }
    try {
        set_log_level(2, spdlog::level::info);
        ADD_FAILURE() << "expected an exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Logger NeverRegistered not found");
    }
    std::lock_guard lock(logger_names_mutex);
    // Left in place, the added name would make later set_log_level calls in this process throw.
    logger_names.pop_back();
}

TEST(LoggerRegistryDeathTest, LoggingAfterDropAllIsHarmless) {
    // The statement runs in a child process, so dropping the loggers leaves the parent's registry
    // intact; exit code 0 shows that the log call returned.
    EXPECT_EXIT(
        {
            drop_all_loggers();
            spdlog::info("after teardown");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelvane

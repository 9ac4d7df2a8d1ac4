#include <csignal>
#include <iostream>
#include <memory>

#include <cxxopts.hpp>
#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "config/logger_registry.hpp"
#include "gui/server.hpp"

using namespace zelvane;

namespace {

int run(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Ctrl+C and a polite kill close the window like its close button: jobs stop at a checkpoint and
    // everything is torn down in order.
    std::signal(SIGINT, [](int) { Server::close_on_signal(); });
    std::signal(SIGTERM, [](int) { Server::close_on_signal(); });
    add_engine_logger_names();
    init_loggers();
    auto logger = get_logger("main", "");

    cxxopts::Options options("Zelvane", "GUI server");
    options.custom_help("[OPTION...]");
    options.positional_help("positional parameters");
    options.set_width(76);
    options.add_options()("h,help", "Print help");
    const auto result = options.parse(argc, argv);
    if (result.count("help") > 0) {
        std::cout << options.help() << std::endl;
        return 0;
    }

    Config::create_instance();
    auto config = Config::get_config_struct();
    spdlog::level::level_enum level = spdlog::level::info;
    if (console_level_for(config->loglevel, level)) set_log_level(0, level);

    auto server = std::make_shared<Server>();
    server->custom_main_loop();

    logger->debug("Teardown...");
    server.reset();
    Config::reset_instance();
    logger->debug("Teardown complete");
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    // Drops every logger and leaves a silent default one, so a late message of a detached thread is
    // harmless.
    drop_all_loggers();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // An error that leaves start-up or the frame loop ends the process with its text.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "Zelvane: " << e.what() << std::endl;
        return 1;
    }
}

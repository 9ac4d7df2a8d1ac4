#pragma once

#include <functional>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "config/config_struct.hpp"
#include "config/eula.hpp"
#include "gui/support/size_write_back.hpp"

struct GLFWwindow;

namespace zelvane {

class ZelCentral;
class AnonAwsAuthenticator;
class BaseLogin;
class ConfigDialog;

// The GUI application: the one window, its frame loop and its screens (configuration errors, EULA,
// start, archive browser) with the long-lived objects they create.
class Server {
public:
    Server();  // throws "imgui_utils::setup() failed" when the window cannot be made
    // Without a window, for tests that run frames of their own on a GUI context they made.
    struct NoWindow {};
    explicit Server(NoWindow);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Runs frames until the window is asked to close (or close_on_signal was called).
    void custom_main_loop();

    // Safe in a signal handler: the loop ends after the current frame, through the normal tear-down.
    static void close_on_signal();

    // One frame's menus, dialogs and body inside the main window (no back end needed).
    void draw_frame_contents();

    bool eula_accepted();
    void show_eula();
    void show_body();
    void show_start();
    void show_how_to();
    void show_about();
    void load_usage_info();
    bool show_validate_config();
    void show_login();
    void show_main_table();

    // Runs inside the guarded part of every frame, after the body (tests throw from it).
    void set_frame_hook(std::function<void()> hook) { frame_hook = std::move(hook); }
    const std::shared_ptr<ZelCentral>& browser() const { return central; }

private:
    void frame();
    void show_config_file_errors();
    void write_back_size(int width, int height);

    std::shared_ptr<spdlog::logger> logger;
    GLFWwindow* window = nullptr;
    std::shared_ptr<ConfigStruct> config_struct;
    std::shared_ptr<Eula> eula;
    bool how_to_open = false;
    bool about_open = false;
    bool configuration_open = false;
    YAML::Node usage_info;
    std::string config_errors;
    std::shared_ptr<ZelCentral> central;
    // The login dialog while the login flow runs: made by the start screen's OK.
    std::shared_ptr<BaseLogin> login_object;
    std::unique_ptr<ConfigDialog> config_dialog;
    std::string about_heading;
    SizeWriteBack size_write_back;
    std::function<void()> frame_hook;
};

// The help text's sections: a sequence of maps with "heading" and "body". Stops with an error line
// on `logger` at a heading more than one level deeper than the one before.
YAML::Node parse_usage_sections(std::string text, spdlog::logger& logger);

}  // namespace zelvane

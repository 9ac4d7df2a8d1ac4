/*
 * Runs the window of the GUI: it draws frames on demand and picks the screen that fills them.
 * custom_main_loop calls frame, which wraps draw_frame_contents in the GUI library's begin and end
 * calls; that method chooses between configuration file errors, the EULA and show_body. From there
 * show_body leads through validation errors, the start screen and the login to the archive
 * browser, with login_object and central recording how far this has come. Window callbacks and a
 * signal flag tell the loop when to draw and when to stop.
 */
#include "gui/server.hpp"

#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <GLFW/glfw3.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "auth/anon_aws_authenticator.hpp"
#include "central/zel_central.hpp"
#include "config/config.hpp"
#include "config/logger_registry.hpp"
#include "gui/aws_login.hpp"
#include "gui/config_dialog.hpp"
#include "gui/support/frame_recovery.hpp"
#include "gui/support/imgui_utils.hpp"
#include "gui/support/markdown.hpp"
#include "gui/support/redraw.hpp"
#include "strings/strings.hpp"
#include "gui/support/texts.hpp"
#include "gui/support/ui_trace.hpp"

namespace zelvane {

namespace {

constexpr ImGuiWindowFlags main_window_flags = 0x427;  // no title bar, resize, move, collapse; menu bar
// Serves as both title and popup identifier, so OpenPopup and begin_dialog in draw_frame_contents
// have to use the same text.
constexpr const char* unexpected_error = "Unexpected Error";

// sig_atomic_t is the type a signal handler may write; the loop polls it before each frame.
volatile std::sig_atomic_t close_signalled = 0;

// Input seen by the window system since the last frame. The GUI library's back end has its own
// callbacks; ours are installed over them and hand every event on.
bool input_seen = false;
// The callbacks found by watch_input, null where none was set. They live at namespace scope
// because GLFW takes plain function pointers, so the lambdas cannot capture anything.
GLFWwindowfocusfun prev_focus = nullptr;
GLFWcursorenterfun prev_enter = nullptr;
GLFWcursorposfun prev_cursor = nullptr;
GLFWmousebuttonfun prev_button = nullptr;
GLFWscrollfun prev_scroll = nullptr;
GLFWkeyfun prev_key = nullptr;
GLFWcharfun prev_char = nullptr;
GLFWframebuffersizefun prev_size = nullptr;
GLFWwindowrefreshfun prev_refresh = nullptr;

// Must run after imgui_utils::setup, which installs the back end's callbacks: each glfwSet call
// returns the callback it replaces, and that one is kept for chaining. Run it once per window,
// since a second run would store our own lambdas as the previous ones and they would call
// themselves without end.
void watch_input(GLFWwindow* window) {
    prev_focus = glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
        input_seen = true;
        if (prev_focus != nullptr) prev_focus(w, focused);
    });
    prev_enter = glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
        input_seen = true;
        if (prev_enter != nullptr) prev_enter(w, entered);
    });
    prev_cursor = glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) {
        input_seen = true;
        if (prev_cursor != nullptr) prev_cursor(w, x, y);
    });
    prev_button = glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int mods) {
        input_seen = true;
        if (prev_button != nullptr) prev_button(w, button, action, mods);
    });
    prev_scroll = glfwSetScrollCallback(window, [](GLFWwindow* w, double dx, double dy) {
        input_seen = true;
        if (prev_scroll != nullptr) prev_scroll(w, dx, dy);
    });
    prev_key = glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        input_seen = true;
        if (prev_key != nullptr) prev_key(w, key, scancode, action, mods);
    });
    prev_char = glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int c) {
        input_seen = true;
        if (prev_char != nullptr) prev_char(w, c);
    });
    prev_size = glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int width, int height) {
        input_seen = true;
        if (prev_size != nullptr) prev_size(w, width, height);
    });
    prev_refresh = glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) {
        input_seen = true;
        if (prev_refresh != nullptr) prev_refresh(w);
    });
}

std::string trim(const std::string& text) {
    const char* ws = " \t\n\r";
    const std::size_t first = text.find_first_not_of(ws);
    // Blank or empty text ends here, which keeps npos out of the length computed below.
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(ws);
    return text.substr(first, last - first + 1);
}

// A bordered child one line in and one line down from the cursor, filling what is left but for a
// margin of two lines across and four lines down.
bool begin_text_panel(const char* id) {
    // The room is measured before the cursor moves, so the margins include the indent. With a line
    // of 20 and 800 by 600 available, the child starts 20 in and 20 down and measures 760 by 520,
    // leaving 60 below it for what the caller draws next.
    const float line = ImGui::GetTextLineHeightWithSpacing();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + line, ImGui::GetCursorPosY() + line));
    // The floor of 1 matters in a tiny window: the library reads a zero or negative child size as
    // "fill up to the edge", not as an empty panel.
    return ImGui::BeginChild(id, ImVec2(std::max(1.0f, avail.x - 2.0f * line), std::max(1.0f, avail.y - 4.0f * line)),
                             true);
}

}  // namespace

// Works by consuming its own copy of the text, one heading line and one body per turn, so the loop
// ends when the text runs out or no longer starts with '#'. "# A\nx\n## B\ny" gives the headings
// "A##howto" and "  B##howto" with the bodies "x" and "y".
YAML::Node parse_usage_sections(std::string text, spdlog::logger& logger) {
    YAML::Node sections(YAML::NodeType::Sequence);
    const std::size_t start = text.find_first_not_of(" \t\n\r");
    text = start == std::string::npos ? std::string{} : text.substr(start);
    std::size_t previous = 0;
    while (!text.empty() && text.front() == '#') {
        // The depth is the number of leading '#' and is at least 1 here, so the unsigned
        // subtractions of 1 below cannot wrap. Text made up of '#' alone gives npos, cut back to
        // the size.
        const std::size_t depth = std::min(text.find_first_not_of('#'), text.size());
        // One level deeper than the previous heading is allowed, as is any step back up. With
        // previous at 0 a first heading of depth 2 fails (1 > 0); after depth 1, depth 3 fails (2
        // > 1). Sections read before the bad heading are still returned.
        if (depth - 1 > previous) {
            logger.error("Invalid usage info section depth: {}", depth);
            break;
        }
        const std::size_t line_end = std::min(text.find('\n'), text.size());
        // Skips the single character after the '#' run. For "## Foo\n" the depth is 2 and line_end
        // is 6, so three characters from index 3 are taken. The comparison guards the unsigned
        // length: a bare "#" line gives an empty heading.
        const std::string heading_text = depth + 1 < line_end ? text.substr(depth + 1, line_end - depth - 1)
                                                              : std::string{};
        // Two spaces per level below the first show the nesting. The GUI library hides what
        // follows "##" in a label but keeps it as part of the identifier.
        const std::string heading = std::string(2 * (depth - 1), ' ') + trim(heading_text) + "##howto";
        text.erase(0, std::min(line_end + 1, text.size()));
        // A body runs to the next '#' wherever that stands, even inside a line, or to the end of
        // the text.
        const std::size_t body_end = std::min(text.find('#'), text.size());
        const std::string body = trim(text.substr(0, body_end));
        text.erase(0, body_end);
        YAML::Node section;
        section["heading"] = heading;
        section["body"] = body;
        sections.push_back(section);
        previous = depth;
    }
    return sections;
}

// The window comes first because setup also creates the GUI context and loads the fonts. The local
// back ends are validated here once; show_validate_config later only reads the stored result.
Server::Server() : logger(get_logger("Server", "")), config_struct(Config::get_config_struct()) {
    logger->debug("Server::Server()");
    window = imgui_utils::setup("server");
    // setup returns null when GLFW cannot start or the window cannot be made. The destructor does
    // not run after a throw from here, so shutdown is not called.
    if (window == nullptr) throw std::runtime_error("imgui_utils::setup() failed");
    watch_input(window);
    logger->debug("Server::Server() complete");
    load_usage_info();
    config_errors = validate_local_backends(*config_struct, *logger);
    config_dialog = std::make_unique<ConfigDialog>(config_struct, logger);
}

// window stays null, which makes the destructor skip the shutdown and the EULA's decline button
// leave GLFW alone. custom_main_loop and frame need a real window and must not be called on such
// an object.
Server::Server(NoWindow) : logger(get_logger("Server", "")), config_struct(Config::get_config_struct()) {
    load_usage_info();
    config_errors = validate_local_backends(*config_struct, *logger);
    config_dialog = std::make_unique<ConfigDialog>(config_struct, logger);
}

Server::~Server() {
    logger->debug("Server::~Server()");
    // This destroys the GUI context and the window before the objects below are released, so their
    // destructors must not call the GUI library.
    if (window != nullptr) imgui_utils::shutdown(window);
    logger->debug("Server::~Server() complete");
    // Then the members in reverse order: the sign-in, the browser (its worker joined, its engine
    // stopped), the EULA record.
    config_dialog.reset();
    login_object.reset();
    // The browser goes away here only if this is its last owner; a copy of the pointer taken
    // through browser() keeps it alive.
    central.reset();
}

void Server::custom_main_loop() {
    // Frames are drawn after input (a few more, so that what the input opened settles) and while a
    // panel asks for them because what it shows changes by itself; otherwise the loop sleeps in the
    // event wait, waking now and then for what changes without asking (a signal to close). Vertical
    // sync does not pace every display (a virtual one runs unpaced): drawn frames are also held to
    // about 60 a second.
    using clock = std::chrono::steady_clock;
    constexpr auto frame_time = std::chrono::microseconds(16600);
    constexpr int settle_frames = 3;
    constexpr double idle_wait_seconds = 1.0;
    constexpr double typing_wait_seconds = 0.1;  // a text field's cursor blinks
    auto next = clock::now();
    int settle = settle_frames;
    while (glfwWindowShouldClose(window) == 0) {
        // Tested before drawing, so a signal that arrived during the wait ends the loop without
        // another frame.
        if (close_signalled != 0) {
            glfwSetWindowShouldClose(window, GLFW_TRUE);
            break;
        }
        frame();
        // Read after the frame because the requests come from the drawing itself, for example from
        // spinner_char.
        const bool asked = redraw::take();
        // Input seen in a frame sets settle to 3 and the countdown follows at once, giving 2, 1
        // and 0 over this and the next two frames. The frame after those is drawn and then waits,
        // so three more frames follow the one that saw the input.
        if (asked || input_seen) settle = settle_frames;
        // Cleared after the frame, not before it: callbacks that fire during the wait below set
        // the flag for the coming frame, and clearing it earlier would lose them.
        input_seen = false;
        if (settle > 0) {
            --settle;
            // The deadline moves in fixed steps, so small oversleeps do not add up.
            next += frame_time;
            const auto now = clock::now();
            if (next > now) {
                std::this_thread::sleep_until(next);
            } else {
                // A late frame drops the lost time. If a frame took 30 ms against a step of 16.6
                // ms, the next deadline counts from now, with no burst of unpaced frames to catch
                // up.
                next = now;
            }
        } else {
            redraw::wait(ImGui::GetIO().WantTextInput ? typing_wait_seconds : idle_wait_seconds);
            // Pacing starts again from the wake-up; with the old deadline the first frame after a
            // long wait would go unpaced.
            next = clock::now();
        }
    }
}

// Nothing resets the flag, so a loop started after this call would end before its first frame.
void Server::close_on_signal() { close_signalled = 1; }

void Server::frame() {
    // Events are polled first so that their input reaches the frame about to be built. The two
    // back ends must then prepare before ImGui::NewFrame, which uses the display size, time and
    // input they supply.
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // Position and size are set anew on each frame, which keeps the main window filling the
    // viewport as it is resized.
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    ImGui::Begin("Zelvane", nullptr, main_window_flags);
    // Exceptions derived from std::exception are handled inside, so the End, Render and buffer
    // swap below still follow.
    draw_frame_contents();
    ImGui::End();
    ImGui::Render();

    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.45f, 0.55f, 0.60f, 1.00f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    write_back_size(width, height);
    ui_trace::end_frame();
}

void Server::write_back_size(int width, int height) {
    // A reference into the shared configuration: the assignments below change the very setting
    // from which setup takes the window size at the next start.
    WindowSize& stored = config_struct->server.imgui.display_size;
    if (!size_write_back.observe(width, height, stored.width, stored.height, ImGui::GetTime())) return;
    stored.width = width;
    stored.height = height;
    Config::write_record();
}

void Server::draw_frame_contents() {
    // Created outside the try block so that the handler can reach it. It notes the window depth
    // with the main window already open, hence recover closes what was opened above that window
    // but not the window itself.
    const FrameScope scope;
    try {
        if (ImGui::BeginMenuBar()) {
            // The result is kept so that the mark runs for a closed menu too, and before the
            // entries of an open one. EndMenu may be called only when BeginMenu returned true.
            const bool tools = ImGui::BeginMenu("Tools");
            ui_trace::mark("menu-tools");
            if (tools) {
                if (ImGui::MenuItem("View/Edit Configuration")) configuration_open = !configuration_open;
                ui_trace::mark("menu-configuration");
                ImGui::EndMenu();
            }
            const bool help = ImGui::BeginMenu("Help");
            ui_trace::mark("menu-help");
            if (help) {
                if (ImGui::MenuItem("How to use")) how_to_open = !how_to_open;
                ui_trace::mark("menu-how-to");
                if (ImGui::MenuItem("About")) about_open = !about_open;
                ui_trace::mark("menu-about");
                ImGui::EndMenu();
            }
            ImGui::EndMenuBar();
        }
        show_how_to();
        show_about();
        // Called ahead of the choice of screen, so the configuration dialog can be opened even
        // while file errors or the EULA fill the window.
        config_dialog->show(configuration_open, central.get());
        // Errors in the configuration file come before everything else: the EULA record is not
        // even looked up while they are shown.
        if (Config::error_text.size() >= 2) {
            show_config_file_errors();
        } else if (eula_accepted()) {
            show_body();
        } else {
            show_eula();
        }
        if (frame_hook) frame_hook();
    } catch (const std::exception& e) {
        // Close what the failed drawing left open, so that the frame still ends normally.
        scope.recover();
        logger->error("Exception in custom_main_loop: {}", e.what());
        // Must follow recover. A popup's identifier depends on the current window and its
        // identifier stack, and only after the clean-up do these match the begin_dialog call
        // below.
        ImGui::OpenPopup(unexpected_error);
    }
    // Stands outside the try block so that it also draws on later frames in which nothing throws.
    // Without an open flag the dialog gets no close button, and begin_dialog does not handle
    // Escape for it.
    if (imgui_utils::begin_dialog(unexpected_error, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted(
            "An unexpected error was just experienced. You may need to close and re-open this application.");
        ui_trace::screen("unexpected-error");
        ImGui::EndPopup();
    }
}

void Server::show_config_file_errors() {
    ui_trace::screen("config-errors");
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetFontSize());
    // Which file is meant, and where the user's own text stays while the dialog may rewrite it.
    ImGui::TextWrapped("Configuration file: %s", Config::config_file_path.c_str());
    ui_trace::value("config-file", Config::config_file_path);
    if (!Config::kept_copy_path.empty()) {
        ImGui::TextWrapped("A copy of it is kept as: %s", Config::kept_copy_path.c_str());
        ui_trace::value("config-copy", Config::kept_copy_path);
    }
    // The first line becomes a markdown heading, and the error text below it is rendered as
    // markdown too.
    const std::string text = fmt::format("# Config File Errors\n{}", Config::error_text);
    if (begin_text_panel("##config-errors")) {
        // The text holds values from the configuration file: its links stay inert.
        render_markdown(text.data(), text.size(), markdown_style, MarkdownLinks::INERT);
    }
    // A child window must be ended even when its begin call returned false, unlike popups, menus
    // and tables.
    ImGui::EndChild();
}

bool Server::eula_accepted() {
    // The record is created on first use. show_eula uses the pointer without a test, so this
    // method has to have run before it, as it does in draw_frame_contents.
    if (!eula) eula = std::make_shared<Eula>();
    return eula->engine_accepted();
}

void Server::show_eula() {
    ui_trace::screen("eula");
    const Strings& strings = *config_struct->strings;
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetFontSize());
    imgui_utils::center_text(strings.eula_prompt.c_str());
    ImGui::TextUnformatted(strings.eula_prompt.c_str());
    if (begin_text_panel("EULA")) {
        render_markdown(texts::agreement.data(), texts::agreement.size(), markdown_style, MarkdownLinks::LIVE);
    }
    ImGui::EndChild();

    const ImGuiStyle& style = ImGui::GetStyle();
    // The row is measured before it is drawn because its start position must be known first. With
    // labels of 50 and 60, a frame padding of 4 and a spacing of 8 the width is 110 + 16 + 16 =
    // 142; in 800 of room the row shifts by 329.
    const float width = ImGui::CalcTextSize(strings.accept.c_str()).x + ImGui::CalcTextSize(strings.decline.c_str()).x +
                        4.0f * style.FramePadding.x + 2.0f * style.ItemSpacing.x;
    const float shift = (ImGui::GetContentRegionAvail().x - width) / 2.0f;
    // In a window narrower than the row the shift is negative and the buttons stay at the left
    // edge.
    if (shift > 0.0f) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + shift);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetTextLineHeightWithSpacing());
    if (ImGui::Button(strings.accept.c_str())) eula->set_engine_accepted(true);
    ui_trace::mark("accept");
    ImGui::SameLine();
    if (ImGui::Button(strings.decline.c_str())) {
        eula->set_engine_accepted(false);
        // Only asks for the close: the current frame is finished and the loop ends at its next
        // test.
        if (window != nullptr) glfwSetWindowShouldClose(window, GLFW_TRUE);
    }
    ui_trace::mark("decline");
}

void Server::show_body() {
    // Once central is set it stays until the destructor, so the start screen does not come back
    // after the browser appears.
    if (central) {
        if (central->current_query() != CentralQuery::IDLE) {
            ui_trace::screen("query");
            // Repeated on each frame while a query runs, so no separate flag has to remember that
            // the dialog is open.
            ImGui::OpenPopup("Query in progress...");
            if (imgui_utils::begin_dialog("Query in progress...", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
                // spinner_char also requests another frame, which keeps the loop from sleeping and
                // lets it notice the end of the query promptly.
                ImGui::Text("%c query in progress...", imgui_utils::spinner_char());
                ImGui::EndPopup();
            }
        } else {
            show_main_table();
        }
        return;
    }
    if (show_validate_config()) show_start();
}

// Needs central to be set; show_body tests it first.
void Server::show_main_table() {
    ui_trace::screen("browser");
    if (ImGui::BeginTable("main_table", 2, 0x787)) {
        // The two weights share the stretched width: of 1000 pixels for the columns, about 150 go
        // to the first and 850 to the second.
        ImGui::TableSetupColumn("ODA Objects", ImGuiTableColumnFlags_WidthStretch, 0.15f);
        ImGui::TableSetupColumn("Object Info", ImGuiTableColumnFlags_WidthStretch, 0.85f);
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        central->show_object_table();
        ImGui::TableNextColumn();
        central->show_object_info();
        ImGui::EndTable();
    }
}

// Returns true when there is nothing to report, which lets show_body go on to the start screen.
// The text comes from the constructor, so the errors stay until the program is started again.
bool Server::show_validate_config() {
    if (config_errors.empty()) return true;
    logger->trace("Showing config errors in show_validate_config()");
    ui_trace::screen("validation-errors");
    ImGui::Begin("ERRORS", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::TextUnformatted(config_errors.c_str());
    ImGui::End();
    return false;
}

void Server::show_start() {
    ui_trace::screen("start");
    const Strings& strings = *config_struct->strings;
    const ImGuiStyle& style = ImGui::GetStyle();
    const float line = ImGui::GetTextLineHeightWithSpacing();
    auto centre_x = [&](const char* text) {
        const float w = ImGui::CalcTextSize(text).x + 2.0f * style.FramePadding.x + style.ItemSpacing.x;
        const float shift = (ImGui::GetContentRegionAvail().x - w) / 2.0f;
        if (shift > 0.0f) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + shift);
    };
    centre_x(strings.lets_get_started.c_str());
    // Half of the height left after one line of text: with 620 available and a line of 20 the
    // prompt moves down by 300.
    const float down = (ImGui::GetContentRegionAvail().y - line) / 2.0f;
    if (down > 0.0f) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + down);
    ImGui::TextUnformatted(strings.lets_get_started.c_str());
    centre_x(strings.ok.c_str());
    const bool pressed = ImGui::Button(strings.ok.c_str());
    ui_trace::mark("start-ok");
    if (pressed) {
        // With "require" the browser is made at once, with a null authenticator. Any other value
        // goes through the login dialog first.
        if (config_struct->server.zelvane_public.local == "require") {
            logger->debug("Using only local resources. No login required");
            central = std::make_shared<ZelCentral>(nullptr);
            central->request_archive_query();
        } else {
            logger->debug("Using non-local resources. Create login object");
            login_object = std::make_shared<AwsLogin>();
        }
    }
    // Reopened on each frame while the login object exists, so show_login must drop that object as
    // well as close the popup to end the dialog.
    if (login_object) ImGui::OpenPopup("Login");
    if (imgui_utils::begin_dialog("Login", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        show_login();
        ImGui::EndPopup();
    }
}

// Checks the login's progress once per frame: a cancelled login ends the dialog, one without an
// authenticator draws its own form, and after that the authenticator's state decides.
void Server::show_login() {
    if (!login_object) {
        ImGui::CloseCurrentPopup();
        return;
    }
    if (login_object->canceled) {
        logger->debug("Login canceled");
        login_object.reset();
        ImGui::CloseCurrentPopup();
        return;
    }
    if (!login_object->authenticator) {
        login_object->draw();
        return;
    }
    switch (login_object->authenticator->get_login_state()) {
        case LoginState::LOGGING_IN: {
            ui_trace::screen("login");
            const char spinner = imgui_utils::spinner_char();
            ImGui::Text("%c Logging in...", spinner);
            ui_trace::value("spinner", std::string(1, spinner));
            break;
        }
        case LoginState::LOGGED_IN: {
            logger->debug("Login successful");
            // The browser takes the anonymous authenticator type, and the cast gives null for any
            // other kind.
            auto anonymous = std::dynamic_pointer_cast<AnonAwsAuthenticator>(login_object->authenticator);
            if (!anonymous) {
                // Caught in draw_frame_contents, which logs it and opens the unexpected error
                // dialog.
                throw std::runtime_error("DEVELOPER ERROR: login_object->authenticator is not AnonAwsAuthenticator");
            }
            // The browser is made and its query requested before the login object is dropped. The
            // cast pointer shares ownership, so the authenticator outlives that reset here.
            central = std::make_shared<ZelCentral>(anonymous);
            central->request_archive_query();
            login_object.reset();
            ImGui::CloseCurrentPopup();
            break;
        }
        case LoginState::LOGIN_FAILED:
            ui_trace::screen("login-failed");
            ImGui::TextUnformatted("Sorry, login failed. Please check your network connection and try again.");
            if (ImGui::Button("OK")) {
                // Dropping the failed login returns the user to the start screen, where OK creates
                // a fresh one; nothing is retried by itself.
                login_object.reset();
                ImGui::CloseCurrentPopup();
            }
            ui_trace::mark("login-ok");
            break;
        default: logger->critical("Unknown login state"); break;
    }
}

// The parser eats its argument as it goes, so it is given a copy and the built-in help text stays
// whole.
void Server::load_usage_info() { usage_info = parse_usage_sections(std::string(texts::help), *logger); }

}  // namespace zelvane

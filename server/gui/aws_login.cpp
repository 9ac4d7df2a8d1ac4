/*
 * Draws the anonymous sign-in step and starts its login. draw() runs once a frame and edits a
 * LoginDialogState shared by the whole process; pressing Next hands over to next(), which builds
 * the authenticator from that state and starts it. Cancel sets a flag and closes the popup. The
 * base class's authenticator and canceled fields are how the owner learns the outcome. A logger
 * called AwsLogin must be registered with spdlog before a dialog is constructed.
 */
#include "gui/aws_login.hpp"

#include <imgui.h>

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "auth/alpha_sink.hpp"
#include "gui/support/imgui_utils.hpp"
#include "gui/support/ui_trace.hpp"

namespace zelvane {

// The static is built on the first call and lives until the process ends, so the reference stays
// valid after a dialog is destroyed.
LoginDialogState& login_dialog_state() {
    static LoginDialogState state;
    return state;
}

namespace {

std::shared_ptr<spdlog::logger> registered_logger(const char* name) {
    auto logger = spdlog::get(name);
    if (!logger) throw std::runtime_error(std::string("Logger ") + name + " not found");
    return logger;
}

}  // namespace

AwsLogin::AwsLogin() : logger(registered_logger("AwsLogin")) {}

AwsLogin::AwsLogin(AnonAwsSettings settings_) : logger(registered_logger("AwsLogin")), settings(std::move(settings_)) {}

AwsLogin::~AwsLogin() {
    logger.reset();
    authenticator.reset();
}

void AwsLogin::draw() {
    LoginDialogState& state = login_dialog_state();
    ui_trace::screen("login-dialog");
    ImGui::TextUnformatted("Step 2: Details");
    ImGui::Separator();

    ImGui::BeginDisabled();
    // The field can't be edited here, yet next() still takes the authenticator's name from its
    // buffer.
    ImGui::InputText("Name", state.login_dialog_name, sizeof state.login_dialog_name);
    ImGui::EndDisabled();

    ImGui::TextUnformatted("Select Login Method");
    if (ImGui::BeginCombo("##login_method", "Anonymous")) {
        const bool selected = state.login_method_index == 0;
        if (ImGui::Selectable("Anonymous", selected)) state.login_method_index = 0;
        if (selected) ImGui::SetItemDefaultFocus();
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("No credentials required, but limited functionality");
        ImGui::EndCombo();
    }

    ImGui::Checkbox("Enable alpha logs", &state.enable_alpha_logs);
    ui_trace::mark("alpha-logs");
    ui_trace::value("alpha-logs", state.enable_alpha_logs ? "on" : "off");
    ImGui::SameLine();
    imgui_utils::help_marker(
        "Sends error and critical logs to the server for maintainers. Required for alpha testing.");

    ImGui::BeginDisabled();
    ImGui::Checkbox("Check Data Hashes", &state.check_data_hashes);
    ImGui::EndDisabled();
    ImGui::SameLine();
    imgui_utils::help_marker(
        "If checked, this application will validate the hashes of all data/files before using them. This "
        "includes the .zdc, .zdm, .iqm, .zds and .iqs files.");

    // Both buttons are drawn before either press is acted on; acting on Next at once would leave
    // Cancel out of that frame. If both come in one frame, Next wins.
    const bool next_pressed = imgui_utils::default_button("Next");
    ui_trace::mark("login-next");
    ImGui::SameLine();
    const bool cancel_pressed = ImGui::Button("Cancel") || imgui_utils::dialog_key_pressed(ImGuiKey_Escape);
    ui_trace::mark("login-cancel");
    if (next_pressed) {
        next();
        return;
    }
    if (cancel_pressed) {
        canceled = true;
        ImGui::CloseCurrentPopup();
    }
}

void AwsLogin::next() {
    logger->debug("Next");
    const LoginDialogState& state = login_dialog_state();
    const AnonAwsCredentials credentials("anonymous");
    const std::string name(state.login_dialog_name);  // up to its terminating zero
    // Without settings the authenticator's own defaults apply. The local pointer keeps the
    // concrete type, while the authenticator field holds it as its base; a retry replaces the
    // earlier one.
    auto made = settings ? std::make_shared<AnonAwsAuthenticator>(name, *settings)
                         : std::make_shared<AnonAwsAuthenticator>(name);
    authenticator = made;
    // Before the login starts, so that the login's own lines are kept too. The upload sink is
    // attached once per process; a retried login hands it the new sign-in.
    if (state.enable_alpha_logs) attach_alpha_sink(made);
    // Starts the login worker and returns: the window keeps drawing while it runs.
    made->login(credentials, YAML::Node());
}

}  // namespace zelvane

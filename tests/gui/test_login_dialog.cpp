// The login dialog in frames of its own: "Next" makes the named sign-in and starts it without
// waiting, the log-upload option decides whether the upload sink is attached (once per process),
// "Cancel" makes nothing, and the dialog's values stay for the next dialog.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "config/logger_registry.hpp"
#include "gui/aws_login.hpp"
#include "gui/support/ui_trace.hpp"
#include "headless_gui.hpp"

namespace zelvane {
namespace {

// The widgets are found through the window's trace, which must be on before the first frame.
const bool trace_on = [] {
    setenv("ZELVANE_UI_TRACE", (std::filesystem::temp_directory_path() / "zelvane-login-trace.json").c_str(), 1);
    return true;
}();

class LoginDialog : public ::testing::Test {
protected:
    // Nothing listens on port 9 of this machine: a login fails at once.
    static AnonAwsSettings unreachable() {
        AnonAwsSettings s;
        s.client_config.endpoint_override = "http://127.0.0.1:9";
        s.client_config.max_attempts = 1;
        return s;
    }

    // One frame of the dialog inside its popup; the centres of the marked widgets.
    void frame(BaseLogin& dialog) {
        gui.frame([&] {
            ImGui::OpenPopup("Login");
            if (ImGui::BeginPopupModal("Login", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
                if (!dialog.authenticator && !dialog.canceled) dialog.draw();
                for (const char* name : {"alpha-logs", "login-next", "login-cancel"}) {
                    float x = 0;
                    float y = 0;
                    if (ui_trace::centre_of(name, x, y)) centres[name] = ImVec2(x, y);
                }
                ImGui::EndPopup();
            }
        });
        ui_trace::end_frame();
    }
    void click(BaseLogin& dialog, const char* name) {
        // An auto-resizing popup finds its place in its first frames.
        for (int i = 0; i < 3; ++i) frame(dialog);
        ASSERT_TRUE(centres.count(name)) << name;
        gui.io().MousePos = centres[name];
        frame(dialog);
        gui.io().MouseDown[0] = true;
        frame(dialog);
        gui.io().MouseDown[0] = false;
        frame(dialog);
    }

    test::HeadlessGui gui;
    std::map<std::string, ImVec2> centres;
};

TEST_F(LoginDialog, NextStartsTheNamedSignInAndTheOptionDecidesTheUpload) {
    ASSERT_TRUE(login_dialog_state().enable_alpha_logs) << "the option starts ticked";
    {
        AwsLogin dialog(unreachable());
        click(dialog, "alpha-logs");
        ASSERT_FALSE(login_dialog_state().enable_alpha_logs);
        click(dialog, "login-next");
        ASSERT_TRUE(dialog.authenticator);
        EXPECT_EQ(dialog.authenticator->name, "Zelvane Public");
        EXPECT_TRUE(spdlog::get("AnonAwsAuth_Zelvane Public")) << "the sign-in's logger is named after the dialog";
        EXPECT_NE(dialog.authenticator->get_login_state(), LoginState::LOGGED_OUT) << "the login was started";
        EXPECT_TRUE(upload_slot()->sinks().empty()) << "unticked: the loggers are not touched";
        while (dialog.authenticator->get_login_state() == LoginState::LOGGING_IN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(dialog.authenticator->get_login_state(), LoginState::LOGIN_FAILED);
    }
    // A new dialog shows the last values; ticked again, every "Next" (a retry) keeps one sink.
    for (int attempt = 0; attempt < 2; ++attempt) {
        AwsLogin dialog(unreachable());
        if (attempt == 0) {
            frame(dialog);
            EXPECT_FALSE(login_dialog_state().enable_alpha_logs) << "kept for the whole run";
            click(dialog, "alpha-logs");
        }
        click(dialog, "login-next");
        ASSERT_TRUE(dialog.authenticator);
        EXPECT_EQ(upload_slot()->sinks().size(), 1u) << "attempt " << attempt;
    }
}

TEST_F(LoginDialog, CancelMakesNoSignIn) {
    AwsLogin dialog(unreachable());
    click(dialog, "login-cancel");
    EXPECT_TRUE(dialog.canceled);
    EXPECT_FALSE(dialog.authenticator);
    // The name field cannot be typed into.
    EXPECT_STREQ(login_dialog_state().login_dialog_name, "Zelvane Public");
}

}  // namespace
}  // namespace zelvane

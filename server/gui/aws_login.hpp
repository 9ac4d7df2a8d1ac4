#pragma once

#include <memory>
#include <optional>

#include <spdlog/logger.h>

#include "auth/anon_aws_authenticator.hpp"
#include "auth/base_authenticator.hpp"

namespace zelvane {

// A login dialog: the second step of the start screen. The window draws it inside its "Login"
// popup until the dialog has made an authenticator, then follows that authenticator's state.
class BaseLogin {
public:
    virtual ~BaseLogin() = default;
    virtual void draw() = 0;

    bool canceled = false;
    std::shared_ptr<BaseAuthenticator> authenticator;
};

// What the dialog shows, kept for the whole run so that a dialog opened again shows the last values.
struct LoginDialogState {
    char login_dialog_name[256] = "Zelvane Public";
    int login_method_index = 0;
    bool enable_alpha_logs = true;
    bool check_data_hashes = true;  // shown only
};
LoginDialogState& login_dialog_state();

// The anonymous sign-in's dialog. "Next" makes the authenticator (named after the dialog's name
// field), attaches the log upload when "Enable alpha logs" is ticked and starts the login; the
// login itself runs on the authenticator's worker, so the window's thread never waits for it.
class AwsLogin : public BaseLogin {
public:
    AwsLogin();
    // With where the sign-in goes (tests point it at the local cloud).
    explicit AwsLogin(AnonAwsSettings settings);
    ~AwsLogin() override;

    void draw() override;

private:
    void next();

    std::shared_ptr<spdlog::logger> logger;
    std::optional<AnonAwsSettings> settings;
};

}  // namespace zelvane

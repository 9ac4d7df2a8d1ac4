#pragma once

#include <string>
#include <utility>

namespace zelvane {

// What a login is given. The anonymous sign-in only carries a user name.
class BaseCredentials {
public:
    explicit BaseCredentials(std::string username) : username_(std::move(username)) {}
    virtual ~BaseCredentials() = default;
    virtual std::string username() const { return username_; }
    virtual std::string password() const = 0;

private:
    std::string username_;
};

class AnonAwsCredentials : public BaseCredentials {
public:
    explicit AnonAwsCredentials(std::string username) : BaseCredentials(std::move(username)) {}
    std::string password() const override { return {}; }
};

}  // namespace zelvane

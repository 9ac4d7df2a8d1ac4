/*
 * Defines the interface through which callers sign in, sign out and ask for the state, whatever
 * the method behind it.
 */
#pragma once

#include <string>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "auth/credentials.hpp"
#include "auth/login_state.hpp"

namespace zelvane {

// One way of signing in.
class BaseAuthenticator {
public:
    explicit BaseAuthenticator(std::string name_) : name(std::move(name_)) {}
    virtual ~BaseAuthenticator() = 0;
    virtual void login(const BaseCredentials& credentials, const YAML::Node& options) = 0;
    virtual void logout() = 0;
    virtual LoginState get_login_state() = 0;

    std::string name;
};

// Derived destructors call this one, so it needs a body although it is pure.
inline BaseAuthenticator::~BaseAuthenticator() = default;

}  // namespace zelvane

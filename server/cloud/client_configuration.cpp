/*
 * Picks a service's base URL from the first source that is not empty, and trims configured ones so
 * that callers can append a path beginning with '/'.
 */
#include "cloud/client_configuration.hpp"

#include <cstdlib>

namespace zelvane::cloud {

namespace {

std::string strip_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

std::string resolve_endpoint(const ClientConfiguration& config, std::string_view env_name,
                             std::string_view host_prefix) {
    if (!config.endpoint_override.empty()) return strip_slash(config.endpoint_override);
    std::string var = "AWS_ENDPOINT_URL_";
    var += env_name;
    // A variable that is set but empty counts as unset, so the search goes on to the general
    // variable and then the regional host.
    if (const char* v = std::getenv(var.c_str()); v != nullptr && *v != '\0') return strip_slash(v);
    if (const char* v = std::getenv("AWS_ENDPOINT_URL"); v != nullptr && *v != '\0') return strip_slash(v);
    std::string url = "https://";
    url += host_prefix;
    url += '.';
    url += config.region;
    url += ".amazonaws.com";
    return url;
}

}  // namespace zelvane::cloud

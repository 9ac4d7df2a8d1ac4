#pragma once

#include <cstdint>
#include <string>

#include <yaml-cpp/yaml.h>

namespace zelvane {

struct SslConfig {
    bool enable = false;
    std::string cacert;
    std::string cert;
    std::string key;
};

// One remote data server (read, checked and written back; not connected to by this program).
struct HttpBackendConfig {
    bool enable = true;
    std::int32_t port = 7398;
    std::string host = "localhost";
    std::string address;  // "host:port", made at construction, not written
    SslConfig ssl;
    bool check_data_hash = true;
    std::int64_t timeout_ms = 30000;

    HttpBackendConfig();
    HttpBackendConfig(bool ssl_enable, const std::string& host, std::int32_t port, const std::string& cacert,
                      bool check_data_hash, std::int64_t timeout_ms);
    // Throws the YAML library's error for a missing or wrongly typed required key.
    explicit HttpBackendConfig(const YAML::Node& node);

    YAML::Node to_yaml() const;
    std::string url() const;
};

}  // namespace zelvane

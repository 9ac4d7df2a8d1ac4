/*
 * Holds the settings of one HTTP data server and converts them to and from YAML. The constructors
 * fill the fields and build the address text from host and port; to_yaml() writes the same keys
 * the YAML constructor reads.
 */
#include "config/http_backend_config.hpp"

#include <fmt/format.h>

#include "data/utilities.hpp"

namespace zelvane {

// Host and port are declared before address, so their defaults are already set when it is built:
// "localhost:7398".
HttpBackendConfig::HttpBackendConfig() : address(fmt::format("{}:{}", host, port)) {}

HttpBackendConfig::HttpBackendConfig(bool ssl_enable, const std::string& host_, std::int32_t port_,
                                     const std::string& cacert, bool check_data_hash_, std::int64_t timeout_ms_)
    : port(port_),
      host(host_),
      address(fmt::format("{}:{}", host_, port_)),
      check_data_hash(check_data_hash_),
      timeout_ms(timeout_ms_) {
    ssl.enable = ssl_enable;
    ssl.cacert = cacert;
}

HttpBackendConfig::HttpBackendConfig(const YAML::Node& node) {
    enable = node["enable"].as<bool>();
    port = node["port"].as<std::int32_t>();
    host = node["host"].as<std::string>();
    // A later change of host or port does not reach this text, whereas url() is composed from the
    // current fields on each call.
    address = fmt::format("{}:{}", host, port);
    const YAML::Node s = node["ssl"];
    ssl.enable = s["enable"].as<bool>();
    ssl.cacert = s["cacert"].as<std::string>();
    ssl.cert = s["cert"].as<std::string>();
    ssl.key = s["key"].as<std::string>();
    // These two keys may be absent, which leaves the defaults of true and 30000; the keys above
    // are required.
    if (node["check_data_hash"]) check_data_hash = node["check_data_hash"].as<bool>();
    if (node["timeout_ms"]) timeout_ms = node["timeout_ms"].as<std::int64_t>();
}

YAML::Node HttpBackendConfig::to_yaml() const {
    YAML::Node node(YAML::NodeType::Map);
    node["enable"] = enable;
    node["port"] = port;
    node["host"] = host;
    node["ssl"]["enable"] = ssl.enable;
    node["ssl"]["cacert"] = ssl.cacert;
    node["ssl"]["cert"] = ssl.cert;
    node["ssl"]["key"] = ssl.key;
    node["check_data_hash"] = check_data_hash;
    node["timeout_ms"] = timeout_ms;
    return node;
}

std::string HttpBackendConfig::url() const { return make_url(ssl.enable, host, port); }

}  // namespace zelvane

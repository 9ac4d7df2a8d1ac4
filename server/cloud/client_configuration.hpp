#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvane::cloud {

// Settings shared by every client of the process.
struct ClientConfiguration {
    std::string region = "us-east-1";
    long connect_timeout_ms = 1000;
    // A stall limit, not a limit on the whole request: a transfer fails only when no byte moved
    // for this long (rounded up to whole seconds), so a large GetObject may take as long as it needs.
    long request_timeout_ms = 3000;
    // The whole of one call, every attempt and back-off included: a reply that trickles in just
    // fast enough to pass the stall limit still ends. A call may set a longer one of its own.
    long call_deadline_ms = 30000;
    int max_attempts = 3;           // attempts per call, retrying network errors, 5xx and throttling
    long retry_base_delay_ms = 50;  // first back-off, doubled for each further attempt
    // The longest wait before a further attempt; a Retry-After beyond it ends the retries.
    long retry_max_delay_ms = 2000;
    std::string user_agent = "zelvane-cloud/1";
    // When set, used for every service instead of the environment and the regional endpoint.
    std::string endpoint_override;
};

// The base URL (scheme://host[:port], no trailing slash) for a service. env_name is the service's
// part of the SDK variable, e.g. "S3" for AWS_ENDPOINT_URL_S3; host_prefix the first label of the
// regional host, e.g. "s3" for https://s3.us-east-1.amazonaws.com. Order: endpoint_override,
// AWS_ENDPOINT_URL_<env_name>, AWS_ENDPOINT_URL, the regional HTTPS endpoint.
std::string resolve_endpoint(const ClientConfiguration& config, std::string_view env_name,
                             std::string_view host_prefix);

}  // namespace zelvane::cloud

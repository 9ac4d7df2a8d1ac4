#pragma once

// Cloud settings fixed when the program is built (configure with -DZELVANE_<NAME>=...); the
// defaults are placeholders for builds that do not reach the real services.
namespace zelvane::cloud::build_settings {

inline constexpr const char* download_bucket = ZELVANE_DOWNLOAD_BUCKET;
inline constexpr const char* log_bucket = ZELVANE_LOG_BUCKET;
inline constexpr const char* account_id = ZELVANE_ACCOUNT_ID;
inline constexpr const char* identity_pool_id = ZELVANE_IDENTITY_POOL_ID;
inline constexpr const char* head_probe_domain = ZELVANE_HEAD_PROBE_DOMAIN;

}  // namespace zelvane::cloud::build_settings

#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace zelvane::cloud {

// The logger of the cloud layer ("AnonAwsAuth" once the registry has made it), or a silent one.
// Lines of this layer never carry credentials, bodies or signed headers.
std::shared_ptr<spdlog::logger> cloud_logger();

}  // namespace zelvane::cloud

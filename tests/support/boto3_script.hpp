#pragma once

#include <string>

namespace zelvane::test {

// Runs a short boto3 script against the local cloud (set-up only: identity pools, tables) and
// gives its output without the trailing line end. In the script, c('service') is a client of it.
std::string boto3(const std::string& endpoint, const std::string& code);

// A new identity pool that admits unauthenticated identities; its id.
std::string make_identity_pool(const std::string& endpoint);

}  // namespace zelvane::test

#pragma once

#include <memory>
#include <string>

#include "cloud/client_configuration.hpp"
#include "cloud/credentials.hpp"
#include "cloud/outcome.hpp"

namespace zelvane::cloud {

struct InvokeResult {
    long status = 0;
    std::string payload;
    std::string function_error;  // "Handled", "Unhandled" or empty
    std::string log_result;      // the decoded log tail (log type Tail), empty otherwise
};

// The function service (Lambda): a synchronous Invoke with a JSON body. Safe to share.
class FunctionClient {
public:
    FunctionClient(ClientConfiguration config, std::shared_ptr<CredentialsProvider> credentials);

    // function_name: a plain name (letters, digits, '-' and '_'), never an ARN. deadline_ms bounds
    // the whole call (0: the configuration's call deadline).
    Outcome<InvokeResult> invoke(const std::string& function_name, const std::string& json_payload,
                                 bool log_tail = true, long deadline_ms = 0) const;

private:
    ClientConfiguration config_;
    std::shared_ptr<CredentialsProvider> credentials_;
    std::string endpoint_;
};

}  // namespace zelvane::cloud

#pragma once

#include <string>
#include <sys/types.h>

namespace zelvane::test {

// The Python interpreter of the cloud tests (moto and botocore): the virtual environment that
// scripts/setup.sh makes in the cache directory when Debian's python3 has no moto, else python3.
std::string cloud_python();

// The local cloud: the project's moto wrapper on 127.0.0.1 with a port of its own choosing,
// started by the constructor and waited for until it answers, killed by its PID at the end.
class MotoServer {
public:
    MotoServer();
    ~MotoServer();
    MotoServer(const MotoServer&) = delete;
    MotoServer& operator=(const MotoServer&) = delete;

    bool running() const { return port_ != 0; }
    const std::string& endpoint() const { return endpoint_; }  // http://127.0.0.1:PORT
    // A POST to one of moto's control paths; the HTTP status (0 when unreachable).
    long post(const std::string& path, const std::string& body, const std::string& content_type = "application/json");
    const std::string& why_not_running() const { return why_; }

private:
    pid_t pid_ = 0;
    int port_ = 0;
    std::string endpoint_;
    std::string why_;
};

}  // namespace zelvane::test

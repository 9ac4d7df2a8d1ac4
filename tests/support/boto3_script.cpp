/*
 * Writes a Python snippet to a temporary script, runs it through the shell and returns what it
 * printed; the pool helper is one such snippet, whose printed id is its result.
 */
#include "support/boto3_script.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "support/moto_server.hpp"

namespace zelvane::test {

std::string boto3(const std::string& endpoint, const std::string& code) {
    static std::atomic<int> counter{0};
    // The snippet is an argument, not part of the format string, so braces in it stay as they are.
    const std::string script = fmt::format(
        "import boto3\n"
        "def c(name): return boto3.client(name, endpoint_url='{}', region_name='us-east-1', "
        "aws_access_key_id='testing', aws_secret_access_key='testing')\n{}\n",
        endpoint, code);
    // Process id and counter keep names apart: process 41 uses 41_0, then 41_1.
    const std::string path = fmt::format("/tmp/zelvane_boto3_{}_{}.py", ::getpid(), counter++);
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    // With stderr merged in, a Python traceback comes back as the returned text.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen((cloud_python() + " " + path + " 2>&1").c_str(), "r"), pclose);
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p.get()) != nullptr) out += buf;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    std::remove(path.c_str());
    return out;
}

std::string make_identity_pool(const std::string& endpoint) {
    return boto3(endpoint,
                 "print(c('cognito-identity').create_identity_pool(IdentityPoolName='zel', "
                 "AllowUnauthenticatedIdentities=True)['IdentityPoolId'])");
}

}  // namespace zelvane::test

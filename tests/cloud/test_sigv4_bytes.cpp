/*
 * Checks request signing byte for byte by sending six requests through the real clients to a local
 * Python server and handing its records to a second script. The capture script is started with its
 * standard output on a pipe and reports its port there, so the clients can only be configured once
 * that line has been read. It is stopped before the check script reads the records file.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "cloud/function_client.hpp"
#include "cloud/storage_client.hpp"
#include "cloud/table_client.hpp"
#include "support/moto_server.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program; it passes the parent's environment to the child.
extern char** environ;

namespace zelvane::cloud {
namespace {

// The raw requests this layer sends, captured by a tiny local server, signed again by botocore:
// the Authorization headers must be the same bytes.
TEST(SigV4, AuthorizationHeadersEqualBotocores) {
    test::TempDir dir;
    const std::string records = (dir / "requests.jsonl").string();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string python = test::cloud_python();
    std::string script = std::string(ZEL_TEST_SOURCE_DIR) + "/cloud/sigv4_capture.py";
    std::string out = records;
    // The spawn call wants writable char pointers, so these point into the three strings above,
    // which must outlive it.
    char* argv[] = {python.data(), script.data(), out.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, python.c_str(), &actions, nullptr, argv, environ), 0) << python;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a child that dies early gives end of file; otherwise the
    // read below would wait forever.
    close(fds[1]);
    std::FILE* portLine = fdopen(fds[0], "r");
    char buf[64] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, portLine), nullptr);
    const int port = std::atoi(buf);
    ASSERT_GT(port, 0);

    ClientConfiguration config;
    config.endpoint_override = fmt::format("http://127.0.0.1:{}", port);
    // A retry would record a request twice and upset the count of six.
    config.max_attempts = 1;
    const Credentials c{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "token/with+chars=", false, {}};
    auto creds = std::make_shared<StaticCredentialsProvider>(c);
    StorageClient s(config, creds);
    EXPECT_TRUE(s.get_object("zel-bucket", "plain/key.raw"));
    // The key, the log name with its colons and the token all hold characters whose escaping
    // affects the signature.
    EXPECT_TRUE(s.head_object("zel-bucket", "with space/é+*=~.raw"));
    PutObjectRequest put{"zel-bucket",
                         "logs/2026-12-21 20:00:00.log",
                         std::string(3000, 'z'),
                         "text/plain",
                         {{"md5", "0123456789abcdef0123456789abcdef"}}};
    EXPECT_TRUE(s.put_object(put));
    TableClient t(config, creds);
    PutItemRequest item;
    item.table = "zel-table";
    item.item = {{"id", AttributeValue::s("grüße  spaced")}};
    item.condition_expression = "attribute_not_exists(id)";
    EXPECT_TRUE(t.put_item(item));
    EXPECT_TRUE(t.get_item("zel-table", item.item));
    FunctionClient f(config, creds);
    EXPECT_TRUE(f.invoke("zelvane-heartbeat", R"({"a": 1})"));
    // The server does not end by itself here; waitpid then collects it so that no zombie remains.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::fclose(portLine);

    const std::string cmd = fmt::format("{} {}/cloud/sigv4_check.py {} '{}' '{}' '{}' 2>&1", test::cloud_python(),
                                        ZEL_TEST_SOURCE_DIR, records, c.access_key_id, c.secret_access_key,
                                        c.session_token);
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::string result;
    while (p && std::fgets(buf, sizeof buf, p.get()) != nullptr) result += buf;
    // Three storage, two table and one function request make six.
    EXPECT_EQ(result, "OK 6\n");
}

}  // namespace
}  // namespace zelvane::cloud

/*
 * Runs the storage, table, function and identity clients against a local AWS emulator and checks
 * both the values they return and the kind of error they report. The fixture points a shared
 * configuration at the emulator, and each test builds its clients from it; what the clients cannot
 * set up themselves, such as pools, users and roles, is made by a boto3 script. Calls return
 * outcomes that convert to true on success, so a test checks the outcome before it reads the
 * value. The last test uses no emulator and shows that an unreachable endpoint gives errors within
 * a time limit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "cloud/function_client.hpp"
#include "cloud/identity_client.hpp"
#include "cloud/storage_client.hpp"
#include "cloud/table_client.hpp"
#include "support/moto_server.hpp"

namespace zelvane::cloud {
namespace {

// Output of a short boto3 script run against the emulator (set-up only: pools, users, roles).
std::string boto3(const std::string& endpoint, const std::string& code) {
    // The code is passed as an argument and not as part of the format string, so braces in it,
    // such as those of a JSON policy, arrive unchanged. The helper c() signs with 'testing' keys
    // unless ak, sk or tok is given.
    const std::string script = fmt::format(
        "import boto3\n"
        "def c(name, **kw): return boto3.client(name, endpoint_url='{}', region_name='us-east-1', "
        "aws_access_key_id=kw.get('ak', 'testing'), aws_secret_access_key=kw.get('sk', 'testing'), "
        "aws_session_token=kw.get('tok'))\n{}\n",
        endpoint, code);
    // The process id keeps test programs that run side by side from overwriting each other's
    // script.
    const std::string path = fmt::format("/tmp/zelvane_boto3_{}.py", ::getpid());
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    // Standard error is merged into the output, so a Python traceback ends up in the returned text
    // and from there in the failure message of the test that uses it.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen((test::cloud_python() + " " + path + " 2>&1").c_str(), "r"), pclose);
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p.get()) != nullptr) out += buf;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // Comes after the output was read to its end, so Python has had the chance to open the script.
    std::remove(path.c_str());
    return out;
}

// GoogleTest builds a new fixture object for each test, so every test has its own MotoServer
// member and sets up the buckets and tables it needs.
class Cloud : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests need not check
        // for the server again.
        if (!moto.running()) GTEST_FAIL() << moto.why_not_running();
        config.endpoint_override = moto.endpoint();
        config.request_timeout_ms = 20000;
        // Permanent credentials: the session token is empty and the expiry flag is false.
        creds = std::make_shared<StaticCredentialsProvider>(Credentials{"testing", "testing", "", false, {}});
    }
    test::MotoServer moto;
    ClientConfiguration config;
    std::shared_ptr<CredentialsProvider> creds;
};

TEST_F(Cloud, StorageObjectsWithMetadata) {
    StorageClient s(config, creds);
    ASSERT_TRUE(s.create_bucket("zel-bucket")) << "create";
    // The keys cover a path separator, characters that need escaping in a URL (a space, a
    // non-ASCII letter, + * =), and the shortest key.
    for (const std::string key : {"plain/key.bin", "with space/é+*=.raw", "a"}) {
        SCOPED_TRACE(key);
        PutObjectRequest put;
        put.bucket = "zel-bucket";
        put.key = key;
        // The key is part of the body, so a reply that belongs to another key cannot pass the
        // comparison.
        put.body = std::string(3000, 'x') + key;
        put.metadata = {{"md5", "0123456789abcdef0123456789abcdef"}};
        const auto p = s.put_object(put);
        ASSERT_TRUE(p) << p.message();
        const auto h = s.head_object("zel-bucket", key);
        // A HEAD reply carries no body, so the length and the metadata have to come from its
        // headers.
        ASSERT_TRUE(h) << h.message();
        EXPECT_EQ(h.value().metadata.at("md5"), "0123456789abcdef0123456789abcdef");
        EXPECT_EQ(h.value().content_length, put.body.size());
        const auto g = s.get_object("zel-bucket", key);
        ASSERT_TRUE(g) << g.message();
        EXPECT_EQ(g.value().body, put.body);
        EXPECT_EQ(g.value().info.etag, p.value().etag);
    }
    // A large object.
    PutObjectRequest big;
    big.bucket = "zel-bucket";
    big.key = "big";
    big.body.resize(6 << 20);
    // The low byte of i * 31 runs 0, 31, 62 and so on, and repeats only after 256 bytes. Lost or
    // shifted pieces therefore show up unless the shift is a multiple of 256.
    for (std::size_t i = 0; i < big.body.size(); ++i) big.body[i] = static_cast<char>(i * 31);
    ASSERT_TRUE(s.put_object(big));
    const auto g = s.get_object("zel-bucket", "big");
    ASSERT_TRUE(g);
    EXPECT_EQ(g.value().body, big.body);

    const auto missing = s.get_object("zel-bucket", "nope");
    EXPECT_EQ(missing.kind(), ErrorKind::NOT_FOUND);
    // Without a body to parse, the kind must be found from the HTTP status alone.
    EXPECT_EQ(s.head_object("zel-bucket", "nope").kind(), ErrorKind::NOT_FOUND);
}

// A key must not name another bucket's object: dot and empty segments are refused before anything
// is sent; the same characters written percent-encoded are a key of their own in this bucket.
TEST_F(Cloud, KeysStayInTheirBucket) {
    StorageClient s(config, creds);
    ASSERT_TRUE(s.create_bucket("zel-keys"));
    ASSERT_TRUE(s.create_bucket("other-bucket"));
    // The object the refused keys try to reach; its body is compared again after each group of
    // keys.
    PutObjectRequest secret{"other-bucket", "secret.txt", "the other bucket's", "text/plain", {}};
    ASSERT_TRUE(s.put_object(secret));
    // Dot segments occur at the start, in the middle, at the end and alone; empty segments come
    // from a doubled, a leading and a trailing slash.
    for (const std::string key : {"../other-bucket/secret.txt", "a/../../other-bucket/secret.txt", "./x", "a/.", "a//b",
                                  "/a", "a/", "..", "."}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(s.get_object("zel-keys", key).kind(), ErrorKind::INVALID_ARGUMENT);
        EXPECT_EQ(s.head_object("zel-keys", key).kind(), ErrorKind::INVALID_ARGUMENT);
        // The put is tried too, since it could replace the other bucket's object and not just read
        // it.
        EXPECT_EQ(s.put_object({"zel-keys", key, "overwrite", "text/plain", {}}).kind(), ErrorKind::INVALID_ARGUMENT);
    }
    EXPECT_EQ(s.get_object("other-bucket", "secret.txt").value().body, "the other bucket's") << "untouched";
    // The percent sign has to be escaped itself, or the server would decode the first key to "..".
    // In the others the dots are only part of a segment, or are three, so they are ordinary names.
    for (const std::string key : {"%2E%2E/other-bucket/secret.txt", "..a/b..", "a/.../b"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(s.put_object({"zel-keys", key, "mine: " + key, "text/plain", {}}));
        const auto g = s.get_object("zel-keys", key);
        ASSERT_TRUE(g) << g.message();
        EXPECT_EQ(g.value().body, "mine: " + key);
    }
    EXPECT_EQ(s.get_object("other-bucket", "secret.txt").value().body, "the other bucket's");
}

// Each reply is held only up to what its call can need.
TEST_F(Cloud, RepliesAreCappedByTheirCall) {
    StorageClient s(config, creds);
    ASSERT_TRUE(s.create_bucket("zel-caps"));
    ASSERT_TRUE(s.put_object({"zel-caps", "k", std::string(100000, 'q'), "text/plain", {}}));
    // The limit is inclusive: a body of 100000 bytes is refused at 99999 and accepted at 100000.
    EXPECT_EQ(s.get_object("zel-caps", "k", 99999).kind(), ErrorKind::TOO_LARGE);
    EXPECT_EQ(s.get_object("zel-caps", "k", 10).kind(), ErrorKind::TOO_LARGE);
    EXPECT_TRUE(s.get_object("zel-caps", "k", 100000));
    // The small limit must not hide why the call failed: the result is NOT_FOUND and not
    // TOO_LARGE.
    EXPECT_EQ(s.get_object("zel-caps", "missing", 10).kind(), ErrorKind::NOT_FOUND) << "an error reply still reads";
}

TEST_F(Cloud, TableItemsAndTheConditionalPut) {
    TableClient t(config, creds);
    ASSERT_TRUE(t.create_table("zel-table", "id"));
    PutItemRequest put;
    put.table = "zel-table";
    // One attribute of each kind, with nesting and non-ASCII text. The binary value starts with a
    // zero byte, so its length of 3 is given explicitly; without it the string would end up empty.
    put.item = {{"id", AttributeValue::s("c1")},
                {"n", AttributeValue::n("42.5")},
                {"b", AttributeValue::b(std::string("\x00\x01\xff", 3))},
                {"ok", AttributeValue::boolean(true)},
                {"none", AttributeValue::null()},
                {"l", AttributeValue::l({AttributeValue::s("x"), AttributeValue::n("1")})},
                {"m", AttributeValue::m({{"k", AttributeValue::s("v")}})},
                {"text", AttributeValue::s("grüße")}};
    // Lets the put through only while no item with this id exists. The name #i is resolved to id
    // through the map on the next line.
    put.condition_expression = "attribute_not_exists(#i)";
    put.expression_attribute_names = {{"#i", "id"}};
    ASSERT_TRUE(t.put_item(put));
    // The same request again: the first put created c1, so the condition now fails and gets an
    // error kind of its own.
    const auto second = t.put_item(put);
    EXPECT_EQ(second.kind(), ErrorKind::CONDITIONAL_CHECK_FAILED) << second.message();
    const auto got = t.get_item("zel-table", {{"id", AttributeValue::s("c1")}});
    ASSERT_TRUE(got) << got.message();
    ASSERT_TRUE(got.value().found);
    // Compares the whole item, so each attribute has to come back with its type as well as its
    // value.
    EXPECT_EQ(got.value().item, put.item);
    const auto none = t.get_item("zel-table", {{"id", AttributeValue::s("c2")}});
    // An absent item is a successful outcome with found set to false; an absent table is an error.
    // Callers must check both.
    ASSERT_TRUE(none);
    EXPECT_FALSE(none.value().found);
    EXPECT_EQ(t.get_item("no-such-table", {{"id", AttributeValue::s("c1")}}).kind(), ErrorKind::NOT_FOUND);
}

TEST_F(Cloud, AnonymousIdentityAndItsRefresh) {
    const std::string pool = boto3(moto.endpoint(),
                                   "print(c('cognito-identity').create_identity_pool(IdentityPoolName='zel', "
                                   "AllowUnauthenticatedIdentities=True)['IdentityPoolId'])");
    ASSERT_NE(pool.find(':'), std::string::npos) << pool;
    // Takes no credentials provider, since this client is what obtains the first credentials.
    auto identity = std::make_shared<IdentityClient>(config);
    AnonymousCredentialsProvider provider(identity, "123456789012", pool);
    const auto c = provider.get_credentials();
    ASSERT_TRUE(c) << c.message();
    EXPECT_FALSE(c.value().access_key_id.empty());
    EXPECT_FALSE(c.value().session_token.empty());
    EXPECT_TRUE(c.value().expires);
    EXPECT_GT(c.value().expiration, std::chrono::system_clock::now());
    EXPECT_FALSE(provider.identity_id().empty());
    // The credentials are still valid, so the second call must not fetch again.
    ASSERT_TRUE(provider.get_credentials());
    EXPECT_EQ(provider.fetches(), 1) << "cached";
    // Forces the refresh without waiting for the real expiry.
    provider.expire_now();
    ASSERT_TRUE(provider.get_credentials());
    EXPECT_EQ(provider.fetches(), 2) << "an expired credential is fetched again";
    EXPECT_EQ(identity->get_id("", "").kind(), ErrorKind::INVALID_ARGUMENT);
}

TEST_F(Cloud, FunctionInvokeWithQueuedReplies) {
    FunctionClient f(config, creds);
    ASSERT_LT(
        moto.post(
            "/moto-api/static/lambda-simple/response",
            R"({"results": ["{\"payload\": {\"allowed\": true}, \"log\": \"started\\nok\", \"function_error\": \"Unhandled\"}"], "region": "us-east-1"})"),
        300);
    const auto r = f.invoke("zelvane-heartbeat", R"({"job": 1})");
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r.value().payload, R"({"allowed": true})");
    EXPECT_EQ(r.value().log_result, "started\nok");
    // A function that failed still counts as a successful invocation, so r is true and the failure
    // shows only in this field.
    EXPECT_EQ(r.value().function_error, "Unhandled");
    // With the queue empty the service echoes the body.
    const auto echo = f.invoke("zelvane-heartbeat", R"({"job": 2})", false);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo.value().payload, R"({"job": 2})");
    EXPECT_EQ(echo.value().log_result, "");
    // A function is named by its plain name; an ARN is turned down as an argument error.
    EXPECT_EQ(f.invoke("arn:aws:lambda:x", "{}").kind(), ErrorKind::INVALID_ARGUMENT);
}

TEST_F(Cloud, SignaturesAreAcceptedWhenCheckingIsOn) {
    // The user's own keys sign the assume_role call, and the role's temporary keys are what the
    // clients use later. Everything is printed as five words on one line for the scan below.
    const std::string keys = boto3(
        moto.endpoint(),
        "iam = c('iam')\n"
        "iam.create_user(UserName='u')\n"
        "k = iam.create_access_key(UserName='u')['AccessKey']\n"
        "iam.put_user_policy(UserName='u', PolicyName='all', "
        "PolicyDocument='{\"Version\":\"2012-10-17\",\"Statement\":[{\"Effect\":\"Allow\",\"Action\":\"*\","
        "\"Resource\":\"*\"}]}')\n"
        "r = iam.create_role(RoleName='r', AssumeRolePolicyDocument='{}')['Role']['Arn']\n"
        "iam.put_role_policy(RoleName='r', PolicyName='all', "
        "PolicyDocument='{\"Version\":\"2012-10-17\",\"Statement\":[{\"Effect\":\"Allow\",\"Action\":\"*\","
        "\"Resource\":\"*\"}]}')\n"
        "s = c('sts', ak=k['AccessKeyId'], sk=k['SecretAccessKey']).assume_role(RoleArn=r, "
        "RoleSessionName='zelvane')['Credentials']\n"
        "print(s['AccessKeyId'], s['SecretAccessKey'], s['SessionToken'], k['AccessKeyId'], k['SecretAccessKey'])");
    char ak[256] = {}, sk[256] = {}, tok[2048] = {}, uak[256] = {}, usk[256] = {};
    // Each width is one less than its buffer, leaving room for the closing zero. If the script
    // failed, the count is normally not 5 and its output is shown.
    ASSERT_EQ(std::sscanf(keys.c_str(), "%255s %255s %2047s %255s %255s", ak, sk, tok, uak, usk), 5) << keys;
    // Turns signature checking on, so it has to follow the set-up, which signs with the 'testing'
    // keys that belong to no IAM user.
    ASSERT_EQ(moto.post("/moto-api/reset-auth", "0", "text/plain"), 200);
    auto sts = std::make_shared<StaticCredentialsProvider>(Credentials{ak, sk, tok, false, {}});
    StorageClient s(config, sts);
    const auto made = s.create_bucket("signed");
    ASSERT_TRUE(made) << made.message() << " " << made.error().http_status << " " << made.error().code;
    PutObjectRequest put{"signed", "dir/object.bin", std::string(5000, 'q'), "binary/octet-stream", {{"md5", "x"}}};
    const auto p = s.put_object(put);
    ASSERT_TRUE(p) << p.message();
    ASSERT_TRUE(s.get_object("signed", "dir/object.bin"));
    ASSERT_TRUE(s.head_object("signed", "dir/object.bin"));
    // The signature covers the service name too, so storage passing says nothing yet about the
    // table and function clients.
    TableClient t(config, sts);
    ASSERT_TRUE(t.create_table("signed-table", "id"));
    PutItemRequest item;
    item.table = "signed-table";
    item.item = {{"id", AttributeValue::s("1")}};
    ASSERT_TRUE(t.put_item(item));
    // The item consists of its id alone, so it can serve as the key as well.
    ASSERT_TRUE(t.get_item("signed-table", item.item));
    FunctionClient f(config, sts);
    ASSERT_TRUE(f.invoke("fn", "{}"));
    // A wrong secret is refused, as an error outcome.
    auto wrong = std::make_shared<StaticCredentialsProvider>(Credentials{ak, std::string(sk) + "x", tok, false, {}});
    // The same object was readable with the right secret just before, so the refusal can only come
    // from the signature.
    EXPECT_EQ(StorageClient(config, wrong).get_object("signed", "dir/object.bin").kind(), ErrorKind::ACCESS_DENIED);
}

TEST(CloudUnreachable, AnErrorOutcomeInBoundedTime) {
    ClientConfiguration config;
    // Nothing is expected to listen on port 1 of the local machine, so connecting fails without
    // any outside network.
    config.endpoint_override = "http://127.0.0.1:1";
    config.connect_timeout_ms = 500;
    // A second attempt, so that retrying is part of the measured time.
    config.max_attempts = 2;
    auto creds = std::make_shared<StaticCredentialsProvider>(Credentials{"a", "b", "", false, {}});
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = StorageClient(config, creds).get_object("bucket", "k");
    EXPECT_FALSE(r);
    EXPECT_EQ(r.kind(), ErrorKind::NETWORK) << r.message();
    EXPECT_FALSE(TableClient(config, creds).get_item("t", {{"id", AttributeValue::s("1")}}));
    EXPECT_FALSE(FunctionClient(config, creds).invoke("f", "{}"));
    EXPECT_FALSE(IdentityClient(config).get_id("1", "p"));
    // Four calls of two attempts at up to 500 ms each make at most 4 s of connecting; the rest is
    // room for pauses between attempts and slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

}  // namespace
}  // namespace zelvane::cloud

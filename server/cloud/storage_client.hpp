#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "cloud/client_configuration.hpp"
#include "cloud/credentials.hpp"
#include "cloud/http_transport.hpp"
#include "cloud/outcome.hpp"

namespace zelvane::cloud {

// User metadata of an object: the names without the "x-amz-meta-" prefix, in lower case.
using ObjectMetadata = std::map<std::string, std::string>;

struct ObjectInfo {
    std::string etag;  // as sent by the service, quotes included
    std::string content_type;
    std::uint64_t content_length = 0;
    ObjectMetadata metadata;
};

struct GetObjectResult {
    ObjectInfo info;
    std::string body;
};

struct PutObjectRequest {
    std::string bucket;
    std::string key;
    std::string body;
    std::string content_type = "binary/octet-stream";
    ObjectMetadata metadata;
};

struct PutObjectResult {
    std::string etag;
};

// The storage service (S3), path-style addressing, every request signed with the payload hash
// in x-amz-content-sha256. Keys with an empty, "." or ".." segment are refused: the program never
// uses them, and a server that resolves them would read or write outside the bucket named.
// Safe to share between threads.
class StorageClient {
public:
    static constexpr std::uint64_t default_max_object_bytes = 64ull << 20;

    StorageClient(ClientConfiguration config, std::shared_ptr<CredentialsProvider> credentials);

    // The object's body, refused with TooLarge when longer than max_bytes (what the caller can
    // need); deadline_ms bounds the whole read (0: the configuration's call deadline).
    Outcome<GetObjectResult> get_object(const std::string& bucket, const std::string& key,
                                        std::uint64_t max_bytes = default_max_object_bytes, long deadline_ms = 0) const;
    Outcome<ObjectInfo> head_object(const std::string& bucket, const std::string& key) const;
    Outcome<PutObjectResult> put_object(const PutObjectRequest& request) const;
    // Creates a bucket (used by set-up tools and tests).
    Outcome<Empty> create_bucket(const std::string& bucket) const;

    const ClientConfiguration& config() const { return config_; }

private:
    Outcome<HttpResponse> send(const char* operation, const char* method, const std::string& bucket,
                               const std::string* key, std::vector<std::pair<std::string, std::string>> headers,
                               std::string_view body, std::uint64_t max_reply_bytes = 64 * 1024,
                               long deadline_ms = 0) const;

    ClientConfiguration config_;
    std::shared_ptr<CredentialsProvider> credentials_;
    std::string endpoint_;
};

}  // namespace zelvane::cloud

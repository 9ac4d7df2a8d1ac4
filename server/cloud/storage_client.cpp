/*
 * Performs object storage calls as signed HTTP requests. The public operations go through send,
 * which checks the names, obtains credentials, builds and signs the request and turns a non-2xx
 * reply into an error. What remains for each operation is to prepare its headers or limits and to
 * pick its result out of the reply. Failures come back as an Outcome with the error passed up from
 * the step that met it.
 */
#include "cloud/storage_client.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

namespace zelvane::cloud {

namespace {

const char* const empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Bucket names: 3..63 of lower-case letters, digits, '.', '-'. Keys: 1..1024 bytes.
bool valid_bucket(const std::string& b) {
    if (b.size() < 3 || b.size() > 63) return false;
    for (char c : b) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    }
    return true;
}

// The name becomes part of a header name, hence the narrow alphabet. Capitals are accepted because
// put_object lowers them.
bool valid_metadata_name(const std::string& n) {
    if (n.empty()) return false;
    for (char c : n) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    }
    return true;
}

// Refuses control characters, above all CR and LF, which would end the header line and start
// another. The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be
// negative and fail the < 0x20 test.
bool valid_header_value(const std::string& v) {
    for (unsigned char c : v) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

ObjectInfo info_from(const HttpResponse& r) {
    ObjectInfo info;
    info.etag = r.header("etag");
    info.content_type = r.header("content-type");
    const auto& len = r.header("content-length");
    std::uint64_t n = 0;
    // A missing length, or one that is not a number or overflows 64 bits, leaves content_length at
    // its default.
    if (!len.empty() && std::from_chars(len.data(), len.data() + len.size(), n).ec == std::errc()) {
        info.content_length = n;
    }
    static const std::string prefix = "x-amz-meta-";
    // The map is sorted, so names with the prefix lie side by side and the loop can stop at the
    // first one without it. "x-amz-meta-owner" is stored as "owner".
    for (auto it = r.headers.lower_bound(prefix); it != r.headers.end() && it->first.starts_with(prefix); ++it) {
        info.metadata[it->first.substr(prefix.size())] = it->second;
    }
    return info;
}

}  // namespace

StorageClient::StorageClient(ClientConfiguration config, std::shared_ptr<CredentialsProvider> credentials)
    : config_(std::move(config)),
      credentials_(std::move(credentials)),
      endpoint_(resolve_endpoint(config_, "S3", "s3")) {}

namespace {

// Every "/"-separated segment of the key holds something other than "." and "..".
bool plain_segments(const std::string& key) {
    // "a/b" passes, while "/a", "a/" and "a//b" fail on an empty segment. Dot segments are refused
    // because URL normalisation folds them: "a/../b" would become "b", another object.
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = key.find('/', start);
        const std::string_view segment(key.data() + start, (slash == std::string::npos ? key.size() : slash) - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

std::optional<CloudError> check_names(const std::string& bucket, const std::string* key) {
    if (!valid_bucket(bucket)) return CloudError{ErrorKind::INVALID_ARGUMENT, 0, "", "invalid bucket name"};
    // A null key means a call on the bucket itself and is valid; an empty key is not. The 1024
    // limit counts bytes, not characters.
    if (key != nullptr && (key->empty() || key->size() > 1024 || !plain_segments(*key))) {
        return CloudError{ErrorKind::INVALID_ARGUMENT, 0, "", "invalid object key"};
    }
    return std::nullopt;
}

}  // namespace

Outcome<HttpResponse> StorageClient::send(const char* operation, const char* method, const std::string& bucket,
                                          const std::string* key,
                                          std::vector<std::pair<std::string, std::string>> headers,
                                          std::string_view body, std::uint64_t max_reply_bytes,
                                          long deadline_ms) const {
    // Names are checked first, so a bad one costs neither a credentials fetch nor a request.
    if (auto bad = check_names(bucket, key)) return *bad;
    auto creds = credentials_->get_credentials();
    if (!creds) return CloudError{ErrorKind::CREDENTIALS, 0, creds.error().code, creds.message()};
    HttpRequest req;
    req.operation = operation;
    req.method = method;
    req.url = endpoint_ + "/" + bucket;
    // Slashes stay as path separators. The bucket needs no encoding, since valid_bucket admits
    // only characters that are unreserved in a URL.
    if (key != nullptr) req.url += "/" + uri_encode(*key, true);
    req.headers = std::move(headers);
    req.headers.emplace_back("x-amz-content-sha256", body.empty() ? std::string(empty_sha256) : sha256_hex(body));
    req.body = body;
    req.sign_service = "s3";
    // The request holds a pointer to creds and a view of body; both outlive perform_request, which
    // runs within this function.
    req.credentials = &creds.value();
    req.max_response_bytes = max_reply_bytes;
    req.deadline_ms = deadline_ms;
    auto r = perform_request(config_, req);
    if (!r) return r.error();
    // perform_request reports any received reply as a success, so the HTTP status has to be judged
    // here.
    if (r.value().status < 200 || r.value().status > 299) return error_from_response(r.value());
    return r;
}

Outcome<GetObjectResult> StorageClient::get_object(const std::string& bucket, const std::string& key,
                                                   std::uint64_t max_bytes, long deadline_ms) const {
    // Room for an error reply's XML even when the caller expects a tiny object.
    auto r = send("GetObject", "GET", bucket, &key, {}, {}, std::max<std::uint64_t>(max_bytes, 64 * 1024), deadline_ms);
    // With max_bytes 100 the transport accepts up to 65536 bytes, so an object of 5000 arrives
    // whole and is refused here. From 65536 up both limits are equal and the transport refuses
    // first.
    if (r && r.value().body.size() > max_bytes) {
        return CloudError{ErrorKind::TOO_LARGE, r.value().status, "",
                          "object larger than " + std::to_string(max_bytes) + " bytes"};
    }
    if (!r) return r.error();
    GetObjectResult out;
    out.info = info_from(r.value());
    out.body = std::move(r.value().body);
    return out;
}

Outcome<ObjectInfo> StorageClient::head_object(const std::string& bucket, const std::string& key) const {
    auto r = send("HeadObject", "HEAD", bucket, &key, {}, {});
    if (!r) return r.error();
    // A HEAD reply carries no body, so the object's size comes from the content-length header.
    return info_from(r.value());
}

Outcome<PutObjectResult> StorageClient::put_object(const PutObjectRequest& request) const {
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("content-type", request.content_type.empty() ? "binary/octet-stream" : request.content_type);
    for (const auto& [name, value] : request.metadata) {
        // One bad entry fails the whole upload before anything is sent.
        if (!valid_metadata_name(name) || !valid_header_value(value)) {
            return CloudError{ErrorKind::INVALID_ARGUMENT, 0, "", "invalid metadata entry"};
        }
        // Names are lowered, so metadata stored as "Owner" is read back as "owner".
        headers.emplace_back("x-amz-meta-" + to_lower(name), value);
    }
    auto r = send("PutObject", "PUT", request.bucket, &request.key, std::move(headers), request.body);
    if (!r) return r.error();
    return PutObjectResult{r.value().header("etag")};
}

Outcome<Empty> StorageClient::create_bucket(const std::string& bucket) const {
    // With a null key the URL ends at the bucket name, which makes the PUT create the bucket.
    auto r = send("CreateBucket", "PUT", bucket, nullptr, {}, {});
    if (!r) return r.error();
    return Empty{};
}

}  // namespace zelvane::cloud

/*
 * Computes BLAKE3 and MD5 digests of memory, files and growing streams, and converts digests to
 * and from hex. Files go through one chunked reader, hash_file(), which passes each chunk to the
 * chosen hash and reports progress. The memory functions hash in one call, while the two stream
 * classes keep their state so that a digest can be taken midway and more data added afterwards. An
 * Md5Stream must be opened before its updates count; a Blake3Stream is ready once constructed.
 */
#include "data/hashing.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "blake3.h"
#include "data/file_handle.hpp"

namespace zelvane {

namespace {

constexpr std::size_t read_chunk = 1048576;  // 1 MiB per read
constexpr char hex_digits[] = "0123456789abcdef";

std::string to_hex(const std::uint8_t* bytes, std::size_t n) {
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = hex_digits[bytes[i] >> 4];
        out[2 * i + 1] = hex_digits[bytes[i] & 0x0f];
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the byte at hex[2i], hex[2i+1] the way "%2hhx" does: up to two hex digits, at least one.
// Returns false (byte untouched) when the first character is not a hex digit.
bool read_hex_byte(const std::string& hex, std::size_t i, std::uint8_t& out) {
    // Indexing is in range only because the callers check the length of hex first. "4g" gives 4,
    // "3c" gives 60, and "g4" returns false.
    const int hi = hex_value(hex[2 * i]);
    if (hi < 0) return false;
    const int lo = hex_value(hex[2 * i + 1]);
    out = lo < 0 ? static_cast<std::uint8_t>(hi) : static_cast<std::uint8_t>(hi * 16 + lo);
    return true;
}

// Lets unique_ptr free the context, so the early returns in the MD5 functions need no cleanup of
// their own.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Feeds the file (or its first `limit` bytes) to update in 1 MiB chunks. False when the file
// cannot be opened or a read fails before the end of the file.
template <typename Update>
bool hash_file(const std::string& path, double* progress, std::uint64_t limit, Update&& update) {
    FileHandle file = FileHandle::open(path, "rb");
    if (!file) return false;
    // Needed for the progress figure only. This overload throws when the size cannot be read, so
    // that failure reaches the caller as an exception and not as false.
    const std::uint64_t size = std::filesystem::file_size(path);
    std::vector<std::uint8_t> buffer(read_chunk, 0);
    std::uint64_t total = 0;
    do {
        std::size_t want = read_chunk;
        // A limit of 0 means the whole file. With a limit of 1500000 the first read takes 1048576
        // bytes and the second 451424. The subtraction cannot wrap, since the loop ends once total
        // reaches limit.
        if (limit != 0 && limit - total <= read_chunk) want = static_cast<std::size_t>(limit - total);
        const std::size_t got = std::fread(buffer.data(), 1, want, file.get());
        // A short read means either the end of the file or an error, and only ferror() tells them
        // apart.
        if (got < want && std::ferror(file.get())) return false;
        // Reached at once for an empty file, which then counts as success with no data fed.
        if (got == 0) break;
        // Percent of the whole file, not of limit: hashing the first quarter of a file ends near
        // 25. The size test avoids a division by zero.
        if (progress != nullptr && size > 0) {
            const std::int64_t pos = ftello(file.get());
            if (pos >= 0)
                *progress = static_cast<double>(static_cast<std::uint64_t>(pos) * 100) / static_cast<double>(size);
        }
        update(buffer.data(), got);
        total += got;
        if (got < want) break;  // end of file
    } while (limit == 0 || total < limit);
    return true;
}

// The BLAKE3 library finds the processor's features on its first compression and stores them in
// a plain global: threads hashing their first tiles side by side would all write it at once.
// One hash of a block before main() settles it while the process has a single thread.
[[maybe_unused]] const bool blake3_features_found = [] {
    std::uint8_t block[BLAKE3_BLOCK_LEN * 2] = {};
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, block, sizeof block);
    blake3_hasher_finalize(&hasher, out, sizeof out);
    return true;
}();

}  // namespace

// ---- Memory ----------------------------------------------------------------------------------

void blake3_hash(const void* data, const std::uint64_t& size, std::uint8_t* out) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    // With size 0 the data pointer is not used, so it may be null; the result is the digest of no
    // bytes. out must have room for 32 bytes.
    if (size > 0) blake3_hasher_update(&hasher, data, static_cast<std::size_t>(size));
    blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
}

void blake3_hash(const void* data, const std::uint64_t& size, Digest32& out) { blake3_hash(data, size, out.data()); }

std::string blake3_hex(const void* data, std::uint64_t size) {
    Digest32 d;
    blake3_hash(data, size, d.data());
    return digest32_to_hex(d);
}

std::string blake3_string_hex(const std::string& text) { return blake3_hex(text.data(), text.size()); }

void md5_digest(const void* data, std::uint64_t size, std::uint8_t* out) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // There is no error return, so a failed setup shows up as 16 zero bytes in out.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        std::memset(out, 0, 16);
        return;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint64_t left = size;
    // Feed in 1 MiB chunks; the last chunk takes up to one byte more than a chunk.
    while (left > read_chunk + 1) {
        // For 2097153 bytes the loop runs once and leaves 1048577, which the single update below
        // takes whole. The chunking does not change the digest.
        EVP_DigestUpdate(ctx.get(), p, read_chunk);
        p += read_chunk;
        left -= read_chunk;
    }
    if (left > 0) EVP_DigestUpdate(ctx.get(), p, static_cast<std::size_t>(left));
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &n);
}

void md5_digest(const void* data, std::uint64_t size, Digest16& out) { md5_digest(data, size, out.data()); }

std::string md5_hex(const void* data, std::uint64_t size) {
    Digest16 d;
    md5_digest(data, size, d.data());
    return digest16_to_hex(d);
}

std::string md5_string_hex(const std::string& text) { return md5_hex(text.data(), text.size()); }

// ---- Files -----------------------------------------------------------------------------------

std::string blake3_file_hex(const std::string& path, double* progress, const std::uint64_t& limit) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    const bool ok = hash_file(path, progress, limit,
                              [&](const std::uint8_t* p, std::size_t n) { blake3_hasher_update(&hasher, p, n); });
    // An empty string signals failure and cannot be mistaken for a digest, which has 64 digits.
    if (!ok) return {};
    Digest32 d;
    blake3_hasher_finalize(&hasher, d.data(), d.size());
    return digest32_to_hex(d);
}

std::string md5_file_hex(const std::string& path, double* progress, const std::uint64_t& limit) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return {};
    // The callback cannot stop hash_file(), so a failed update is remembered here and the rest of
    // the file is still read.
    bool fed_ok = true;
    const bool ok = hash_file(path, progress, limit, [&](const std::uint8_t* p, std::size_t n) {
        if (EVP_DigestUpdate(ctx.get(), p, n) != 1) fed_ok = false;
    });
    if (!ok || !fed_ok) return {};
    Digest16 d;
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), d.data(), &n) != 1) return {};
    // Set only on success, and it also covers an empty file or a limited read, where hash_file()
    // would leave progress short of 100.
    if (progress != nullptr) *progress = 100.0;
    return digest16_to_hex(d);
}

// ---- Digests and text ------------------------------------------------------------------------

std::string digest32_to_hex(const std::uint8_t* digest) { return to_hex(digest, 32); }
std::string digest32_to_hex(const Digest32& digest) { return to_hex(digest.data(), digest.size()); }
std::string digest16_to_hex(const std::uint8_t* digest) { return to_hex(digest, 16); }
std::string digest16_to_hex(const Digest16& digest) { return to_hex(digest.data(), digest.size()); }

// A text of the wrong length leaves out as it was. In a text of the right length, a pair that does
// not start with a hex digit leaves just its own byte unchanged, so out should hold known bytes
// beforehand.
void hex_to_digest32(const std::string& hex, std::uint8_t* out) {
    if (hex.size() != 64) return;
    for (std::size_t i = 0; i < 32; ++i) read_hex_byte(hex, i, out[i]);
}

void hex_to_digest32(const std::string& hex, Digest32& out) { hex_to_digest32(hex, out.data()); }

Digest16 hex_to_digest16(const std::string& hex) {
    // Starts from zero, so a wrong length gives 16 zero bytes and an unreadable pair gives a zero
    // byte in its place.
    Digest16 out{};
    if (hex.size() != 32) return out;
    for (std::size_t i = 0; i < 16; ++i) read_hex_byte(hex, i, out[i]);
    return out;
}

// Both pointers must have 32 readable bytes; the digest16 versions need 16.
bool hashes_differ(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, 32) != 0; }
bool hashes_differ(const Digest32& a, const Digest32& b) { return a != b; }
bool digest16_differ(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, 16) != 0; }
bool digest16_differ(const Digest16& a, const Digest16& b) { return a != b; }

// ---- Md5Stream -------------------------------------------------------------------------------

Md5Stream::~Md5Stream() { close(); }

bool Md5Stream::open() {
    // Reopening drops the data hashed so far and starts a new digest. After a failed open the
    // stream stays closed.
    close();
    EVP_MD_CTX* work = EVP_MD_CTX_new();
    EVP_MD_CTX* spare = EVP_MD_CTX_new();
    if (work == nullptr || spare == nullptr || EVP_MD_CTX_reset(work) != 1 || EVP_MD_CTX_reset(spare) != 1 ||
        EVP_DigestInit_ex(work, EVP_md5(), nullptr) != 1) {
        // Freeing a null context does nothing, so this also serves when only one of the two was
        // created.
        EVP_MD_CTX_free(work);
        EVP_MD_CTX_free(spare);
        return false;
    }
    // The members are set only after every step has worked. They are therefore both null or both
    // valid, and the other methods need to test work_ alone.
    work_ = work;
    spare_ = spare;
    return true;
}

void Md5Stream::update(const void* data, std::size_t size) {
    if (work_ == nullptr || size == 0) return;
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(work_), data, size);
}

void Md5Stream::digestSoFar(std::uint8_t* out) {
    if (work_ == nullptr) {
        std::memset(out, 0, 16);
        return;
    }
    auto* work = static_cast<EVP_MD_CTX*>(work_);
    auto* spare = static_cast<EVP_MD_CTX*>(spare_);
    // Finalizing ends a context, so the running state is saved in spare first and copied back
    // afterwards. After "ab", a call here and then "c", the next call gives the digest of "abc".
    // Without the copy back, later updates would have no valid state to continue from.
    EVP_MD_CTX_copy_ex(spare, work);
    unsigned int n = 0;
    EVP_DigestFinal_ex(work, out, &n);
    EVP_MD_CTX_copy_ex(work, spare);
}

void Md5Stream::close() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(work_));
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(spare_));
    // Cleared so that a second close, such as the destructor's after an explicit one, frees
    // nothing twice.
    work_ = nullptr;
    spare_ = nullptr;
}

// ---- Blake3Stream ----------------------------------------------------------------------------

struct Blake3Stream::State {
    // Held by value, so copying a State copies the whole progress of the hash.
    blake3_hasher hasher;
};

Blake3Stream::Blake3Stream() : state_(new State) { blake3_hasher_init(&state_->hasher); }
Blake3Stream::~Blake3Stream() { delete state_; }
// The copy gets its own State and continues independently: data added to one stream does not
// affect the other.
Blake3Stream::Blake3Stream(const Blake3Stream& other) : state_(new State(*other.state_)) {}
Blake3Stream& Blake3Stream::operator=(const Blake3Stream& other) {
    // Overwrites the State already owned instead of allocating another one.
    if (this != &other) *state_ = *other.state_;
    return *this;
}

void Blake3Stream::reset() { blake3_hasher_init(&state_->hasher); }

void Blake3Stream::update(const void* data, std::size_t size) {
    if (size > 0) blake3_hasher_update(&state_->hasher, data, size);
}

Digest32 Blake3Stream::digest() const {
    Digest32 d;
    // BLAKE3 finalizing leaves the hasher unchanged, so this can be const and updates may follow,
    // with no saved copy as in Md5Stream.
    blake3_hasher_finalize(&state_->hasher, d.data(), d.size());
    return d;
}

std::string Blake3Stream::hex() const { return digest32_to_hex(digest()); }

}  // namespace zelvane

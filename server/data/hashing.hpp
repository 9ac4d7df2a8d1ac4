#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zelvane {

// A BLAKE3 digest (unkeyed, 32 bytes) and an MD5 digest (16 bytes).
using Digest32 = std::array<std::uint8_t, 32>;
using Digest16 = std::array<std::uint8_t, 16>;

// ---- Memory ----------------------------------------------------------------------------------

// Fills out (32 bytes) with the BLAKE3 digest of size bytes at data.
void blake3_hash(const void* data, const std::uint64_t& size, std::uint8_t* out);
void blake3_hash(const void* data, const std::uint64_t& size, Digest32& out);
// 64 lower-case hex digits of the BLAKE3 digest.
std::string blake3_hex(const void* data, std::uint64_t size);
std::string blake3_string_hex(const std::string& text);

// Fills out (16 bytes) with the MD5 digest of size bytes at data.
void md5_digest(const void* data, std::uint64_t size, std::uint8_t* out);
void md5_digest(const void* data, std::uint64_t size, Digest16& out);
// 32 lower-case hex digits of the MD5 digest.
std::string md5_hex(const void* data, std::uint64_t size);
std::string md5_string_hex(const std::string& text);

// ---- Files -----------------------------------------------------------------------------------
// Hex digest of the file, or of its first `limit` bytes (0: the whole file). The file is read in
// 1 MiB chunks. When progress is given it receives (position * 100) / size after each read.
// An empty text when the file cannot be opened or a read fails before the end of the file.
// A failing size query throws std::filesystem::filesystem_error.
std::string blake3_file_hex(const std::string& path, double* progress = nullptr, const std::uint64_t& limit = 0);
std::string md5_file_hex(const std::string& path, double* progress = nullptr, const std::uint64_t& limit = 0);

// ---- Digests and text ------------------------------------------------------------------------

std::string digest32_to_hex(const std::uint8_t* digest);
std::string digest32_to_hex(const Digest32& digest);
std::string digest16_to_hex(const std::uint8_t* digest);
std::string digest16_to_hex(const Digest16& digest);
// Reads 64 hex characters into out; a text of another length leaves out unchanged, and a pair that
// does not read as hex leaves its byte unchanged.
void hex_to_digest32(const std::string& hex, Digest32& out);
void hex_to_digest32(const std::string& hex, std::uint8_t* out);
// 16 bytes from 32 hex characters; all zero for a text of another length.
Digest16 hex_to_digest16(const std::string& hex);

bool hashes_differ(const std::uint8_t* a, const std::uint8_t* b);
bool hashes_differ(const Digest32& a, const Digest32& b);
bool digest16_differ(const std::uint8_t* a, const std::uint8_t* b);
bool digest16_differ(const Digest16& a, const Digest16& b);

// ---- Incremental digests ---------------------------------------------------------------------

// An incremental MD5 that can report the digest of the bytes fed so far and keep going.
class Md5Stream {
public:
    Md5Stream() = default;
    ~Md5Stream();
    Md5Stream(const Md5Stream&) = delete;
    Md5Stream& operator=(const Md5Stream&) = delete;

    // Creates the contexts and starts the digest; false when OpenSSL could not set them up.
    bool open();
    void update(const void* data, std::size_t size);
    // The digest of every byte fed since open(); feeding may go on afterwards.
    void digestSoFar(std::uint8_t* out);
    void digestSoFar(Digest16& out) { digestSoFar(out.data()); }
    void close();
    bool is_open() const { return work_ != nullptr; }

private:
    void* work_ = nullptr;   // EVP_MD_CTX*
    void* spare_ = nullptr;  // EVP_MD_CTX*
};

// An incremental BLAKE3 over appended bytes (index records as they are written, file chunks).
class Blake3Stream {
public:
    Blake3Stream();
    ~Blake3Stream();
    Blake3Stream(const Blake3Stream&);
    Blake3Stream& operator=(const Blake3Stream&);

    void reset();
    void update(const void* data, std::size_t size);
    // The digest of the bytes fed so far (the stream can go on).
    Digest32 digest() const;
    std::string hex() const;

private:
    struct State;
    State* state_;
};

}  // namespace zelvane

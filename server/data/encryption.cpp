/*
 * Makes AES keys and IVs, converts them to and from hex, and encrypts or decrypts whole buffers
 * with OpenSSL. Both cipher functions take the same path: refuse an input too long for OpenSSL's
 * int lengths, size the output for the worst case, run init, update and final in that order on a
 * fresh context, then cut the output to the bytes written. Nothing is kept between calls except
 * OpenSSL's per-thread error queue, which the decryption log lines drain.
 */
#include "data/encryption.hpp"

#include <cstdio>
#include <iostream>
#include <limits>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace zelvane {

namespace {

// Owns one context for the length of a call, so an early return still frees it. Copying is deleted
// because two owners would free the same pointer twice. Creation can fail and leave ctx null, so
// test it before use.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() {
        if (ctx) EVP_CIPHER_CTX_free(ctx);
    }
    CipherContext() = default;
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads text (2 * n hex digits) into out[0..n). Returns false on a non-hex digit.
bool parse_hex(const std::string& text, std::uint8_t* out, std::size_t n) {
    // The caller must have checked that text holds 2 * n characters. Bytes before a bad digit are
    // already written when this returns false. "1f" gives 1 * 16 + 15 = 31.
    for (std::size_t i = 0; i < n; ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

std::string to_hex(const std::uint8_t* data, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return text;
}

// Keeps the casts to int below in range: the longest input plus 16 spare bytes is 2147483631,
// under the int limit of 2147483647.
static_assert(aes_max_input + 32 == static_cast<std::size_t>(std::numeric_limits<int>::max()));

}  // namespace

bool generate_key_iv(AesKey& key, AesIv& iv) {
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        std::cerr << "Error generating key" << std::endl;
        return false;
    }
    // The key is already replaced when this step fails, so after false the two must not be used as
    // a pair.
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        std::cerr << "Error generating IV" << std::endl;
        return false;
    }
    return true;
}

std::string key_to_hex(const AesKey& key) { return to_hex(key.data(), key.size()); }

std::string iv_to_hex(const AesIv& iv) { return to_hex(iv.data(), iv.size()); }

void hex_to_key(AesKey& key, const std::string& text) {
    if (text.size() != 2 * key.size()) return;
    // Parsed into a temporary because parse_hex() can fail halfway, which would leave a mix of old
    // and new key bytes.
    AesKey parsed{};
    if (parse_hex(text, parsed.data(), parsed.size())) key = parsed;
}

AesIv hex_to_iv(const std::string& text) {
    AesIv iv{};
    if (text.size() != 2 * iv.size()) return iv;
    if (!parse_hex(text, iv.data(), iv.size())) iv.fill(0);
    return iv;
}

bool aes256cbc_encrypt(std::span<const std::uint8_t> plain, const AesKey& key, const AesIv& iv,
                       std::vector<std::uint8_t>& out, const std::shared_ptr<spdlog::logger>& logger) {
    if (plain.size() > aes_max_input) {
        if (logger) logger->error("Input of {} bytes is too long to encrypt", plain.size());
        return false;
    }
    // Padding adds 1 to 16 bytes. For 20 bytes of input the buffer is 36: update writes 16, final
    // writes the padded last block of 16, and the result is cut to 32.
    out.assign(plain.size() + 16, 0);
    CipherContext c;
    if (!c.ctx) {
        if (logger) logger->error("Error creating encryption context");
        return false;
    }
    int rc = EVP_EncryptInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    if (rc != 1) {
        if (logger) logger->error("Error initializing encryption: {}", rc);
        return false;
    }
    int u = 0;
    rc = EVP_EncryptUpdate(c.ctx, out.data(), &u, plain.data(), static_cast<int>(plain.size()));
    if (rc != 1) {
        if (logger) logger->error("Error during encryption: {}", rc);
        return false;
    }
    int f = 0;
    rc = EVP_EncryptFinal_ex(c.ctx, out.data() + u, &f);
    if (rc != 1) {
        if (logger) logger->error("Error finalizing encryption: {}", rc);
        return false;
    }
    out.resize(static_cast<std::size_t>(u) + static_cast<std::size_t>(f));
    return true;
}

bool aes256cbc_decrypt(std::span<const std::uint8_t> cipher, const AesKey& key, const AesIv& iv,
                       std::vector<std::uint8_t>& out, const std::shared_ptr<spdlog::logger>& logger) {
    if (cipher.size() > aes_max_input) {
        if (logger) logger->debug("Input of {} bytes is too long to decrypt", cipher.size());
        return false;
    }
    // One spare block: OpenSSL may hold back the last block until the final call.
    out.assign(cipher.size() + 16, 0);
    CipherContext c;
    if (!c.ctx) {
        // The error text is built even when the debug level is off, which empties the queue; with
        // a null logger the queue stays as it is.
        if (logger) logger->debug("Error creating encryption context: {}", openssl_error_text());
        out.resize(cipher.size());
        return false;
    }
    int rc = EVP_DecryptInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    if (rc != 1) {
        if (logger) logger->debug("Error initializing decryption: {}: {}", rc, openssl_error_text());
        out.resize(cipher.size());
        return false;
    }
    int u = 0;
    rc = EVP_DecryptUpdate(c.ctx, out.data(), &u, cipher.data(), static_cast<int>(cipher.size()));
    if (rc != 1) {
        if (logger) logger->debug("Error during decryption: {} - {}", rc, openssl_error_text());
        out.resize(cipher.size());
        return false;
    }
    // The final call checks and strips the padding: 32 cipher bytes holding 20 plain ones give u =
    // 16 and f = 4. It fails on an empty input, on a partial last block and on bad padding, the
    // usual sign of a wrong key.
    int f = 0;
    rc = EVP_DecryptFinal_ex(c.ctx, out.data() + u, &f);
    if (rc != 1) {
        if (logger) logger->debug("Error finalizing decryption: {} - {}", rc, openssl_error_text());
        out.resize(cipher.size());
        return false;
    }
    out.resize(static_cast<std::size_t>(u) + static_cast<std::size_t>(f));
    return true;
}

std::string openssl_error_text() {
    std::string text;
    // Takes the oldest entry first until the queue reports 0. Entries left by earlier calls on
    // this thread come out too.
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += buf;
    }
    return text;
}

}  // namespace zelvane

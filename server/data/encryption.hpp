#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <spdlog/logger.h>

namespace zelvane {

// The AES-256 key and the CBC initialisation vector of one collection, as raw bytes. Neither ever
// goes into a log line.
using AesKey = std::array<std::uint8_t, 32>;
using AesIv = std::array<std::uint8_t, 16>;

// Fills key and IV from OpenSSL's cryptographic random generator. False (and a line on standard
// error) when the generator fails.
bool generate_key_iv(AesKey& key, AesIv& iv);

// Lower-case hex texts: 64 digits for a key, 32 for an IV.
std::string key_to_hex(const AesKey& key);
std::string iv_to_hex(const AesIv& iv);
// Fills key from exactly 64 hex digits (either case); any other text leaves key unchanged.
void hex_to_key(AesKey& key, const std::string& text);
// 16 bytes from exactly 32 hex digits (either case); 16 zero bytes for any other text.
AesIv hex_to_iv(const std::string& text);

// AES-256-CBC with PKCS#7 padding. The cipher takes a signed 32-bit length: inputs longer than
// aes_max_input (just under 2^31 bytes, room for the padding) are refused (false, logged, `out`
// untouched). Encryption failures are logged at error level, decryption failures at debug level.
inline constexpr std::size_t aes_max_input = 2147483647u - 32u;
bool aes256cbc_encrypt(std::span<const std::uint8_t> plain, const AesKey& key, const AesIv& iv,
                       std::vector<std::uint8_t>& out, const std::shared_ptr<spdlog::logger>& logger);
bool aes256cbc_decrypt(std::span<const std::uint8_t> cipher, const AesKey& key, const AesIv& iv,
                       std::vector<std::uint8_t>& out, const std::shared_ptr<spdlog::logger>& logger);

// The texts of every queued OpenSSL error of this thread, concatenated; empties the queue.
std::string openssl_error_text();

}  // namespace zelvane

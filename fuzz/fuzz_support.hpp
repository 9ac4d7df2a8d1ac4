#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "data/encryption.hpp"
#include "data/zdc_metadata.hpp"

namespace zelvane::fuzz {

// A private scratch directory (in memory where the machine has /dev/shm), made once per process:
// readers that only take paths get their input through a file written there.
const std::string& scratch_dir();

// Writes the input to `name` inside the scratch directory and returns the path. Aborts when the
// write fails: a fuzz run on a broken scratch directory would prove nothing.
std::string write_scratch(const std::string& name, const std::uint8_t* data, std::size_t size);

// The program's component loggers, made once (the readers take theirs by name) and silenced, so
// that runs spend their time in the readers. A no-op where a test main made them already.
void ensure_loggers();

// A logger that drops everything, so that runs spend their time in the readers.
std::shared_ptr<spdlog::logger> quiet_logger();

// The fixed key and IV of the targets that fuzz what lies behind the decryption.
const AesKey& fuzz_key();
const AesIv& fuzz_iv();
std::vector<std::uint8_t> encrypt_for_fuzz(const std::uint8_t* data, std::size_t size);
// A checkpoint file as the program writes it around the input: the table bytes, their BLAKE3
// digest, encrypted. The fuzzer then explores what lies behind the digest check.
std::vector<std::uint8_t> sealed_checkpoint(const std::uint8_t* data, std::size_t size);

// A small collection-details record of a real form, with the fuzz key and IV.
std::shared_ptr<ZDCMetadata> sample_record();

// Ends the run: an error of a kind the readers must never let out (they report their own).
[[noreturn]] void fail(const char* what);

}  // namespace zelvane::fuzz

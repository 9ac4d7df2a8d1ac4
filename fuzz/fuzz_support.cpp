/*
 * Gives fuzz targets a per-process scratch directory for inputs that must be files, silenced
 * logging, and a fixed key and IV with which raw fuzz bytes are encrypted. Directory, logger, key
 * and IV are function-local statics, built on first use and shared by later calls. Setup errors
 * end in an abort, so helpers need no error return.
 */
#include "fuzz_support.hpp"

#include "config/logger_registry.hpp"
#include "data/hashing.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <spdlog/sinks/null_sink.h>
#include <unistd.h>

namespace zelvane::fuzz {

namespace fs = std::filesystem;

const std::string& scratch_dir() {
    static const std::string dir = [] {
        std::error_code ec;
        // An error from the check counts as "not a directory" and falls back to the temporary
        // directory. The process id keeps parallel fuzz processes apart.
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path d = base / ("zelvane-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(d, ec);
        if (ec) fail("cannot make the scratch directory");
        return d.string();
    }();
    return dir;
}

std::string write_scratch(const std::string& name, const std::uint8_t* data, std::size_t size) {
    const std::string path = (fs::path(scratch_dir()) / name).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing before the test flushes the buffer, so a late write error also shows in the stream
    // state.
    out.close();
    if (!out) fail("cannot write the scratch file");
    return path;
}

void ensure_loggers() {
    static const bool done = [] {
        try {
            // A throw here is taken to mean that the loggers are not set up yet.
            get_logger("Config", "");
        } catch (const std::exception&) {
            add_engine_logger_names();
            init_loggers();
        }
        set_log_level(0, spdlog::level::off);
        return true;
    }();
    (void)done;
}

std::shared_ptr<spdlog::logger> quiet_logger() {
    static auto logger = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    return logger;
}

const AesKey& fuzz_key() {
    static const AesKey key = [] {
        AesKey k{};
        // The cast wraps modulo 256: byte 15 is 17 * 15 + 3 = 258, stored as 2.
        for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(17 * i + 3);
        return k;
    }();
    return key;
}

const AesIv& fuzz_iv() {
    static const AesIv iv = [] {
        AesIv v{};
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(29 * i + 7);
        return v;
    }();
    return iv;
}

std::vector<std::uint8_t> encrypt_for_fuzz(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> cipher;
    if (!aes256cbc_encrypt(std::vector<std::uint8_t>(data, data + size), fuzz_key(), fuzz_iv(), cipher,
                           quiet_logger())) {
        fail("encryption of a fuzz input failed");
    }
    return cipher;
}

// The digest covers the plain bytes alone and is encrypted with them, so mutated content still
// carries a matching digest.
std::vector<std::uint8_t> sealed_checkpoint(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> plain(data, data + size);
    Digest32 digest;
    blake3_hash(plain.data(), plain.size(), digest);
    plain.insert(plain.end(), digest.begin(), digest.end());
    return encrypt_for_fuzz(plain.data(), plain.size());
}

std::shared_ptr<ZDCMetadata> sample_record() {
    // The 32-character strings have the length of a hex MD5. Each call builds a new record, so
    // changes to one do not reach the next.
    auto r = std::make_shared<ZDCMetadata>(IQFileList{{"a.raw", std::string(32, 'a')}, {"b.raw", std::string(32, 'b')}},
                                           true, false, true, 5000, 2048.0, 0.5, 65536, 32768, TileSize{1024, 512});
    r->description = "seed";
    r->timestamp = 1700000000;
    r->encryption_key = fuzz_key();
    r->encryption_iv = fuzz_iv();
    return r;
}

void fail(const char* what) {
    std::fprintf(stderr, "fuzz target: %s\n", what);
    std::abort();
}

}  // namespace zelvane::fuzz

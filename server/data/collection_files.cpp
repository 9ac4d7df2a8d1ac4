/*
 * Moves collection details and checkpoints between memory and disk. Writing serializes the table,
 * encrypts it where needed and hands the bytes to replace_file_atomically; loading runs the same
 * steps backwards and checks the table before it is used. The key and IV live in the record, so a
 * record loaded from an encrypted file must carry them before its checkpoint can be written or
 * read. The details functions report failure by their return value, while the checkpoint functions
 * also throw.
 */
#include "data/collection_files.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "checkpoint_generated.h"
#include "data/encryption.hpp"
#include "data/file_handle.hpp"
#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/utilities.hpp"

namespace fs = std::filesystem;

namespace zelvane {

namespace {

// Reads a whole small file; the warnings are those of both loaders. False on failure.
bool read_small_file(const std::string& path, std::vector<std::uint8_t>& bytes,
                     const std::shared_ptr<spdlog::logger>& logger) {
    const FileHandle file = FileHandle::open(path, "rb");
    std::FILE* f = file.get();
    if (f == nullptr) {
        logger->warn("Failed to open {} for reading", path);
        return false;
    }
    // Starting at -1 sends a failed seek and a failed ftello into the same test below.
    std::int64_t size = -1;
    if (fseeko(f, 0, SEEK_END) == 0) size = static_cast<std::int64_t>(ftello(f));
    if (size < 0) {
        logger->warn("Failed to get size of {}", path);
        return false;
    }
    if (size == 0) {
        logger->warn("File {} is empty", path);
        return false;
    }
    // Both files are small tables; anything near the cipher's limit is not one of ours.
    if (size >= (std::int64_t{1} << 31)) {
        logger->warn("File {} is too large: {} bytes", path, size);
        return false;
    }
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    // If the seek back fails, got stays 0 and the short-read test reports it. After a failed read,
    // bytes may hold partial content, so callers use it only on true.
    if (fseeko(f, 0, SEEK_SET) == 0) got = std::fread(bytes.data(), 1, bytes.size(), f);
    if (got < bytes.size()) {
        logger->warn("Failed to read entire file {}: {} vs {} bytes", path, got, size);
        return false;
    }
    return true;
}

}  // namespace

bool write_collection_details(const std::string& directory, const std::shared_ptr<ZDCMetadata>& record,
                              const std::shared_ptr<spdlog::logger>& logger, const bool& encrypt) {
    const std::string path = zdc_path_create_dirs(directory, record->basename);
    const auto fbb = ZDCMetadata::toFlatBuffer(*record);
    std::vector<std::uint8_t> bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
    // The cipher text goes to its own vector and is swapped in, so one write call serves both the
    // clear and the encrypted form. A failed encryption returns before the disk file is replaced.
    if (encrypt) {
        std::vector<std::uint8_t> cipher;
        if (!aes256cbc_encrypt(bytes, record->encryption_key, record->encryption_iv, cipher, logger)) {
            return false;
        }
        bytes.swap(cipher);
    }
    logger->info("Writing collection details to {}", path);
    // Checkpoints are written right after the details and rely on them: both are made durable.
    const ReplaceResult r = replace_file_atomically(path, bytes, DirectorySync::YES);
    switch (r.step) {
        case ReplaceResult::done: return true;
        case ReplaceResult::open: logger->error("Failed to open {} for writing", r.tmp); break;
        case ReplaceResult::write: logger->error("Failed to write {}: {}", r.tmp, r.reason); break;
        case ReplaceResult::rename: logger->error("Failed to rename {} to {}: {}", r.tmp, path, r.reason); break;
        // This step fails after the rename, so the new details are already in place although the
        // function returns false. A caller can't take false to mean that the previous file is
        // still there.
        case ReplaceResult::SYNC: logger->error("Failed to flush the directory of {}: {}", path, r.reason); break;
    }
    return false;
}

std::shared_ptr<ZelCollection> load_collection_details(const std::string& path,
                                                       const std::shared_ptr<spdlog::logger>& logger,
                                                       const std::uint8_t* key, const std::uint8_t* iv) {
    logger->debug("This is loading a ZDCMetadata file and filling in the blanks");
    std::vector<std::uint8_t> bytes;
    if (!read_small_file(path, bytes, logger)) return nullptr;
    AesKey k{};
    AesIv v{};
    // Decryption needs both pointers; with just one of them given, the file is read as clear.
    const bool decrypt = key != nullptr && iv != nullptr;
    if (decrypt) {
        // The caller's arrays must hold at least k.size() and v.size() bytes, since no length is
        // passed along.
        std::memcpy(k.data(), key, k.size());
        std::memcpy(v.data(), iv, v.size());
        std::vector<std::uint8_t> plain;
        if (!aes256cbc_decrypt(bytes, k, v, plain, logger)) {
            logger->warn("Failed to parse ZDCMetadata from {}", path);
            return nullptr;
        }
        bytes.swap(plain);
    }
    auto record = ZDCMetadata::fromFlatBuffer(bytes, logger);
    if (!record) {
        logger->warn("Failed to parse ZDCMetadata from {}", path);
        return nullptr;
    }
    // Stores the key and IV that opened the file in the record, where the checkpoint functions
    // look for them. For a clear file the record keeps what fromFlatBuffer gave it.
    if (decrypt) {
        record->encryption_key = k;
        record->encryption_iv = v;
    }
    return std::make_shared<ZelCollection>(record);
}

void write_checkpoint_file(const std::string& directory, const std::shared_ptr<ZDCMetadata>& record,
                           const flatbuffers::FlatBufferBuilder& builder,
                           const std::shared_ptr<spdlog::logger>& logger) {
    // The buffer, then the BLAKE3 digest of it: a damaged file that still decrypts (a flipped bit
    // garbles one cipher block) is refused on load instead of resuming from garbled values.
    std::vector<std::uint8_t> plain(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    Digest32 digest;
    // The digest is taken before it is appended, so it covers the table alone: a 1000-byte buffer
    // becomes 1032 bytes to encrypt. Loading relies on this layout, with the digest as the last 32
    // bytes.
    blake3_hash(plain.data(), plain.size(), digest);
    plain.insert(plain.end(), digest.begin(), digest.end());
    std::vector<std::uint8_t> cipher;
    // Encryption comes before any file work, so a failure here leaves an earlier checkpoint as it
    // was.
    if (!aes256cbc_encrypt(plain, record->encryption_key, record->encryption_iv, cipher, logger)) {
        throw std::runtime_error("Failed to encrypt checkpoint");
    }
    const std::string path = chk_path_create_dirs(directory, record->basename);
    const ReplaceResult r = replace_file_atomically(path, cipher, DirectorySync::YES);
    std::string text;
    switch (r.step) {
        case ReplaceResult::done: return;
        case ReplaceResult::open: text = fmt::format("Failed to open checkpoint file {} for writing", r.tmp); break;
        case ReplaceResult::write: text = fmt::format("Failed to write checkpoint file {}: {}", r.tmp, r.reason); break;
        case ReplaceResult::rename: text = fmt::format("Failed to rename checkpoint file {} to {}", r.tmp, path); break;
        // The new checkpoint has already replaced the old one at this point; the exception only
        // says that its directory entry may not survive a power cut.
        case ReplaceResult::SYNC:
            text = fmt::format("Failed to flush the directory of checkpoint file {}: {}", path, r.reason);
            break;
    }
    logger->error(text);
    throw std::runtime_error(text);
}

// Null means there is no usable table: the file is absent, can't be read or fails verification.
// Failed decryption or a wrong digest throws instead, so callers must handle both outcomes. The
// returned pointer refers to the storage of plain, which must outlive it and must not be resized
// or changed while the table is in use.
const fb::chk::Checkpoint* load_checkpoint_file(const std::string& directory,
                                                const std::shared_ptr<ZDCMetadata>& record,
                                                std::vector<std::uint8_t>& plain,
                                                const std::shared_ptr<spdlog::logger>& logger) {
    const std::string path = chk_path(directory, record->basename);
    std::error_code ec;
    // The error_code form doesn't throw; a failed lookup yields false and is reported as a missing
    // file.
    if (!fs::exists(path, ec)) {
        logger->warn("Checkpoint file {} does not exist", path);
        return nullptr;
    }
    std::vector<std::uint8_t> cipher;
    if (!read_small_file(path, cipher, logger)) return nullptr;
    logger->trace("Decrypting checkpoint file {}", path);
    if (!aes256cbc_decrypt(cipher, record->encryption_key, record->encryption_iv, plain, logger)) {
        throw std::runtime_error("Failed to decrypt checkpoint file");
    }
    Digest32 digest{};
    // With fewer than 32 bytes the subtraction would wrap around, so hashing is skipped and the
    // size test below refuses the content before memcmp runs. With 1032 bytes, the first 1000 are
    // hashed and compared with the last 32.
    if (plain.size() >= digest.size()) blake3_hash(plain.data(), plain.size() - digest.size(), digest);
    if (plain.size() < digest.size() ||
        std::memcmp(digest.data(), plain.data() + plain.size() - digest.size(), digest.size()) != 0) {
        const std::string text = fmt::format("Checkpoint file {} is damaged: its content does not match its hash",
                                             escape_text(path));
        logger->error(text);
        throw std::runtime_error(text);
    }
    // The digest must go before verification, so that the verifier's bounds cover only the table.
    plain.resize(plain.size() - digest.size());
    flatbuffers::Verifier verifier(plain.data(), plain.size());
    // A matching digest shows that the bytes are those written, not that they form a valid table.
    // The verifier checks the offsets, which GetRoot follows without any check. The null argument
    // means no file identifier is required.
    if (plain.size() < 12 || !verifier.VerifyBuffer<fb::chk::Checkpoint>(nullptr)) {
        logger->warn("Failed to verify checkpoint file {}", path);
        return nullptr;
    }
    return flatbuffers::GetRoot<fb::chk::Checkpoint>(plain.data());
}

}  // namespace zelvane

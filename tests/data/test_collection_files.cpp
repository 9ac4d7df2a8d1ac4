/*
 * Writes collection details and checkpoints to disk, loads them back, and damages them to pin down
 * how each failure is reported. The two kinds differ: details writes return false and loads give
 * an empty result with a warning, while checkpoint writes throw, and checkpoint loads return null
 * for a missing or unverifiable file but throw when decryption or the digest check fails. Both
 * must leave no .tmp file behind, and a failed write must keep the previous contents.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "checkpoint_generated.h"
#include "data/collection_files.hpp"
#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_tmpfs.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;
namespace chk = fb::chk;

std::shared_ptr<ZDCMetadata> record() {
    auto r = std::make_shared<ZDCMetadata>(IQFileList{{"a.raw", "0123456789abcdef0123456789abcdef"}}, false, false,
                                           false, 0, 2048.0, 0.5, 1024, 512, TileSize{256, 256});
    r->description = "d";
    r->status = "RUNNING";
    r->bounds.power = {-3.0, 44.0};
    // Each record gets its own key and IV, so a file can be decrypted only with values taken from
    // the record that wrote it.
    generate_key_iv(r->encryption_key, r->encryption_iv);
    return r;
}

// Builds the smallest checkpoint, with the kind set and the other fields absent, which is why
// level0() reads back as null.
flatbuffers::FlatBufferBuilder kind_only(chk::CheckpointKind kind) {
    flatbuffers::FlatBufferBuilder b(1024);
    chk::CheckpointBuilder c(b);
    c.add_kind(kind);
    b.Finish(c.Finish());
    return b;
}

// Reads raw bytes through istreambuf_iterator, which skips no whitespace; a file that cannot be
// opened gives an empty string.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(CollectionFiles, DetailsClearAndEncrypted) {
    test::TempDir dir;
    const auto r = record();
    const auto log = test::logger_for_tests();
    const std::string path = zdc_path(dir.str(), r->basename);
    // The clear form goes first and the encrypted form overwrites it at the same path. The
    // missing-key and wrong-key loads after the loop rely on the encrypted file being the one left
    // there.
    for (const bool encrypt : {false, true}) {
        SCOPED_TRACE(encrypt);
        ASSERT_TRUE(write_collection_details(dir.str(), r, log, encrypt));
        EXPECT_FALSE(fs::exists(path + ".tmp"));
        const auto c = encrypt ? load_collection_details(path, log, r->encryption_key.data(), r->encryption_iv.data())
                               : load_collection_details(path, log, nullptr, nullptr);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->basename(), r->basename);
        EXPECT_EQ(c->metadata->bounds.power.max, 44.0);
        // The key is expected back only from the encrypted form; the clear file must not carry it,
        // so the loaded record has a default AesKey.
        EXPECT_EQ(c->metadata->encryption_key, encrypt ? r->encryption_key : AesKey{});
    }
    test::LogCapture warn("Engine", spdlog::level::warn);
    EXPECT_FALSE(load_collection_details(path, log, nullptr, nullptr));
    AesKey wrong = r->encryption_key;
    wrong[5] ^= 0x40;
    EXPECT_FALSE(load_collection_details(path, log, wrong.data(), r->encryption_iv.data()));
    EXPECT_TRUE(warn.contains("Failed to parse ZDCMetadata from " + path));
    std::ofstream(path, std::ios::trunc).close();
    EXPECT_FALSE(load_collection_details(path, log, nullptr, nullptr));
    EXPECT_TRUE(warn.contains("File " + path + " is empty"));
    EXPECT_FALSE(load_collection_details(path + ".none", log, nullptr, nullptr));
    EXPECT_TRUE(warn.contains("Failed to open " + path + ".none for reading"));
}

TEST(CollectionFiles, CheckpointFiles) {
    test::TempDir dir;
    const auto r = record();
    const auto log = test::logger_for_tests();
    std::vector<std::uint8_t> plain;
    test::LogCapture warn("Engine", spdlog::level::warn);
    EXPECT_EQ(load_checkpoint_file(dir.str(), r, plain, log), nullptr);
    EXPECT_TRUE(warn.contains("does not exist"));

    write_checkpoint_file(dir.str(), r, kind_only(chk::CheckpointKind::KeyStored), log);
    const std::string path = chk_path(dir.str(), r->basename);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    // FlatBuffers reads in place, so root is used here before plain is handed to another load.
    const auto* root = load_checkpoint_file(dir.str(), r, plain, log);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->kind(), chk::CheckpointKind::KeyStored);
    EXPECT_EQ(root->level0(), nullptr);

    // Another key: the file does not decrypt.
    auto other = std::make_shared<ZDCMetadata>(*r);
    // Set explicitly so that both records lead to the same checkpoint path and the key is what
    // makes the load fail.
    other->basename = r->basename;
    other->encryption_key[0] ^= 1;
    EXPECT_THROW(load_checkpoint_file(dir.str(), other, plain, log), std::runtime_error);

    // A buffer shorter than 12 bytes, and garbage, do not verify, even with their digest.
    for (std::vector<std::uint8_t> bad :
         {std::vector<std::uint8_t>{4, 0, 0, 0, 0, 0}, std::vector<std::uint8_t>(64, 0xff)}) {
        // The plaintext is the buffer followed by its digest. Appending a matching digest and
        // encrypting with the right key gets the bad content past both checks, so only the
        // FlatBuffers verifier can reject it. In the first case the root offset is 4, which leaves
        // 2 of the 6 bytes, too few for a table.
        Digest32 digest;
        blake3_hash(bad.data(), bad.size(), digest);
        bad.insert(bad.end(), digest.begin(), digest.end());
        std::vector<std::uint8_t> cipher;
        ASSERT_TRUE(aes256cbc_encrypt(bad, r->encryption_key, r->encryption_iv, cipher, log));
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(cipher.data()), static_cast<std::streamsize>(cipher.size()));
        EXPECT_EQ(load_checkpoint_file(dir.str(), r, plain, log), nullptr);
    }
    EXPECT_TRUE(warn.contains("Failed to verify checkpoint file " + path));
    // Content that decrypts but does not match its digest: every single-bit flip of the file.
    write_checkpoint_file(dir.str(), r, kind_only(chk::CheckpointKind::Merge), log);
    const std::string good = slurp(path);
    // Bit 13, for example, is byte 1 with mask 1 << 5. Each pass starts from the intact copy in
    // good, so exactly one bit differs. In CBC mode such a flip can leave the padding valid and
    // damage only the content, which the digest then has to catch.
    for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
        std::string bad = good;
        bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
        EXPECT_THROW(load_checkpoint_file(dir.str(), r, plain, log), std::runtime_error) << bit;
    }
    // A truncated file (not whole cipher blocks) does not decrypt.
    write_checkpoint_file(dir.str(), r, kind_only(chk::CheckpointKind::Finalize), log);
    // AES blocks are 16 bytes, so cutting 5 from a whole number of blocks leaves a remainder of
    // 11.
    fs::resize_file(path, fs::file_size(path) - 5);
    EXPECT_THROW(load_checkpoint_file(dir.str(), r, plain, log), std::runtime_error);
}

TEST(CollectionFiles, AFailedWriteKeepsThePreviousFile) {
    // The callback reports through its return value: 1 means the first write failed, 2 and 3 that
    // a write on the full disk seemed to succeed, 4 that an old file changed, and 5 that a .tmp
    // file remained. A result of -1 means no tmpfs could be set up, and the test is skipped.
    const int rc = test::run_in_tiny_tmpfs(256 * 1024, [](const fs::path& dir) {
        const auto r = record();
        const auto log = test::logger_for_tests();
        if (!write_collection_details(dir.string(), r, log, true)) return 1;
        write_checkpoint_file(dir.string(), r, kind_only(chk::CheckpointKind::Merge), log);
        const std::string zdc = zdc_path(dir.string(), r->basename);
        const std::string chkPath = chk_path(dir.string(), r->basename);
        // Both snapshots are taken before the disk fills, as they are the reference for the
        // comparison at the end.
        const std::string zdcBefore = slurp(zdc);
        const std::string chkBefore = slurp(chkPath);
        // Fill the disk, then try again with a much larger record.
        {
            std::ofstream fill(dir / "fill", std::ios::binary);
            const std::string block(4096, 'x');
            // Writes until the stream fails, which is how the loop learns that the space has run
            // out.
            while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
            }
        }
        r->description.assign(100000, 'y');
        if (write_collection_details(dir.string(), r, log, true)) return 2;
        flatbuffers::FlatBufferBuilder big(1024);
        // The string, then the merge table, must be finished before the table that refers to them
        // is started, because FlatBuffers does not allow nested construction.
        const auto s = big.CreateString(std::string(100000, 'z'));
        chk::MergeCheckpointBuilder m(big);
        m.add_fragmentedZdmHash(s);
        const auto mt = m.Finish();
        chk::CheckpointBuilder c(big);
        c.add_kind(chk::CheckpointKind::Merge);
        c.add_merge(mt);
        big.Finish(c.Finish());
        bool threw = false;
        try {
            write_checkpoint_file(dir.string(), r, big, log);
        } catch (const std::runtime_error&) {
            threw = true;
        }
        if (!threw) return 3;
        if (slurp(zdc) != zdcBefore || slurp(chkPath) != chkBefore) return 4;
        if (fs::exists(zdc + ".tmp") || fs::exists(chkPath + ".tmp")) return 5;
        return 0;
    });
    if (rc == -1) GTEST_SKIP() << "no private tmpfs on this machine";
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace zelvane

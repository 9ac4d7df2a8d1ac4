/*
 * Saves and loads the checkpoints of the merge and of level N as real encrypted files in a
 * temporary directory. Both kinds live under the same path, so a loader has to tell its own kind
 * from the other, from an absent file and from damage. record() supplies the settings and the key,
 * write_root() stores hand-built tables through the program's own writer, and details_on_disk()
 * reads back what a save left beside the checkpoint. The tests also pin the order of a save:
 * details first, checkpoint second, so that a failure in between leaves the older checkpoint
 * usable.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "checkpoint_generated.h"
#include "data/collection_files.hpp"
#include "data/encryption.hpp"
#include "data/file_naming.hpp"
#include "data/hashing.hpp"
#include "data/zdc_metadata.hpp"
#include "level_n/level_n_checkpoint.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;
namespace chk = fb::chk;

// Two calls give records with equal settings but different random keys. The test with another key
// relies on this: the second record finds the same checkpoint file and cannot decrypt it.
std::shared_ptr<ZDCMetadata> record(bool iq) {
    auto r = std::make_shared<ZDCMetadata>(IQFileList{{"a.raw", "0123456789abcdef0123456789abcdef"}}, iq, false, false,
                                           0, 2048.0, 0.5, 1024, 512, TileSize{32, 16});
    r->description = "d";
    r->status = "RUNNING";
    generate_key_iv(r->encryption_key, r->encryption_iv);
    return r;
}

// Reads the details afresh with the record's key, so a test compares the stored hash and not the
// one in memory. Returns null when the details do not load.
std::shared_ptr<ZDCMetadata> details_on_disk(const std::string& dir, const std::shared_ptr<ZDCMetadata>& r) {
    const auto c = load_collection_details(zdc_path(dir, r->basename), test::logger_for_tests(),
                                           r->encryption_key.data(), r->encryption_iv.data());
    return c ? c->metadata : nullptr;
}

// Lets a test store tables that the save functions would not produce. The callback returns the
// root table, which is finished here and then encrypted and written under the record's checkpoint
// path, replacing what was there.
void write_root(const std::string& dir, const std::shared_ptr<ZDCMetadata>& r,
                const std::function<flatbuffers::Offset<chk::Checkpoint>(flatbuffers::FlatBufferBuilder&)>& make) {
    flatbuffers::FlatBufferBuilder b(1024);
    b.Finish(make(b));
    write_checkpoint_file(dir, r, b, test::logger_for_tests());
}

// Made-up hashes with the 64 hex digits of a BLAKE3 hash; the tests only compare them as text.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
// The real hash of zero bytes, which differs from both texts above.
const std::string kEmpty = blake3_hex(nullptr, 0);

TEST(MergeCheckpoint, SaveWritesDetailsThenCheckpointAndLoadsBack) {
    test::TempDir dir;
    const auto log = test::logger_for_tests();
    for (const bool iq : {false, true}) {
        SCOPED_TRACE(iq);
        const auto r = record(iq);
        // Starts with other values than the save is given, so the checks below prove that the save
        // puts the new hashes into the record.
        r->zdmHash = kA;
        r->iqmHash = iq ? kB : "";
        for (const bool complete : {false, true}) {
            // The state carries the hashes of the fragmented index files, the two arguments after
            // it those of the merged ones. An IQ hash is passed even without IQ data, and the
            // record's iqmHash must then stay empty.
            save_merge_checkpoint(dir.str(), r, {complete, kA, iq ? kB : ""}, kEmpty, kEmpty, log);
            EXPECT_EQ(r->zdmHash, kEmpty);
            EXPECT_EQ(r->iqmHash, iq ? kEmpty : "");
            const auto onDisk = details_on_disk(dir.str(), r);
            ASSERT_TRUE(onDisk);
            EXPECT_EQ(onDisk->zdmHash, kEmpty);
            const auto got = load_merge_checkpoint(dir.str(), r, log);
            EXPECT_EQ(got.found, MergeCheckpointRead::Found::MERGE);
            EXPECT_EQ(got.state.complete, complete);
            EXPECT_EQ(got.state.fragmentedZdmHash, kA);
            EXPECT_EQ(got.state.fragmentedIqmHash, iq ? kB : "");
        }
    }
}

// Goes through files that hold no usable merge state. An absent file or an incomplete table means
// that there is nothing to resume from, while a file that is damaged or does not decrypt has to
// throw, so that it is not mistaken for a first run.
TEST(MergeCheckpoint, TablesThatAreNoMergeCheckpoint) {
    test::TempDir dir;
    const auto log = test::logger_for_tests();
    const auto r = record(false);
    {
        test::LogCapture all("Engine", spdlog::level::trace);
        EXPECT_EQ(load_merge_checkpoint(dir.str(), r, log).found, MergeCheckpointRead::Found::NONE);
        EXPECT_EQ(all.text(), "");  // a missing file is the normal first run
    }
    struct Case {
        const char* name;
        std::function<flatbuffers::Offset<chk::Checkpoint>(flatbuffers::FlatBufferBuilder&)> make;
        MergeCheckpointRead::Found found;
        // The fragmented ZDM hash expected back; empty where nothing is found.
        std::string zdm;
    };
    const std::vector<Case> cases = {
        {"kind alone", [](auto& b) { return chk::CreateCheckpoint(b, chk::CheckpointKind::Merge); },
         MergeCheckpointRead::Found::NONE, ""},
        {"no iqm string",
         [](auto& b) {
             // Leaving out the last argument makes the field absent, which is not the same as an
             // empty string: a save without IQ data stores an empty one and loads back as MERGE.
             auto m = chk::CreateMergeCheckpoint(b, true, b.CreateString(kA));
             return chk::CreateCheckpoint(b, chk::CheckpointKind::Merge, 0, m);
         },
         MergeCheckpointRead::Found::NONE, ""},
        {"level N", [](auto& b) { return chk::CreateCheckpoint(b, chk::CheckpointKind::LevelN); },
         MergeCheckpointRead::Found::NONE, ""},
        {"stage one without hash",
         [](auto& b) {
             chk::Level0CheckpointBuilder z(b);
             z.add_stageComplete(true);
             const auto t = z.Finish();
             return chk::CreateCheckpoint(b, chk::CheckpointKind::Level0, t);
         },
         MergeCheckpointRead::Found::NONE, ""},
        {"stage one with hash",
         [](auto& b) {
             // FlatBuffers does not allow a string to be created while a table is being built, so
             // the string comes before the builder.
             const auto h = b.CreateString(kB);
             chk::Level0CheckpointBuilder z(b);
             z.add_stageComplete(true);
             z.add_zdm_hash(h);
             const auto t = z.Finish();
             return chk::CreateCheckpoint(b, chk::CheckpointKind::Level0, t);
         },
         MergeCheckpointRead::Found::STAGE_ONE, kB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_root(dir.str(), r, c.make);
        const auto got = load_merge_checkpoint(dir.str(), r, log);
        EXPECT_EQ(got.found, c.found);
        EXPECT_EQ(got.state.fragmentedZdmHash, c.zdm);
        // Holds for stage ONE's table too: its stageComplete flag does not mean that the merge is
        // complete.
        EXPECT_FALSE(got.state.complete);
    }
    // Bytes that are no table at all, sealed with their digest as the program seals a checkpoint:
    // nothing to resume from. Without the digest they are a damaged file, which is an error.
    for (const bool sealed : {true, false}) {
        SCOPED_TRACE(sealed);
        // Read as a FlatBuffer, the first four bytes would be a root offset far beyond these 40
        // bytes. With the 32 bytes of the digest the sealed variant has 72 bytes before
        // encryption.
        std::vector<std::uint8_t> junk(40, 0xff), cipher;
        if (sealed) {
            Digest32 digest;
            blake3_hash(junk.data(), junk.size(), digest);
            junk.insert(junk.end(), digest.begin(), digest.end());
        }
        ASSERT_TRUE(aes256cbc_encrypt(junk, r->encryption_key, r->encryption_iv, cipher, log));
        // The stream is a temporary that closes at the end of the statement, so the bytes are in
        // the file before the load below.
        std::ofstream(chk_path(dir.str(), r->basename), std::ios::binary)
            .write(reinterpret_cast<const char*>(cipher.data()), static_cast<std::streamsize>(cipher.size()));
        if (sealed) {
            EXPECT_EQ(load_merge_checkpoint(dir.str(), r, log).found, MergeCheckpointRead::Found::NONE);
        } else {
            EXPECT_THROW(load_merge_checkpoint(dir.str(), r, log), std::runtime_error);
        }
    }
    // Another key: the file does not decrypt.
    save_merge_checkpoint(dir.str(), r, {true, kA, ""}, kEmpty, "", log);
    auto other = record(false);
    try {
        load_merge_checkpoint(dir.str(), other, log);
        // Reached only when the load did not throw.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to decrypt stage 2 checkpoint");
    }
}

TEST(MergeCheckpoint, DetailsThatCannotBeWrittenKeepThePreviousCheckpoint) {
    test::TempDir dir;
    const auto log = test::logger_for_tests();
    const auto r = record(false);
    save_merge_checkpoint(dir.str(), r, {false, kA, ""}, kEmpty, "", log);
    // A hash of the whole encrypted file, so that a rewrite of the checkpoint shows even if it
    // would still load.
    const std::string before = blake3_file_hex(chk_path(dir.str(), r->basename));
    // The temporary file of the details cannot be made.
    fs::create_directories(zdc_path(dir.str(), r->basename) + ".tmp/x");
    // A directory with an entry in it now occupies the temporary name, so it can neither be opened
    // as a file nor removed by a plain remove. The save fails at the details, before it gets to
    // the checkpoint.
    try {
        save_merge_checkpoint(dir.str(), r, {true, kA, ""}, kEmpty, "", log);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to save zdc metadata during save checkpoint");
    }
    EXPECT_EQ(blake3_file_hex(chk_path(dir.str(), r->basename)), before);
    // The failed save asked for complete = true; what loads is still the state of the first save.
    EXPECT_FALSE(load_merge_checkpoint(dir.str(), r, log).state.complete);

    // The same obstacle stops a level N save, which must leave the merge checkpoint in place as
    // well.
    LevelNCheckpointState s;
    s.zdmHash = kA;
    try {
        save_level_n_checkpoint(dir.str(), r, s, log);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to save zdc metadata");
    }
    EXPECT_EQ(blake3_file_hex(chk_path(dir.str(), r->basename)), before);
}

// Uses a different value for nearly each field, one of them negative, so that swapped fields or a
// lost sign would show.
TEST(LevelNCheckpoint, RoundTripAndSelfSufficientHash) {
    test::TempDir dir;
    const auto log = test::logger_for_tests();
    const auto r = record(false);
    LevelNCheckpointState s;
    s.curFileInd = 2;
    s.curFilePos = 123456;
    s.zdmPos = 88 * 40;
    s.ti = -3;
    s.fi = 7;
    s.tz = 2;
    s.fz = 1;
    s.zoomBounds = ZoomBounds{1, 4, 0, 3};
    s.pileSize = 465;
    s.zdmHash = kA;
    save_level_n_checkpoint(dir.str(), r, s, log);
    EXPECT_EQ(r->zdmHash, kA);
    EXPECT_EQ(details_on_disk(dir.str(), r)->zdmHash, kA);

    // The next save wrote its details and stopped before its checkpoint: the details now hold
    // another hash, the checkpoint still proves its own prefix.
    r->zdmHash = kB;
    ASSERT_TRUE(write_collection_details(dir.str(), r, log, true));
    const auto got = load_level_n_checkpoint(dir.str(), r, log);
    ASSERT_EQ(got.found, LevelNCheckpointRead::Found::LEVEL_N);
    const auto& g = got.state;
    EXPECT_EQ(g.curFileInd, 2u);
    EXPECT_EQ(g.curFilePos, 123456u);
    EXPECT_EQ(g.zdmPos, 88u * 40);
    EXPECT_EQ(g.zoomBounds, (ZoomBounds{1, 4, 0, 3}));
    EXPECT_EQ(g.pileSize, 465u);
    // The hash stored in the checkpoint wins over kB, which the details now hold.
    EXPECT_EQ(g.zdmHash, kA);
    // The resume point rebuilds the last top tile from its four key numbers alone, so its size
    // reads 0.
    const auto point = g.resumePoint();
    EXPECT_EQ(point->lastTopTile->keyString(), "ti(-3) fi(7) tz(2) fz(1)");
    EXPECT_EQ(point->lastTopTile->sizeBytes, 0u);
    EXPECT_EQ(point->bounds, (ZoomBounds{1, 4, 0, 3}));
    EXPECT_EQ(point->pileSize, 465u);
}

TEST(LevelNCheckpoint, NoneAndNotLevelN) {
    test::TempDir dir;
    const auto log = test::logger_for_tests();
    const auto r = record(false);
    r->zdmHash = kB;
    test::LogCapture debug("Engine", spdlog::level::debug);
    EXPECT_EQ(load_level_n_checkpoint(dir.str(), r, log).found, LevelNCheckpointRead::Found::NONE);
    EXPECT_TRUE(debug.contains("No checkpoint found"));
    save_merge_checkpoint(dir.str(), r, {true, kA, ""}, kEmpty, "", log);
    EXPECT_EQ(load_level_n_checkpoint(dir.str(), r, log).found, LevelNCheckpointRead::Found::NOT_LEVEL_N);
    EXPECT_TRUE(debug.contains("Checkpoint is not level N"));
    // These are FlatBuffers structs, copied into the table by the add calls below, so they must
    // exist before the builders use them. The third number of the key is tz, as the last check
    // shows.
    const chk::TileKey key(1, 2, 3, 4);
    const chk::ZoomBounds zb(0, 1, 0, 1);
    // A kind-2 table without the bounds.
    write_root(dir.str(), r, [&](auto& b) {
        chk::LevelNCheckpointTableBuilder t(b);
        t.add_lastTopTile(&key);
        const auto o = t.Finish();
        return chk::CreateCheckpoint(b, chk::CheckpointKind::LevelN, 0, 0, o);
    });
    EXPECT_EQ(load_level_n_checkpoint(dir.str(), r, log).found, LevelNCheckpointRead::Found::NOT_LEVEL_N);
    // A table written without a hash takes the details' hash.
    write_root(dir.str(), r, [&](auto& b) {
        chk::LevelNCheckpointTableBuilder t(b);
        t.add_lastTopTile(&key);
        t.add_zoomBounds(&zb);
        const auto o = t.Finish();
        return chk::CreateCheckpoint(b, chk::CheckpointKind::LevelN, 0, 0, o);
    });
    // The merge save above replaced the record's hash with kEmpty. It is set again in memory only,
    // so the loader has to take it from the record it is given.
    r->zdmHash = kB;
    const auto got = load_level_n_checkpoint(dir.str(), r, log);
    EXPECT_EQ(got.found, LevelNCheckpointRead::Found::LEVEL_N);
    EXPECT_EQ(got.state.zdmHash, kB);
    // A number that was not written reads as its default, 0.
    EXPECT_EQ(got.state.curFileInd, 0u);
    EXPECT_EQ(got.state.tz, 3);
}

}  // namespace
}  // namespace zelvane

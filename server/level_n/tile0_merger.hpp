#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "data/hashing.hpp"
#include "data/iq_metadatum.hpp"
#include "data/stage_progress.hpp"
#include "data/zel_metadatum.hpp"

namespace zelvane {

class ZDCMetadata;

// Stage TWO of a job: reads stage ONE's fragmented output (the "fragmented" sub-directory of the
// input directory) and writes one ordered collection into the output directory: every tile
// position once, in (tz, fz, ti, fi) order; a position that stage ONE wrote in several partial
// copies becomes one tile, the coverage-weighted average of its copies; IQ tiles keep the first
// copy of each key.
//
// A tile present once is copied byte for byte: its chunk is checked (BLAKE3 against its record,
// FlatBuffers verifier) and never decoded. Reading, checking and merging run side by side in
// batches of bounded size, the results are appended in order, so the output does not depend on
// the number of threads and memory does not grow with the job (beyond the index held in memory).
//
// Resume: the merge checkpoint (written before the first merged file) keeps the hashes of stage
// ONE's index files; a merge that did not complete is redone from the start, one that completed
// is skipped. Runs on the job thread; only requestStop may be called from elsewhere.
class Tile0Merger {
public:
    static constexpr std::uint64_t default_fragment_limit = 2147483647;

    // fragmentLimit: the largest size an output data fragment may reach (tests use small ones).
    Tile0Merger(const std::string& inputDirectory, const std::string& outputDirectory,
                const std::shared_ptr<ZDCMetadata>& metadata, std::uint64_t fragmentLimit = default_fragment_limit);
    ~Tile0Merger();
    Tile0Merger(const Tile0Merger&) = delete;
    Tile0Merger& operator=(const Tile0Merger&) = delete;

    // Runs the stage; returns the output fragment number reached (0 when the checkpoint says the
    // merge is complete). Throws std::runtime_error on every failure.
    std::uint64_t process(StageProgress& progress);
    void requestStop();

    // True when the merge checkpoint says the merge is complete; restores the stage-one hashes
    // from the checkpoint and proves the fragmented index files unchanged.
    bool loadCheckpoint();
    void saveCheckpoint(bool complete);

    // Test hooks: stop by itself after `count` output tiles (spectrogram and IQ together), and a
    // call made right before the final check of the merged index files.
    void stopAfterOutputs(std::uint64_t count) { stopAfter = count; }
    // Called on the job thread after each output tile is appended, with the count so far.
    void setOnOutput(std::function<void(std::uint64_t)> fn) { onOutput = std::move(fn); }
    void setBeforeFinalCheck(std::function<void()> fn) { beforeFinalCheck = std::move(fn); }

private:
    struct InputFragment {
        int fd = -1;
        std::uint64_t size = 0;
        std::string path;
    };
    // One output tile of a batch: the records of its copies and the bytes to append.
    struct Prepared {
        std::size_t first = 0;  // index of its first record in the walk
        std::size_t count = 0;  // copies
        std::vector<std::uint8_t> bytes;
        Digest32 hash{};
    };

    void mergeZDS(StageProgress& progress);
    void mergeIQ(StageProgress& progress);
    // Opens every fragment the records name, before any read. Throws naming the file.
    template <typename Records>
    void openInputs(const Records& records, bool iq);
    void closeInputs();
    // Reads a chunk and checks its length, its BLAKE3 and its table. changedText: the user-facing
    // error for bytes that differ from what stage ONE wrote.
    void readChunk(std::uint64_t file, std::uint64_t start, std::uint64_t size, const Digest32& hash,
                   const std::string& key, bool iq, const char* changedText, std::vector<std::uint8_t>& out) const;
    void prepareTile(const std::vector<ZelMetadatumPtr>& records, Prepared& out) const;
    void prepareIQ(const std::vector<IQMetadatumPtr>& records, Prepared& out) const;
    bool stopNow();
    void afterOutput();
    // Creates (empties) a walk's output data fragment 0 and its index; throws "Unable to open .{}
    // file {}" with the kind and the output fragment number.
    void createOutputs(const std::string& data, const char* dataKind, const std::string& index,
                       const char* indexKind) const;
    void finalCheck(const std::string& path, const std::string& expected, const char* what) const;

    std::atomic<bool> stop{false};
    std::string inputDirectory;
    std::string outputDirectory;
    std::shared_ptr<ZDCMetadata> metadata;
    std::string basename;
    std::uint64_t outputFileIndex = 0;
    bool enableIQ = false;
    std::string stageOneZdmHash;
    std::string stageOneIqmHash;
    std::shared_ptr<spdlog::logger> logger;
    std::map<std::uint64_t, InputFragment> inputs;
    int tileHeight = 0;
    int tileWidth = 0;
    double gridSec = 0.0;
    double gridHz = 0.0;
    std::uint64_t fragmentLimit = default_fragment_limit;
    // Running hashes of the merged index files (hex), as each walk leaves them.
    std::string zdmHashText;
    std::string iqmHashText;
    std::uint64_t outputs = 0;
    std::uint64_t stopAfter = 0;
    std::function<void()> beforeFinalCheck;
    std::function<void(std::uint64_t)> onOutput;
};

}  // namespace zelvane

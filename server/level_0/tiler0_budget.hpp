#pragma once

#include <cstdint>
#include <string>

#include <spdlog/logger.h>

#include "config/config_struct.hpp"

namespace zelvane {

// The memory budget taken from the configuration, in decimal gigabytes.
struct MemoryBudget {
    float budget_gb = 0.0f;    // never above 80 % of the available memory
    float shown_value = 0.0f;  // the first value of the info line (percent or GB)
    bool percent = false;      // which info line: "Using {}% ..." or "Using {} GB ..."
};

// Budget for the given method, limit and available memory (all single precision, as configured).
// Throws "Invalid memory limit method" for a method outside 0..3 and "Not enough memory available"
// when the budget is not greater than 0.
MemoryBudget budget_from_config(std::int32_t method, float limit, float available_gb);

// The budget of a stage that was given none: the configuration's method and limit (read under the
// configuration lock, as the configuration dialog may be writing) against the memory available now,
// with the two info lines "Available memory: {} GB" and "Using ..." on the stage's logger.
float configured_budget_gb(spdlog::logger& logger);

// Bytes a tile pixel takes in the tiles themselves: power and coverage of a spectrogram tile, and
// two complex polarisations and coverage of an IQ tile.
inline constexpr double kSpectrogramPixelBytes = 5.0;
inline constexpr double kIqPixelBytes = 17.0;

// Frequency tiles handled in one pass when the budget is spent on the tiles alone: 5 bytes per tile
// pixel for spectrogram output, 22 with IQ tiles as well. Never below 1. The stage itself plans
// with tiles_per_pass_within, which counts everything else it holds as well.
std::uint64_t tiles_per_pass_for(float budget_gb, std::int64_t tile_height, std::int64_t tile_width, bool enable_iq);

// Threads that draw and encode tiles side by side (each with its own scratch).
unsigned stage_one_threads();

// The sizes of stage ONE that its memory follows.
struct StageOneSizes {
    std::int64_t tileHeight = 0;
    std::int64_t tileWidth = 0;
    bool enableIQ = false;
    std::uint64_t nfft = 0;
    std::uint64_t batchRows = 10;
    double tilesPerChannel = 0;              // tiles across one channel (channel width / tile width in Hz)
    double batchPixelRows = 0;               // tile rows that one batch of FFT rows covers
    std::uint64_t channelCount = 0;          // channels of the recording: no pass decodes more
    std::uint64_t blockBytesPerChannel = 0;  // raw bytes of one channel in one block
    std::uint64_t samplesPerChannel = 0;     // samples of one channel (one polarisation) in a block
    unsigned threads = 1;                    // threads that draw and encode tiles
    unsigned readAheadBlocks = 0;            // blocks read ahead of the one in hand
    bool bandStartsOnTile = false;           // the band's lower edge is a tile edge
};

// What the stage holds at its peak, in bytes, by what each share grows with. A pass of T tiles
// decodes channelsFor(T) channels and holds bytesFor(T) bytes.
struct StageOneMemory {
    // Per frequency tile of a pass: the spectrogram tile (kSpectrogramPixelBytes a pixel) and its
    // warp scratch; with IQ output the IQ tile (kIqPixelBytes a pixel), its warp scratch and the
    // copies of the IQ column that every checkpoint carries (snapshot, builder, plain and cipher text).
    double perTile = 0;
    // Per decoded channel: its share of the raw block and of the decoded samples (both
    // polarisations, and their split copies), the spectrum maker's frames, window, transform
    // buffers, spectrum, IQ and coverage rows, the batch kept for a redraw, the checkpoint's
    // copies of that batch and of the frames, and with IQ output the channel's partial edge tile.
    double perChannel = 0;
    // Per channel for every block read ahead of the one in hand (raw and decoded share).
    double readAheadPerChannel = 0;
    // Per thread that draws or encodes: warp maps, the quantised image and its PNGs, the chunk
    // in flight and the chunk waiting to be appended.
    double perThread = 0;
    // The stage's own share outside its buffers: code, libraries, thread pool, allocator slack.
    double fixed = 0;
    unsigned threads = 1;
    std::uint64_t channelCount = 0;
    double tilesPerChannel = 0;
    // Every channel spans a whole number of tiles and the band starts on a tile edge: a pass of a
    // multiple of that number lies on channel edges, and the channels that merely touch it are
    // left out of it.
    bool wholeChannels = false;

    // Channels a pass of `tiles` tiles decodes at most: those it spans, one cut at each edge; a
    // pass of whole channels decodes just its own.
    double channelsFor(std::uint64_t tiles) const;
    double bytesFor(std::uint64_t tiles) const;
};

// The stage's own share outside its buffers (measured by bench_tiler0).
inline constexpr double kStageOneFixedBytes = 160.0 * 1024 * 1024;

StageOneMemory stage_one_memory(const StageOneSizes& sizes);

// The most tiles a pass can hold with bytesFor within the budget (bytes); never below 1. Where
// passes of whole channels are possible, the widest such pass within the budget is taken when
// it holds at least one channel (rather than a wider pass that cuts one).
std::uint64_t tiles_per_pass_within(double budget_bytes, const StageOneMemory& memory);

// Passes of whole channels: when every channel spans exactly k tiles and the band starts on a tile
// edge (bandStartsOnTile), a width of at least k tiles becomes the largest multiple of k within it,
// so that pass edges fall on channel edges and no channel is decoded in two passes. Otherwise the
// width is kept.
std::uint64_t align_to_channels(std::uint64_t tiles, double tilesPerChannel, bool bandStartsOnTile);

}  // namespace zelvane

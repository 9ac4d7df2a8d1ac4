#include "level_0/tiler0_budget.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include <opencv2/core/utility.hpp>

#include "config/config.hpp"
#include "config/config_lock.hpp"
#include "data/utilities.hpp"
#include "level_0/guppi_to_spectrum.hpp"
#include "tile_store/stage_threads.hpp"

namespace zelvane {

float configured_budget_gb(spdlog::logger& logger) {
    const auto cfg = Config::get_config_struct();
    const auto avail = static_cast<float>(get_available_memory_gb());
    logger.info("Available memory: {} GB", avail);
    MemoryLimitMethod method{};
    float limit = 0.0f;
    {
        std::shared_lock lock(config_record_mutex());
        method = cfg->server.engine.memory_limit_method;
        limit = cfg->server.engine.memory_limit;
    }
    const MemoryBudget b = budget_from_config(static_cast<std::int32_t>(method), limit, avail);
    if (b.percent) {
        logger.info("Using {}% of available memory: {} GB", b.shown_value, b.budget_gb);
    } else {
        logger.info("Using {} GB of available memory: {} GB", b.shown_value, b.budget_gb);
    }
    return b.budget_gb;
}

MemoryBudget budget_from_config(std::int32_t method, float limit, float available_gb) {
    const float cap = 0.8f;
    MemoryBudget b;
    switch (method) {
        case 0:
            b.budget_gb = std::min(limit / 100.0f, cap) * available_gb;
            b.shown_value = limit;
            b.percent = true;
            break;
        case 1:
            b.budget_gb = std::min((100.0f - limit) / 100.0f, cap) * available_gb;
            b.shown_value = 100.0f - limit;
            b.percent = true;
            break;
        case 2:
            b.budget_gb = std::min(cap * available_gb, limit);
            b.shown_value = limit;
            break;
        case 3:
            b.budget_gb = std::min(cap * available_gb, available_gb - limit);
            b.shown_value = limit;
            break;
        default: throw std::runtime_error("Invalid memory limit method");
    }
    // A NaN budget compares false as well and is refused the same way.
    if (!(b.budget_gb > 0.0f)) throw std::runtime_error("Not enough memory available");
    return b;
}

std::uint64_t tiles_per_pass_for(float budget_gb, std::int64_t tile_height, std::int64_t tile_width, bool enable_iq) {
    const double bytes_per_pixel = kSpectrogramPixelBytes + (enable_iq ? kIqPixelBytes : 0.0);
    const double pixels = static_cast<double>(tile_height) * static_cast<double>(tile_width);
    if (!(pixels > 0.0)) return 1;
    const double m = static_cast<double>(budget_gb) * 1e9 / (pixels * bytes_per_pixel);
    if (!(m > 1.0)) return 1;
    // Keep a huge budget (or a tiny tile) from overflowing the conversion.
    if (m >= 1e18) return static_cast<std::uint64_t>(1e18);
    return static_cast<std::uint64_t>(m);
}

unsigned stage_one_threads() {
    // The tiles are drawn and encoded on the library's thread pool (plain threads under the race
    // detector): whichever is larger bounds the scratch in use at once.
    const auto cores = static_cast<unsigned>(std::min<std::uint64_t>(usable_cores(), 1u << 16));
    const auto pool = static_cast<unsigned>(std::max(1, cv::getNumThreads()));
    return std::max({1u, cores, pool});
}

namespace {

// Copies of what a checkpoint carries while it is saved: the content itself (a snapshot or the
// tiler's scratch), the builder's buffer at its peak (it doubles as it grows), the plain text
// taken from it and the cipher text.
constexpr double kCheckpointCopies = 5.0;
// Bytes a tile pixel takes while one thread encodes a spectrogram tile: the quantised image and
// thresholded mask (1 each), the image and mask PNGs (up to 1 each and a little for incompressible
// data), the chunk built of them (about 2) and the chunk of the same wave waiting to be appended
// (about 2).
constexpr double kEncodePixelBytes = 9.0;
// The same for an IQ tile: the 4-channel quantised image (4), thresholded mask (1), the split
// planes, log magnitudes and phases of both polarisations (24), the four 8-bit planes (4), the
// PNGs (about 5), the chunk (about 5) and the chunk waiting to be appended (about 5), rounded up.
constexpr double kIqEncodePixelBytes = 56.0;
// Bytes of one decoded complex sample of one polarisation.
constexpr double kSampleBytes = 8.0;

}  // namespace

namespace {

// Whether tilesPerChannel is a whole number of tiles that a pass width can be a multiple of.
bool whole_tiles_per_channel(double tilesPerChannel) {
    return tilesPerChannel >= 1.0 && tilesPerChannel == std::floor(tilesPerChannel) && tilesPerChannel <= 1e15;
}

}  // namespace

double StageOneMemory::channelsFor(std::uint64_t tiles) const {
    const auto all = static_cast<double>(channelCount);
    if (!(tilesPerChannel > 0)) return all;
    if (wholeChannels && whole_tiles_per_channel(tilesPerChannel)) {
        const auto k = static_cast<std::uint64_t>(tilesPerChannel);
        if (tiles % k == 0) return std::min(all, static_cast<double>(tiles / k));
    }
    // A span of L channel widths meets at most floor(L) + 2 channels: those it reaches into, and
    // where an edge falls on a channel edge, the channel beyond that merely touches it.
    const double spanned = std::floor(static_cast<double>(tiles) / tilesPerChannel) + 2.0;
    return std::min(all, spanned);
}

double StageOneMemory::bytesFor(std::uint64_t tiles) const {
    return fixed + static_cast<double>(threads) * perThread + static_cast<double>(tiles) * perTile +
           channelsFor(tiles) * (perChannel + readAheadPerChannel);
}

StageOneMemory stage_one_memory(const StageOneSizes& s) {
    StageOneMemory m;
    const double h = static_cast<double>(std::max<std::int64_t>(0, s.tileHeight));
    const double w = static_cast<double>(std::max<std::int64_t>(0, s.tileWidth));
    const double px = h * w;
    // Tile rows a batch is warped into (its rows, the interpolation margin of the warp); a band of
    // more than half the tile is warped whole.
    double band = std::min(h, std::ceil(std::max(0.0, s.batchPixelRows)) + 5.0);
    if (band * 2 > h) band = h;
    const double bandPx = band * w;
    const double n = static_cast<double>(s.nfft);
    const double r = static_cast<double>(s.batchRows);
    const double samples = static_cast<double>(s.samplesPerChannel);
    const double raw = static_cast<double>(s.blockBytesPerChannel);

    m.perTile = px * kSpectrogramPixelBytes + bandPx * kSpectrogramPixelBytes;
    const double iqTile = px * kIqPixelBytes + bandPx * kIqPixelBytes + kCheckpointCopies * px * kIqPixelBytes;
    if (s.enableIQ) m.perTile += iqTile;

    // Raw share, decoded samples (two polarisations) and their split copies.
    m.perChannel = raw + 2 * samples * kSampleBytes * 2;
    // Per bin: frames of both polarisations (16), windowed frames and transform output of each
    // polarisation (8 each, both polarisations transformed side by side), the window (8), the Stokes
    // I row and polarisation 1's power row (4 each) and the transform's own buffers (16).
    m.perChannel += n * (16 + 2 * 8 + 2 * 8 + 8 + 4 + 4 + 16);
    // Per bin of a batch row: spectrum (4), IQ rows of both polarisations (16), coverage (1), the
    // batch kept for a redraw after a save (4) and the two power rows of a row transformed beside
    // the first of a block (8).
    m.perChannel += r * n * (4 + 16 + 1 + 4 + 8);
    // What a checkpoint carries of them: the redraw batch and the frames.
    m.perChannel += kCheckpointCopies * (r * n * 4 + n * 16);
    // Each channel's IQ tiles begin and end at its own edges: one partial tile more per channel.
    if (s.enableIQ) m.perChannel += iqTile;
    m.readAheadPerChannel = static_cast<double>(s.readAheadBlocks) * (raw + 2 * samples * kSampleBytes);

    // Warp maps of the band (thread-local: 4 bytes of positions and 2 of weights a pixel) and the
    // encoding of one tile at a time.
    m.perThread = bandPx * 6 + px * kEncodePixelBytes + (s.enableIQ ? px * kIqEncodePixelBytes : 0.0);
    // Rows of a block transformed side by side: each thread windows and transforms a channel of
    // them in buffers of its own, its windowed frame and transform output (16 bytes a bin) and a
    // plan with its buffers (16). A row whose transforms wait for the next rows' holds its frames
    // (windowed where they lie) and transform outputs of both polarisations (32), its two power
    // rows (8) and two plans with their buffers (32); the rows waiting, times their channels, are
    // at most half the threads or the run of rows of one channel (all 7 of 7 threads).
    const double threads = static_cast<double>(std::max(1u, s.threads));
    m.perThread += n * (32 + 8 + 32) * waiting_row_channels_within(s.threads, s.batchRows) / threads;
    m.fixed = kStageOneFixedBytes;
    m.threads = std::max(1u, s.threads);
    m.channelCount = std::max<std::uint64_t>(1, s.channelCount);
    m.tilesPerChannel = s.tilesPerChannel;
    m.wholeChannels = s.bandStartsOnTile && whole_tiles_per_channel(s.tilesPerChannel);
    return m;
}

namespace {

// The largest n in [1, most] with fits(n), for a fits that holds up to some n and not beyond; 0
// when fits(1) does not hold.
template <typename Fits>
std::uint64_t largest_fitting(std::uint64_t most, const Fits& fits) {
    if (most == 0 || !fits(1)) return 0;
    std::uint64_t lo = 1;
    std::uint64_t hi = std::min<std::uint64_t>(most, 2);
    while (hi < most && fits(hi)) {
        lo = hi;
        hi = std::min(most, hi * 2);
    }
    if (fits(hi)) return hi;
    while (hi - lo > 1) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (fits(mid)) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace

std::uint64_t tiles_per_pass_within(double budget_bytes, const StageOneMemory& memory) {
    constexpr std::uint64_t kMost = 1000000000000000000ull;
    // Any width, each pass counted with a cut channel at both edges (this count grows with the
    // width, so the largest that fits is found by bisection).
    StageOneMemory cut = memory;
    cut.wholeChannels = false;
    const std::uint64_t any = std::max<std::uint64_t>(1, largest_fitting(kMost, [&](std::uint64_t t) {
                                                          return cut.bytesFor(t) <= budget_bytes;
                                                      }));
    if (!memory.wholeChannels) return any;
    // Passes of whole channels hold only their own channels: the most channels within the budget.
    const auto k = static_cast<std::uint64_t>(memory.tilesPerChannel);
    const std::uint64_t channels = largest_fitting(kMost / k, [&](std::uint64_t c) {
        return memory.bytesFor(c * k) <= budget_bytes;
    });
    // A wider pass of cut channels would cut a channel in two passes: whole channels come first.
    return channels > 0 ? channels * k : any;
}

std::uint64_t align_to_channels(std::uint64_t tiles, double tilesPerChannel, bool bandStartsOnTile) {
    if (!bandStartsOnTile || !(tilesPerChannel >= 1.0) || tilesPerChannel != std::floor(tilesPerChannel) ||
        tilesPerChannel > 1e15) {
        return tiles;
    }
    const auto k = static_cast<std::uint64_t>(tilesPerChannel);
    if (tiles < k) return tiles;
    return tiles / k * k;
}

}  // namespace zelvane

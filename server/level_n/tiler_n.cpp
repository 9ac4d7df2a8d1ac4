#include "level_n/tiler_n.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include "config/logger_registry.hpp"
#include "data/stage_progress.hpp"
#include "data/zdc_metadata.hpp"
#include "tile_store/side_by_side.hpp"
#include "tile_store/tile_chunk.hpp"
#include "level_0/tiler0_budget.hpp"
#include "level_n/level_n_checkpoint.hpp"
#include "level_n/tiler_n_budget.hpp"
#include "tile_chunk_generated.h"

namespace fs = std::filesystem;

namespace zelvane {

namespace {

// dB <-> natural log of power: dB = ln(p) x 10 / ln 10, with the single-precision constant.
constexpr double kDbPerNeper = 4.342944622039795;
constexpr double kNeperPerDb = 0.23025851974375852;
std::size_t batch_size(std::int64_t height, std::int64_t width) {
    return tiler_n_batch_size(height, width, cv::getNumThreads());
}

ZelMetadatumPtr key_of(std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz) {
    return std::make_shared<ZelMetadatum>(ti, fi, tz, fz);
}

// The children of a tile: two at the level below in time (tz > 0) or in frequency (tz = 0, fz > 0).
int children_of(const ZelMetadatum& k, ZelMetadatum out[2]) {
    if (k.tz > 0) {
        out[0] = ZelMetadatum(2 * k.ti, k.fi, k.tz - 1, k.fz);
        out[1] = ZelMetadatum(2 * k.ti + 1, k.fi, k.tz - 1, k.fz);
        return 2;
    }
    if (k.fz > 0) {
        out[0] = ZelMetadatum(k.ti, 2 * k.fi, 0, k.fz - 1);
        out[1] = ZelMetadatum(k.ti, 2 * k.fi + 1, 0, k.fz - 1);
        return 2;
    }
    return 0;
}

// The library's element-wise kernels finish an array whose length is not a multiple of their
// vector width with a scalar loop; work split into parts of a multiple of 64 elements (and an image
// of such a length) meets no such ending anywhere, so it gives every pixel as the whole image
// would.
constexpr std::size_t kWholeVectors = 64;
bool splits_exactly(std::size_t elements, std::size_t part) {
    return elements % kWholeVectors == 0 && part % kWholeVectors == 0;
}

// Power (linear) to 8 bits: dB x scale + offset, rounded and saturated. Pixels without power (the
// half of a parent whose child is missing) have no logarithm; they take the range floor, 0.
void quantise_part(const cv::Mat& power, double scale, double offset, cv::Mat& work, cv::Mat& zero, cv::Mat& out) {
    cv::compare(power, 0.0, zero, cv::CMP_LE);
    const bool anyZero = cv::countNonZero(zero) > 0;
    power.copyTo(work);
    if (anyZero) work.setTo(1.0f, zero);
    cv::log(work, work);
    work.convertTo(work, CV_32F, kDbPerNeper);
    work.convertTo(out, CV_8U, scale, offset);
    if (anyZero) out.setTo(0, zero);
}

// The same a band of rows at a time, so that each band stays in the core's cache through all the
// steps; a band with power everywhere (most of them) skips the search for pixels without it.
void quantise_power(const cv::Mat& power, double scale, double offset, cv::Mat& work, cv::Mat& zero, cv::Mat& out) {
    const int rows = std::max(1, 65536 / std::max(1, power.cols));
    const auto cols = static_cast<std::size_t>(power.cols);
    if (!power.isContinuous() || !splits_exactly(power.total(), cols * static_cast<std::size_t>(rows))) {
        quantise_part(power, scale, offset, work, zero, out);
        return;
    }
    out.create(power.size(), CV_8U);
    for (int r = 0; r < power.rows; r += rows) {
        const cv::Range band(r, std::min(power.rows, r + rows));
        const cv::Mat in = power.rowRange(band);
        cv::Mat to = out.rowRange(band);
        double least = 0.0;
        cv::minMaxIdx(in, &least, nullptr);
        if (!(least > 0.0)) {
            quantise_part(in, scale, offset, work, zero, to);
            continue;
        }
        cv::log(in, work);
        work.convertTo(work, CV_32F, kDbPerNeper);
        work.convertTo(to, CV_8U, scale, offset);
    }
}

// Stored 8 bits back to linear power: dB = (v - offset) / scale, then e^(dB x ln 10 / 10). Every
// pixel depends on its byte alone, so the 256 values are computed once (by the same steps) and
// looked up.
void dequantise(const cv::Mat& stored, double alpha, float beta, cv::Mat& out) {
    if (!splits_exactly(stored.total(), 256)) {
        stored.convertTo(out, CV_32F, alpha, beta);
        out.convertTo(out, CV_32F, kNeperPerDb);
        cv::exp(out, out);
        return;
    }
    cv::Mat bytes(1, 256, CV_8U), table;
    for (int v = 0; v < 256; ++v) bytes.at<std::uint8_t>(v) = static_cast<std::uint8_t>(v);
    bytes.convertTo(table, CV_32F, alpha, beta);
    table.convertTo(table, CV_32F, kNeperPerDb);
    cv::exp(table, table);
    cv::LUT(stored, table, out);
}

// Runs of equal rows are worked once only where a row is a whole number of the kernels' vector
// blocks: a row then meets every kernel above as it does inside the whole tile, so each pixel comes
// out the same however many rows are worked together.
bool rows_can_run(std::int64_t width) { return width > 0 && width % static_cast<std::int64_t>(kWholeVectors) == 0; }

// The runs of rows equal to the row before them in every one of the 8-bit images: rowOf[r] is the
// run of row r, first[k] the first row of run k. rowOf is left empty when no row repeats the one
// before it.
void row_runs(const cv::Mat* const images[], int count, std::vector<int>& rowOf, std::vector<int>& first) {
    const int rows = images[0]->rows;
    const auto bytes = static_cast<std::size_t>(images[0]->cols) * images[0]->elemSize();
    rowOf.resize(static_cast<std::size_t>(rows));
    first.clear();
    for (int r = 0; r < rows; ++r) {
        bool same = r > 0;
        for (int i = 0; same && i < count; ++i)
            same = std::memcmp(images[i]->ptr(r), images[i]->ptr(r - 1), bytes) == 0;
        if (!same) first.push_back(r);
        rowOf[static_cast<std::size_t>(r)] = static_cast<int>(first.size()) - 1;
    }
    if (static_cast<int>(first.size()) == rows) rowOf.clear();
}

// The rows of `from` named by `rows`, in that order.
void gather_rows(const cv::Mat& from, const std::vector<int>& rows, cv::Mat& to) {
    to.create(static_cast<int>(rows.size()), from.cols, from.type());
    const auto bytes = static_cast<std::size_t>(from.cols) * from.elemSize();
    for (std::size_t j = 0; j < rows.size(); ++j) std::memcpy(to.ptr(static_cast<int>(j)), from.ptr(rows[j]), bytes);
}

// Every row of a tile from the rows it holds once.
void expand_rows(const cv::Mat& held, const std::vector<int>& rowOf, cv::Mat& to) {
    to.create(static_cast<int>(rowOf.size()), held.cols, held.type());
    const auto bytes = static_cast<std::size_t>(held.cols) * held.elemSize();
    for (std::size_t r = 0; r < rowOf.size(); ++r) std::memcpy(to.ptr(static_cast<int>(r)), held.ptr(rowOf[r]), bytes);
}

int row_of(const InflatedZDS& t, int r) { return t.rowOf.empty() ? r : t.rowOf[static_cast<std::size_t>(r)]; }

}  // namespace

ZelMetadatumSetPtr copyTileSet(const ZelMetadatumSetPtr& set) { return std::make_shared<ZelMetadatumSet>(*set); }

TilerN::TilerN(const std::shared_ptr<ZDCMetadata>& metadata_, const std::string& directory, float memoryGB,
               std::uint64_t fragmentLimit)
    : metadata(metadata_), logger(spdlog::get("Stage3")) {
    if (!logger) throw std::runtime_error("Logger Stage3 not found");
    if (!metadata) throw std::runtime_error("TilerN needs the collection details");
    basename = metadata->basename;
    tileHeight = metadata->tileSize.height;
    tileWidth = metadata->tileSize.width;
    tileSet = std::make_shared<ZelMetadatumSet>();
    if (tileHeight <= 0 || tileWidth <= 0 || tileHeight > 65536 || tileWidth > 65536) {
        throw std::runtime_error(fmt::format("Unusable tile size {} x {}", tileHeight, tileWidth));
    }

    // A stage without its directory cannot run; refuse here rather than leave a half-made object.
    std::error_code ec;
    if (!fs::exists(directory, ec)) {
        const std::string text = fmt::format("Output path {} does not exist", directory);
        logger->error(text);
        throw std::runtime_error(text);
    }
    if (!fs::is_directory(directory, ec)) {
        const std::string text = fmt::format("Input path {} is not a directory", directory);
        logger->error(text);
        throw std::runtime_error(text);
    }

    writer = std::make_shared<TileNWriter>(directory, metadata, fragmentLimit);
    tileSet = writer->prepare();
    findLevel0Range();
    timeZoomLimit = maxTimeZoom();
    freqZoomLimit = maxFreqZoom();
    logger->debug("Max time zoom: {}. Max freq zoom: {}", timeZoomLimit, freqZoomLimit);

    const float budget = memoryGB > 0.0f ? memoryGB : configured_budget_gb(*logger);
    maxTilesPerChunk = tiler_n_working_set_tiles(static_cast<double>(budget) * 1e9, tileHeight, tileWidth,
                                                 batch_size(tileHeight, tileWidth), tileSet->size());
    logger->debug("Max tiles per chunk: {}", maxTilesPerChunk);
}

TilerN::~TilerN() = default;

void TilerN::requestStop() { stopFlag.exchange(true); }

void TilerN::findLevel0Range() {
    minTi = std::numeric_limits<std::int64_t>::max();
    maxTi = std::numeric_limits<std::int64_t>::min();
    minFi = std::numeric_limits<std::int64_t>::max();
    maxFi = std::numeric_limits<std::int64_t>::min();
    for (const auto& t : *tileSet) {
        if (t->tz != 0 || t->fz != 0) continue;
        minTi = std::min(minTi, t->ti);
        maxTi = std::max(maxTi, t->ti);
        minFi = std::min(minFi, t->fi);
        maxFi = std::max(maxFi, t->fi);
    }
    logger->debug("L0 time ind range: {} - {}", minTi, maxTi);
    logger->debug("L0 freq ind range: {} - {}", minFi, maxFi);
    // Indices come from the index file: a grid too wide to walk level by level is refused.
    if (minTi < 0 || minFi < 0 || maxTi - minTi > (std::int64_t{1} << 40) || maxFi - minFi > (std::int64_t{1} << 40)) {
        throw std::runtime_error(
            fmt::format("Level 0 tile indices {}-{} x {}-{} are out of range", minTi, maxTi, minFi, maxFi));
    }
}

std::int64_t TilerN::maxZoom(std::int64_t a, std::int64_t b) {
    logger->debug("calculate the max zoom between {} and {}", a, b);
    if (a + 1 >= b) return 0;
    std::int64_t k = 0;
    for (std::int64_t j = 1; j < 63; ++j) {
        if (!((a >> j) + 1 < (b >> j))) break;
        k = j;
    }
    return k;
}

std::int64_t TilerN::maxTimeZoom() { return maxZoom(minTi, maxTi); }
std::int64_t TilerN::maxFreqZoom() { return maxZoom(minFi, maxFi); }

ZelMetadatumSetPtr TilerN::computeToGenerate(const ZelMetadatumSetPtr& known) {
    auto result = copyTileSet(known);
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    // A parent exists where one of its two children does: each level follows from the tiles of the
    // level below, so the work is linear in the number of tiles, however sparse the grid.
    for (std::int64_t tz = 0; tz <= timeZoomLimit; ++tz) {
        for (std::int64_t fz = 0; fz <= freqZoomLimit; ++fz) {
            std::uint64_t count = 0;
            if (tz == 0 && fz == 0) {
                const auto from = result->lower_bound(key_of(lo, lo, 0, 0));
                const auto to = result->upper_bound(key_of(hi, hi, 0, 0));
                count = static_cast<std::uint64_t>(std::distance(from, to));
            } else {
                const std::int64_t ctz = tz > 0 ? tz - 1 : 0;
                const std::int64_t cfz = tz > 0 ? fz : fz - 1;
                const auto from = result->lower_bound(key_of(lo, lo, ctz, cfz));
                const auto to = result->upper_bound(key_of(hi, hi, ctz, cfz));
                ZelMetadatumSet parents;
                for (auto it = from; it != to; ++it) {
                    const auto& child = *it;
                    parents.insert(tz > 0 ? key_of(child->ti >> 1, child->fi, tz, fz)
                                          : key_of(child->ti, child->fi >> 1, 0, fz));
                }
                for (const auto& key : parents) {
                    if (!result->insert(key).second)
                        logger->warn("Tile {} already existed in to_generate!", key->keyString());
                    ++count;
                }
            }
            logger->debug("Level ({}, {}) should end up with {} tiles", tz, fz, count);
        }
    }
    for (const auto& t : *known) {
        if (result->erase(t) == 0) logger->warn("Tile {} not in to_generate!", t->keyString());
    }
    return result;
}

std::uint64_t TilerN::chooseZoomBounds(ZoomBounds& bounds, const ZelMetadatumSetPtr& remaining) {
    if (remaining->empty()) throw std::runtime_error("Impossible condition");
    const auto& first = *remaining->begin();
    bounds.tzMin = bounds.tzMax = std::max<std::int64_t>(first->tz, 1) - 1;
    bounds.fzMin = bounds.fzMax = std::max<std::int64_t>(first->fz, 1) - 1;
    for (const auto& t : *remaining) {
        bounds.tzMax = std::max(bounds.tzMax, t->tz);
        bounds.fzMax = std::max(bounds.fzMax, t->fz);
    }
    std::uint64_t pile = pile_size(bounds);
    if (pile == 0) throw std::runtime_error("Impossible condition");
    while (maxTilesPerChunk < pile) {
        const std::int64_t dt = bounds.tzMax - bounds.tzMin;
        const std::int64_t df = bounds.fzMax - bounds.fzMin;
        if (dt > df) {
            --bounds.tzMax;
        } else {
            --bounds.fzMax;
        }
        pile = pile_size(bounds);
        if (pile == 0) throw std::runtime_error("Impossible condition");
    }
    logger->debug("Using time zoom {}-{} and freq zoom {}-{} to generate up to {} tiles", bounds.tzMin, bounds.tzMax,
                  bounds.fzMin, bounds.fzMax, pile);
    return pile;
}

ZelMetadatumSetPtr TilerN::findTopTiles(const ZoomBounds& bounds, const ZelMetadatumSetPtr& remaining) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    const auto from = remaining->lower_bound(key_of(lo, lo, bounds.tzMax, bounds.fzMax));
    const auto to = remaining->upper_bound(key_of(hi, hi, bounds.tzMax, bounds.fzMax));
    auto tops = std::make_shared<ZelMetadatumSet>(from, to);
    logger->debug("Found {} tiles in top level", tops->size());
    if (!tops->empty()) logger->debug("Lower bound: {}", (*tops->begin())->keyString());
    if (to == remaining->end()) {
        logger->debug("Upper bound: end");
    } else {
        logger->debug("Upper bound: {}", (*to)->keyString());
    }
    return tops;
}

std::int64_t TilerN::process(StageProgress& progress) {
    logger->debug("{} tiles already generated", tileSet->size());
    if (tileSet->empty()) return writer->getCurFileInd();
    const auto toGenerate = computeToGenerate(tileSet);
    const double total = static_cast<double>(toGenerate->size());
    auto remaining = copyTileSet(toGenerate);
    logger->debug("{} tiles to generate", remaining->size());

    ZoomBounds bounds;
    auto checkpoint = writer->loadCheckpoint(remaining, tileSet);
    if (checkpoint) {
        logger->debug("Loaded checkpoint");
        bounds = checkpoint->bounds;
        logger->debug("Next bounds: {}", bounds.toString());
    } else {
        logger->debug("No checkpoint found");
    }
    logger->debug("{} tiles remaining to generate", remaining->size());
    const auto share_done = [&] {
        return total > 0 ? (1.0 - static_cast<double>(remaining->size()) / total) * 100.0 : 100.0;
    };

    while (!remaining->empty()) {
        if (stopping()) {
            logger->info("Stop requested");
            break;
        }
        logger->debug("{} tiles remaining to generate. {}% left", remaining->size(),
                      static_cast<double>(remaining->size()) * 100.0 / total);
        progress.value.store(share_done(), std::memory_order_relaxed);
        const bool resumed = checkpoint != nullptr;
        const std::size_t before = remaining->size();
        const std::uint64_t pile = resumed ? checkpoint->pileSize : chooseZoomBounds(bounds, remaining);
        logger->debug("Next bounds: {}", bounds.toString());
        const auto tops = findTopTiles(bounds, remaining);
        if (tops->empty()) {
            logger->debug("No top tiles found");
            if (checkpoint) {
                logger->debug("skipped to head of checkpoint");
                checkpoint.reset();
                continue;
            }
            throw std::runtime_error(fmt::format("Stage three found no top tile for bounds {}; {} tiles remain",
                                                 bounds.toString(), remaining->size()));
        }
        // The pass's piles as one list of work: a pile's first tiles are begun while the pile
        // before it finishes, and each pile's checkpoint follows the append of its last tile.
        std::vector<PileItem> items;
        std::vector<PileSpan> piles;
        std::size_t position = 0;
        for (const auto& top : *tops) {
            if (checkpoint) {
                if (metadatum_less_equal(top, checkpoint->lastTopTile)) {
                    logger->debug("Skipping tile {} because of checkpoint {}", top->keyString(),
                                  checkpoint->lastTopTile->keyString());
                    ++position;
                    continue;
                }
                logger->debug("skipped to head of checkpoint");
                checkpoint.reset();
            }
            PileSpan span;
            span.position = position++;
            span.of = tops->size();
            span.top = top;
            span.begin = items.size();
            addPileItems(top, bounds, remaining, items);
            span.end = items.size();
            piles.push_back(std::move(span));
        }
        bool stopped = false;
        const auto pileDone = [&](std::size_t p) {
            if (stopping()) {
                logger->info("Stop requested");
                stopped = true;
                return false;
            }
            progress.value.store(share_done(), std::memory_order_relaxed);
            {
                const std::lock_guard lock(writerMutex);
                writer->saveCheckpoint(piles[p].top, bounds, pile);
            }
            progress.checkpoints.fetch_add(1, std::memory_order_relaxed);
            ++pilesDone;
            if (stopAfterPiles > 0 && pilesDone >= stopAfterPiles) requestStop();
            return true;
        };
        if (!piles.empty() && !stopping()) runPile(items, remaining, piles, pileDone);
        if (stopping()) {
            logger->info("Stop requested");
            stopped = true;
        }
        if (stopped) break;
        // The pass a checkpoint named is over once its tops were walked.
        checkpoint.reset();
        // Every pass must build something, or the same window would come back for ever.
        if (!resumed && remaining->size() == before) {
            throw std::runtime_error(fmt::format("Stage three made no tile with bounds {}; {} tiles remain",
                                                 bounds.toString(), remaining->size()));
        }
    }
    if (remaining->empty()) progress.value.store(100.0, std::memory_order_relaxed);
    logger->debug("Max time zoom: {}. Max freq zoom: {}", timeZoomLimit, freqZoomLimit);
    metadata->maxTimeZoom = timeZoomLimit;
    metadata->maxFreqZoom = freqZoomLimit;
    return writer->getCurFileInd();
}

InflatedZDSPtr TilerN::takeFromPool(bool ownPeak) {
    // A tile read from level 0 needs no peak of its own: it takes one that had none, if there is
    // one, and leaves those with all their buffers to the tiles built.
    auto& first = ownPeak ? pool : meanOnlyPool;
    auto& second = ownPeak ? meanOnlyPool : pool;
    for (auto* from : {&first, &second}) {
        if (from->empty()) continue;
        auto t = from->front();
        from->pop_front();
        return t;
    }
    return std::make_shared<InflatedZDS>();
}

namespace {

bool same_png(const flatbuffers::Vector<std::uint8_t>* a, const flatbuffers::Vector<std::uint8_t>* b) {
    return a->size() == b->size() && std::memcmp(a->data(), b->data(), a->size()) == 0;
}

// An image of a chunk decoded (8-bit grey) into `to` (its buffer reused), which is left empty
// when the image does not decode.
void decode_gray(const flatbuffers::Vector<std::uint8_t>* v, cv::Mat& to) {
    cv::Mat got;
    if (v->size() > 0 && v->size() <= static_cast<std::uint32_t>(INT32_MAX)) {
        const cv::Mat raw(1, static_cast<int>(v->size()), CV_8U, const_cast<std::uint8_t*>(v->data()));
        try {
            got = cv::imdecode(raw, cv::IMREAD_GRAYSCALE, &to);
        } catch (const cv::Exception&) {
            got.release();
        }
    }
    if (got.empty()) to.release();
}
cv::Mat decode_gray(const flatbuffers::Vector<std::uint8_t>* v) {
    cv::Mat m;
    decode_gray(v, m);
    return m;
}

// A matrix that shares its pixels (a peak that is its tile's mean, a mask shared by many tiles) is
// let go before it is written into, so the others keep their pixels.
void own(cv::Mat& m) {
    if (m.u != nullptr && __atomic_load_n(&m.u->refcount, __ATOMIC_ACQUIRE) > 1) m.release();
}

// dst(r, c) := the larger of src(r, 2c) and src(r, 2c + 1): the peak of each pixel pair along a
// row, read from the row itself rather than from two one-column views of it.
void pair_max_along_rows(const cv::Mat& src, cv::Mat& dst) {
    const int w = dst.cols;
    for (int r = 0; r < dst.rows; ++r) {
        const float* in = src.ptr<float>(r);
        float* out = dst.ptr<float>(r);
        int c = 0;
#if CV_SIMD128
        for (; c + 4 <= w; c += 4) {
            cv::v_float32x4 even, odd;
            cv::v_load_deinterleave(in + 2 * c, even, odd);
            cv::v_store(out + c, cv::v_max(even, odd));
        }
#endif
        for (; c < w; ++c) out[c] = std::max(in[2 * c], in[2 * c + 1]);
    }
}

// One child halved along the zoom axis into its half of the parent (given as views): the mean and
// the mask the area average of each pixel pair, the peak the larger of the pair. Without a child
// (null images) the half has no power and no coverage.
void halve_child(const cv::Mat* mean, const cv::Mat* peak, const cv::Mat* mask, bool time, cv::Mat meanTo,
                 cv::Mat peakTo, cv::Mat maskTo) {
    if (mean == nullptr) {
        meanTo.setTo(0);
        peakTo.setTo(0);
        maskTo.setTo(0);
        return;
    }
    cv::resize(*mean, meanTo, meanTo.size(), 0, 0, cv::INTER_AREA);
    cv::resize(*mask, maskTo, maskTo.size(), 0, 0, cv::INTER_AREA);
    if (time) {
        const int w = peakTo.cols;
        const cv::Mat pairs = peak->reshape(1, peakTo.rows);  // row r: child rows 2r and 2r + 1
        cv::max(pairs.colRange(0, w), pairs.colRange(w, 2 * w), peakTo);
    } else {
        pair_max_along_rows(*peak, peakTo);
    }
}

}  // namespace

void TilerN::decodeInto(const std::vector<std::uint8_t>& bytes, const ZelMetadatumPtr& record, InflatedZDS& out) const {
    // Images with the same PNG bytes are decoded once: the peak of a level-0 chunk is its mean, and
    // the tiles of a job carry one mask or a few. A chunk that does not verify or decode is left
    // to decode_tile_chunk, which reports what is wrong with it.
    flatbuffers::Verifier verifier(bytes.data(), bytes.size());
    const fb::chunk::TileChunk* t = nullptr;
    if (!bytes.empty() && verifier.VerifyBuffer<fb::chunk::TileChunk>(nullptr)) {
        t = flatbuffers::GetRoot<fb::chunk::TileChunk>(bytes.data());
    }
    if (t == nullptr || t->mean() == nullptr || t->peak() == nullptr || t->mask() == nullptr) {
        decode_tile_chunk(bytes.data(), bytes.size());
        throw std::runtime_error("Could not verify tile chunk");  // not reached: the call above throws
    }
    // The 8-bit images are dequantised at once: each thread decodes into buffers of its own.
    thread_local cv::Mat meanBytes, peakBytes;
    decode_gray(t->mean(), meanBytes);
    const bool peakIsMean = same_png(t->peak(), t->mean());
    if (!peakIsMean) decode_gray(t->peak(), peakBytes);
    const cv::Mat& mean = meanBytes;
    const cv::Mat& peak = peakIsMean ? meanBytes : peakBytes;
    const flatbuffers::Vector<std::uint8_t>* maskPng = t->mask();
    bool maskDecoded = false;
    const std::shared_ptr<const cv::Mat> keptMask = decodedMasks.get(
        maskPng,
        [](const std::vector<std::uint8_t>& kept, const flatbuffers::Vector<std::uint8_t>* png) {
            return kept.size() == png->size() && std::memcmp(kept.data(), png->data(), png->size()) == 0;
        },
        [&] { return std::vector<std::uint8_t>(maskPng->begin(), maskPng->end()); },
        [&] { return std::make_shared<const cv::Mat>(decode_gray(maskPng)); }, &maskDecoded);
    const cv::Mat& mask = *keptMask;
    imageDecodes += (peakIsMean ? 1 : 2) + (maskDecoded ? 1 : 0);
    if (mean.empty() || peak.empty() || mask.empty() || mean.size() != peak.size() || mean.size() != mask.size()) {
        decode_tile_chunk(bytes.data(), bytes.size());
        throw std::runtime_error("Tile chunk images do not decode");  // not reached
    }

    const auto ti = static_cast<std::int64_t>(t->ti()), fi = static_cast<std::int64_t>(t->fi());
    if (ti != record->ti) throw std::runtime_error("Wrong tile time");
    if (fi != record->fi) throw std::runtime_error("Wrong tile freq");
    if (t->tz() != static_cast<std::int32_t>(record->tz)) throw std::runtime_error("Wrong tile time zoom");
    if (t->fz() != static_cast<std::int32_t>(record->fz)) throw std::runtime_error("Wrong tile freq zoom");
    if (mask.rows != peak.rows || mask.cols != peak.cols) throw std::runtime_error("tile sizes are different!");
    if (mean.rows != tileHeight || mean.cols != tileWidth) {
        throw std::runtime_error(fmt::format("Tile {} has {}x{} images but tiles are {}x{}", record->keyString(),
                                             mean.rows, mean.cols, tileHeight, tileWidth));
    }
    const float scale = t->scale(), offset = t->offset();
    if (!(std::isfinite(scale) && scale > 0.0f && std::isfinite(offset))) {
        throw std::runtime_error(fmt::format("Tile {} has an unusable quantisation: scale {} offset {}",
                                             record->keyString(), scale, offset));
    }
    out.scale = scale;
    out.offset = offset;
    const double alpha = 1.0 / static_cast<double>(scale);
    const float beta = -offset / scale;
    // Runs of equal rows are dequantised once: the rows of the tile outside the recording.
    out.rowOf.clear();
    thread_local std::vector<int> first;
    thread_local cv::Mat meanRows, peakRows;
    if (rowRuns && rows_can_run(tileWidth)) {
        const cv::Mat* const images[3] = {&mean, &mask, &peak};
        row_runs(images, peakIsMean ? 2 : 3, out.rowOf, first);
    }
    const bool runs = !out.rowOf.empty();
    if (runs) {
        gather_rows(mean, first, meanRows);
        if (!peakIsMean) gather_rows(peak, first, peakRows);
    }
    own(out.mean);
    dequantise(runs ? meanRows : mean, alpha, beta, out.mean);
    if (peakIsMean) {
        out.peak = out.mean;
    } else {
        own(out.peak);
        dequantise(runs ? peakRows : peak, alpha, beta, out.peak);
    }
    // The decoded mask is shared with the cache, which other threads' decodes let go of: the tile
    // takes a copy of its own, so that giving a tile back to the pool never races a release.
    own(out.mask);
    if (runs) {
        gather_rows(mask, first, out.mask);
    } else {
        mask.copyTo(out.mask);
    }
}

void TilerN::inflateRecords(const std::vector<ZelMetadatumPtr>& records) {
    // Reads share the writer's handles: one after another. Decoding is independent: side by side,
    // a batch at a time so that few encoded chunks are held at once.
    const bool trace = log_enabled(*logger, spdlog::level::trace);
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<InflatedZDSPtr> objects;
    const std::size_t batch = batch_size(tileHeight, tileWidth);
    for (std::size_t from = 0; from < records.size(); from += batch) {
        const std::size_t count = std::min(batch, records.size() - from);
        bytes.resize(count);
        objects.resize(count);
        for (std::size_t k = 0; k < count; ++k) {
            writer->readChunkUnverified(records[from + k], bytes[k]);
            objects[k] = takeFromPool();
        }
        run_side_by_side(count, [&](std::size_t k) {
            writer->verifyChunk(records[from + k], bytes[k]);
            decodeInto(bytes[k], records[from + k], *objects[k]);
        });
        for (std::size_t k = 0; k < count; ++k) {
            if (trace) logger->trace("Inflated {}", records[from + k]->keyString());
            workingSet[records[from + k]] = objects[k];
        }
    }
}

void TilerN::pileWindow(const ZelMetadatumPtr& top, const ZoomBounds& bounds, TileIndexRange& r0,
                        TileIndexRange& rmin) const {
    r0.tiStart = top->ti << top->tz;
    r0.fiStart = top->fi << top->fz;
    r0.tiEnd = r0.tiStart + (std::int64_t{1} << top->tz);
    r0.fiEnd = r0.fiStart + (std::int64_t{1} << top->fz);
    rmin.tiStart = r0.tiStart >> bounds.tzMin;
    rmin.tiEnd = r0.tiEnd >> bounds.tzMin;
    rmin.fiStart = r0.fiStart >> bounds.fzMin;
    rmin.fiEnd = r0.fiEnd >> bounds.fzMin;
    logger->debug("Inflating top tile {} with level 0={} --> level nm={}", top->keyString(), r0.toString(),
                  rmin.toString());
}

void TilerN::inflateTiles(const ZelMetadatumPtr& top, const ZoomBounds& bounds, TileIndexRange& r0,
                          TileIndexRange& rmin) {
    pileWindow(top, bounds, r0, rmin);

    recycleWorkingSet();

    logger->debug("Inflating tiles {}-{} x {}-{}", rmin.tiStart, rmin.tiEnd, rmin.fiStart, rmin.fiEnd);
    const bool trace = log_enabled(*logger, spdlog::level::trace);
    std::vector<ZelMetadatumPtr> found;
    for (std::int64_t ti = rmin.tiStart; ti < rmin.tiEnd; ++ti) {
        for (std::int64_t fi = rmin.fiStart; fi < rmin.fiEnd; ++fi) {
            if (trace) logger->trace("Attempting to inflate tile {}-{}", ti, fi);
            const auto it = tileSet->find(key_of(ti, fi, bounds.tzMin, bounds.fzMin));
            if (it == tileSet->end()) {
                if (trace) logger->trace("No content for {}", key_of(ti, fi, bounds.tzMin, bounds.fzMin)->keyString());
                continue;
            }
            found.push_back(*it);
        }
    }
    inflateRecords(found);
    logger->debug("Inflated {} tiles", workingSet.size());
}

void TilerN::childrenInWorkingSet(const ZelMetadatum& key, const InflatedZDS* child[2]) const {
    child[0] = child[1] = nullptr;
    ZelMetadatum kids[2];
    const int n = children_of(key, kids);
    for (int k = 0; k < n; ++k) {
        const auto it = workingSet.find(std::make_shared<ZelMetadatum>(kids[k]));
        if (it != workingSet.end()) child[k] = it->second.get();
    }
}

void TilerN::halveEveryRow(const ZelMetadatum& key, const InflatedZDS* const child[2], InflatedZDS& t) const {
    const int H = static_cast<int>(tileHeight);
    const int W = static_cast<int>(tileWidth);
    const bool time = key.tz > 0;
    // Per-thread work images: tiles are built side by side.
    thread_local cv::Mat meanCanvas, peakCanvas, maskCanvas;
    // Children that hold runs of rows once are worked here with every row.
    thread_local cv::Mat rowsMean[2], rowsPeak[2], rowsMask[2];
    const cv::Mat* kidMean[2] = {nullptr, nullptr};
    const cv::Mat* kidPeak[2] = {nullptr, nullptr};
    const cv::Mat* kidMask[2] = {nullptr, nullptr};
    for (int k = 0; k < 2; ++k) {
        if (child[k] == nullptr) continue;
        const InflatedZDS& c = *child[k];
        kidMean[k] = &c.mean;
        kidPeak[k] = &c.peak;
        kidMask[k] = &c.mask;
        if (c.rowOf.empty()) continue;
        expand_rows(c.mean, c.rowOf, rowsMean[k]);
        kidMean[k] = &rowsMean[k];
        if (c.peak.data == c.mean.data) {
            kidPeak[k] = &rowsMean[k];
        } else {
            expand_rows(c.peak, c.rowOf, rowsPeak[k]);
            kidPeak[k] = &rowsPeak[k];
        }
        expand_rows(c.mask, c.rowOf, rowsMask[k]);
        kidMask[k] = &rowsMask[k];
    }
    t.rowOf.clear();
    t.mean.create(H, W, CV_32F);
    t.peak.create(H, W, CV_32F);
    t.mask.create(H, W, CV_8U);
    // The two children side by side along the zoom axis, halved along it: the mean and the mask are
    // the area average of each pixel pair, the peak the larger of the pair (a dilation by the pair,
    // then every second pixel). A missing child leaves its half without power and coverage.
    if ((time ? H : W) % 2 == 0) {
        // Pairs never straddle the two children: each child is halved on its own, into its half.
        const int half = (time ? H : W) / 2;
        for (int k = 0; k < 2; ++k) {
            const cv::Rect to = time ? cv::Rect(0, k * half, W, half) : cv::Rect(k * half, 0, half, H);
            halve_child(kidMean[k], kidPeak[k], kidMask[k], time, t.mean(to), t.peak(to), t.mask(to));
        }
        return;
    }
    const cv::Size canvasSize = time ? cv::Size(W, 2 * H) : cv::Size(2 * W, H);
    meanCanvas.create(canvasSize, CV_32F);
    peakCanvas.create(canvasSize, CV_32F);
    maskCanvas.create(canvasSize, CV_8U);
    meanCanvas.setTo(0);
    peakCanvas.setTo(0);
    maskCanvas.setTo(0);
    for (int k = 0; k < 2; ++k) {
        if (child[k] == nullptr) continue;
        const cv::Rect half = time ? cv::Rect(0, k * H, W, H) : cv::Rect(k * W, 0, W, H);
        kidMean[k]->copyTo(meanCanvas(half));
        kidPeak[k]->copyTo(peakCanvas(half));
        kidMask[k]->copyTo(maskCanvas(half));
    }
    cv::resize(meanCanvas, t.mean, cv::Size(W, H), 0, 0, cv::INTER_AREA);
    cv::resize(maskCanvas, t.mask, cv::Size(W, H), 0, 0, cv::INTER_AREA);
    if (time) {
        const cv::Mat pairs = peakCanvas.reshape(1, H);
        cv::max(pairs.colRange(0, W), pairs.colRange(W, 2 * W), t.peak);
    } else {
        pair_max_along_rows(peakCanvas, t.peak);
    }
}

void TilerN::halveRowRuns(const InflatedZDS* const child[2], InflatedZDS& t) const {
    // A frequency level halves along rows: row r of the parent is made from row r of each child
    // alone. Where the rows of both children repeat, so does the parent's row, and a run of rows
    // whose children's rows are the same runs is made once.
    const int H = static_cast<int>(tileHeight);
    const int W = static_cast<int>(tileWidth);
    thread_local std::vector<int> from[2];  // each run of the parent: its row of each child (-1: none)
    from[0].clear();
    from[1].clear();
    t.rowOf.resize(static_cast<std::size_t>(H));
    for (int r = 0; r < H; ++r) {
        const int a = child[0] != nullptr ? row_of(*child[0], r) : -1;
        const int b = child[1] != nullptr ? row_of(*child[1], r) : -1;
        if (from[0].empty() || a != from[0].back() || b != from[1].back()) {
            from[0].push_back(a);
            from[1].push_back(b);
        }
        t.rowOf[static_cast<std::size_t>(r)] = static_cast<int>(from[0].size()) - 1;
    }
    const int runs = static_cast<int>(from[0].size());
    if (runs == H) t.rowOf.clear();
    t.mean.create(runs, W, CV_32F);
    t.peak.create(runs, W, CV_32F);
    t.mask.create(runs, W, CV_8U);
    thread_local cv::Mat rowsMean[2], rowsPeak[2], rowsMask[2];
    const int half = W / 2;
    for (int k = 0; k < 2; ++k) {
        const cv::Rect to(k * half, 0, half, runs);
        if (child[k] == nullptr) {
            halve_child(nullptr, nullptr, nullptr, false, t.mean(to), t.peak(to), t.mask(to));
            continue;
        }
        const InflatedZDS& c = *child[k];
        // The child's rows in the parent's runs: its own images when they are in that order already.
        bool inOrder = c.mean.rows == runs;
        for (int j = 0; inOrder && j < runs; ++j) inOrder = from[k][static_cast<std::size_t>(j)] == j;
        const cv::Mat* m = &c.mean;
        const cv::Mat* p = &c.peak;
        const cv::Mat* s = &c.mask;
        if (!inOrder) {
            gather_rows(c.mean, from[k], rowsMean[k]);
            m = &rowsMean[k];
            if (c.peak.data == c.mean.data) {
                p = m;
            } else {
                gather_rows(c.peak, from[k], rowsPeak[k]);
                p = &rowsPeak[k];
            }
            gather_rows(c.mask, from[k], rowsMask[k]);
            s = &rowsMask[k];
        }
        halve_child(m, p, s, false, t.mean(to), t.peak(to), t.mask(to));
    }
}

void TilerN::buildImages(const ZelMetadatum& key, const InflatedZDS* const child[2], Built& out, cv::Mat& quantisedMean,
                         cv::Mat& quantisedPeak) const {
    const int W = static_cast<int>(tileWidth);
    // Per-thread work images: tiles are built side by side.
    thread_local cv::Mat work, zero;
    out.content = false;
    if (key.tz == 0 && key.fz == 0) return;
    const bool time = key.tz > 0;
    double lo = std::numeric_limits<double>::max();
    double hi = std::numeric_limits<double>::lowest();
    int count = 0;
    for (int k = 0; k < 2; ++k) {
        if (child[k] == nullptr) continue;
        lo = std::min(lo, -child[k]->offset / child[k]->scale);
        hi = std::max(hi, (255.0 - child[k]->offset) / child[k]->scale);
        ++count;
    }
    if (count == 0) return;

    auto& t = out.tile;
    if (!t) t = std::make_shared<InflatedZDS>();
    own(t->mean);
    own(t->peak);
    own(t->mask);
    if (!time && rowRuns && rows_can_run(W)) {
        halveRowRuns(child, *t);
    } else {
        halveEveryRow(key, child, *t);
    }
    const double scale = 255.0 / (hi - lo);
    const double offset = -lo * scale;
    t->scale = scale;
    t->offset = offset;
    quantise_power(t->mean, scale, offset, work, zero, quantisedMean);
    quantise_power(t->peak, scale, offset, work, zero, quantisedPeak);
    out.content = true;
}

void TilerN::packChunk(const ZelMetadatum& key, Built& out) {
    if (!out.content) return;
    TileChunkFields f;
    f.ti = key.ti;
    f.fi = key.fi;
    f.tz = key.tz;
    f.fz = key.fz;
    f.scale = static_cast<float>(out.tile->scale);
    f.offset = static_cast<float>(out.tile->offset);
    f.mean = &out.png[0];
    f.peak = &out.png[1];
    f.mask = &out.png[2];
    HashedChunk hashed = hashed_tile_chunk(f);
    out.chunk = std::move(hashed.bytes);
    out.digest = hashed.digest;
    // Let go of the images' bytes (an assignment of {} would keep their capacity).
    for (auto& p : out.png) std::vector<std::uint8_t>().swap(p);
}

void TilerN::buildTile(const ZelMetadatum& key, const InflatedZDS* const child[2], Built& out) const {
    // The 8-bit images live from the quantisation to their encodes, on one thread.
    thread_local cv::Mat quantisedMean, quantisedPeak, tileMean, tilePeak, tileMask;
    buildImages(key, child, out, quantisedMean, quantisedPeak);
    if (!out.content) return;
    const std::vector<int>& rowOf = out.tile->rowOf;
    if (rowOf.empty()) {
        out.png[0] = encode_png(quantisedMean);
        out.png[1] = encode_png(quantisedPeak);
        // Masks repeat across the tiles of a job: one encode for each distinct one.
        out.png[2] = maskPngs.encode(out.tile->mask);
    } else {
        // The images are stored with every row.
        expand_rows(quantisedMean, rowOf, tileMean);
        expand_rows(quantisedPeak, rowOf, tilePeak);
        expand_rows(out.tile->mask, rowOf, tileMask);
        out.png[0] = encode_png(tileMean);
        out.png[1] = encode_png(tilePeak);
        out.png[2] = maskPngs.encode(tileMask);
    }
    packChunk(key, out);
}

void TilerN::noteWritten() {
    ++tilesWritten;
    if (stopAfterWritten > 0 && tilesWritten >= stopAfterWritten) requestStop();
}

ZelMetadatumPtr TilerN::keepBuilt(const ZelMetadatumPtr& key, Built& built, const ZelMetadatumSetPtr& remaining) {
    auto rec = writer->appendChunk(built.chunk, built.digest, key->ti, key->fi, key->tz, key->fz);
    std::vector<std::uint8_t>().swap(built.chunk);
    tileSet->insert(rec);
    if (remaining->erase(rec) == 0) logger->warn("Generated {}, but it wasn't remaining??", rec->keyString());
    noteWritten();
    return rec;
}

ZelMetadatumPtr TilerN::generateTile(const ZelMetadatumPtr& key) {
    if (log_enabled(*logger, spdlog::level::trace)) {
        logger->trace("Attempting to generate ti({}) fi({}) tz({}) fz({})", key->ti, key->fi, key->tz, key->fz);
    }
    Built built;
    built.tile = takeFromPool();
    const InflatedZDS* child[2];
    childrenInWorkingSet(*key, child);
    buildTile(*key, child, built);
    if (!built.content) {
        pool.push_back(built.tile);
        return nullptr;
    }
    auto rec = writer->appendChunk(built.chunk, built.digest, key->ti, key->fi, key->tz, key->fz);
    workingSet[rec] = built.tile;
    noteWritten();
    return rec;
}

void TilerN::generatePile(const ZelMetadatumPtr& top, const ZoomBounds& bounds, const ZelMetadatumSetPtr& remaining) {
    recycleWorkingSet();
    std::vector<PileItem> items;
    addPileItems(top, bounds, remaining, items);
    if (items.empty()) return;
    PileSpan span;
    span.top = top;
    span.of = 1;
    span.end = items.size();
    runPile(items, remaining, {span}, [](std::size_t) { return true; });
}

void TilerN::addPileItems(const ZelMetadatumPtr& top, const ZoomBounds& bounds, const ZelMetadatumSetPtr& remaining,
                          std::vector<PileItem>& items) {
    logger->debug("Generating pile from tile: {}", top->keyString());
    TileIndexRange r0, rmin;
    pileWindow(top, bounds, r0, rmin);

    // The whole pile is one list of work in the order a loop would do it: the stored tiles of the
    // window's lowest level read, then level after level the tiles still to make, each after the
    // children it needs (read, or made earlier in the list). Tiles are appended in that order.
    const bool trace = log_enabled(*logger, spdlog::level::trace);
    const std::size_t first = items.size();
    std::map<ZelMetadatumPtr, std::size_t, ZelMetadatumPtrComp> itemOf;
    const auto addRead = [&](const ZelMetadatumPtr& record) {
        itemOf[record] = items.size();
        PileItem& item = items.emplace_back();
        item.key = record;
        item.read = true;
    };
    for (std::int64_t ti = rmin.tiStart; ti < rmin.tiEnd; ++ti) {
        for (std::int64_t fi = rmin.fiStart; fi < rmin.fiEnd; ++fi) {
            const auto it = tileSet->find(key_of(ti, fi, bounds.tzMin, bounds.fzMin));
            if (it == tileSet->end()) {
                if (trace) logger->trace("No content for {}", key_of(ti, fi, bounds.tzMin, bounds.fzMin)->keyString());
                continue;
            }
            addRead(*it);
        }
    }
    if (items.size() == first) {
        logger->debug("Pile is empty. Nothing to generate.");
        return;
    }
    for (std::int64_t i = bounds.tzMin; i <= bounds.tzMax; ++i) {
        for (std::int64_t j = bounds.fzMin; j <= bounds.fzMax; ++j) {
            const std::int64_t ti0 = r0.tiStart >> i, ti1 = r0.tiEnd >> i;
            const std::int64_t fi0 = r0.fiStart >> j, fi1 = r0.fiEnd >> j;
            logger->debug("Generating level ({}, {}) for inds {}-{} x {}-{} = {}-{}x{}-{}@level0", i, j, ti0, ti1, fi0,
                          fi1, r0.tiStart, r0.tiEnd, r0.fiStart, r0.fiEnd);
            const bool lowest = i == bounds.tzMin && j == bounds.fzMin;
            // The keys of the level still to make, in order; tiles already made are taken off the
            // remaining set.
            for (std::int64_t ti = ti0; ti < ti1; ++ti) {
                for (std::int64_t fi = fi0; fi < fi1; ++fi) {
                    auto key = key_of(ti, fi, i, j);
                    if (tileSet->count(key) == 0) {
                        // Children that an earlier pass built above this window's lowest level
                        // are read from the collection, so their parents can be made.
                        PileItem build;
                        ZelMetadatum kids[2];
                        const int n = children_of(*key, kids);
                        for (int k = 0; k < n; ++k) {
                            const auto kid = std::make_shared<ZelMetadatum>(kids[k]);
                            auto at = itemOf.find(kid);
                            if (at == itemOf.end()) {
                                const auto it = tileSet->find(kid);
                                if (it == tileSet->end()) continue;
                                addRead(*it);
                                at = itemOf.find(kid);
                            }
                            build.childItem[k] = static_cast<std::int64_t>(at->second);
                        }
                        build.key = std::move(key);
                        itemOf[build.key] = items.size();
                        items.push_back(std::move(build));
                        continue;
                    }
                    const bool was = remaining->erase(key) > 0;
                    if (lowest) {
                        if (was) {
                            logger->warn("min zoom {} was listed as remaining?", key->keyString());
                        } else if (trace) {
                            logger->trace("Already generated {}, and it wasn't remaining (as expected/needed)",
                                          key->keyString());
                        }
                    } else {
                        if (trace)
                            logger->trace("non-min zoom {} was already generated from a prior iteration",
                                          key->keyString());
                        if (was) {
                            logger->debug("Already generated {} which was remaining, but not at min zoom",
                                          key->keyString());
                        } else if (trace) {
                            logger->trace("Already generated {}, and it wasn't remaining (as expected/needed)",
                                          key->keyString());
                        }
                    }
                }
            }
        }
    }
}

void TilerN::toPool(InflatedZDSPtr object) {
    // A pooled tile shares no pixels (the decoded mask other tiles hold, a peak that is its own
    // mean): the threads that reuse tiles side by side then never let go of a buffer that another
    // thread holds.
    const bool meanOnly = object->peak.data == object->mean.data;
    if (meanOnly) object->peak.release();
    own(object->mask);
    (meanOnly ? meanOnlyPool : pool).push_back(std::move(object));
}

void TilerN::recycleWorkingSet() {
    logger->debug("Starting with cache size {}", pool.size());
    for (const auto& [key, object] : workingSet) {
        toPool(object);
        if (pool.size() + meanOnlyPool.size() > maxTilesPerChunk) break;
    }
    logger->debug("Cache size grew to {} vs {}", pool.size(), maxTilesPerChunk);
    workingSet.clear();
}

InflatedZDSPtr TilerN::takeFromPoolLocked(bool ownPeak) {
    const std::lock_guard lock(poolMutex);
    return takeFromPool(ownPeak);
}

void TilerN::recyclePile(std::vector<PileItem>& items, const PileSpan& span, std::size_t keep) {
    // The next pile's first items were begun from fresh tiles while this one finished: the pool
    // keeps what a pile takes, so that what is held stays within a pile and the items in flight.
    const std::lock_guard lock(poolMutex);
    for (std::size_t k = span.begin; k < span.end; ++k) {
        InflatedZDSPtr object = std::move(items[k].built.tile);
        items[k].built.content = false;
        if (object && pool.size() + meanOnlyPool.size() < keep) toPool(std::move(object));
    }
}

void TilerN::runPile(std::vector<PileItem>& items, const ZelMetadatumSetPtr& remaining,
                     const std::vector<PileSpan>& piles, const std::function<bool(std::size_t)>& pileDone) {
    // Reads share the writer's handles with the appends: one at a time. Decoding and building are
    // side by side; what they make is appended in the list's order while later items are made, at
    // most a batch of them ahead (their images and chunks in flight are what the budget counts).
    const bool trace = log_enabled(*logger, spdlog::level::trace);
    std::uint64_t made = 0, read = 0;
    std::size_t nextPile = 0;
    std::size_t largest = 0;
    for (const auto& span : piles) largest = std::max(largest, span.end - span.begin);
    const auto make = [&](std::size_t k, const auto& await) {
        PileItem& item = items[k];
        if (item.read) {
            // The chunk lives from its read to its decode, on one thread.
            thread_local std::vector<std::uint8_t> bytes;
            {
                const std::lock_guard lock(writerMutex);
                writer->readChunkUnverified(item.key, bytes);
            }
            writer->verifyChunk(item.key, bytes);
            item.built.tile = takeFromPoolLocked(item.key->tz != 0 || item.key->fz != 0);
            decodeInto(bytes, item.key, *item.built.tile);
            item.built.content = true;
            return;
        }
        const InflatedZDS* child[2] = {nullptr, nullptr};
        for (int c = 0; c < 2; ++c) {
            if (item.childItem[c] < 0) continue;
            const auto j = static_cast<std::size_t>(item.childItem[c]);
            await(j);
            if (items[j].built.content) child[c] = items[j].built.tile.get();
        }
        if (child[0] == nullptr && child[1] == nullptr) return;  // no content: nothing to build
        item.built.tile = takeFromPoolLocked(true);
        buildTile(*item.key, child, item.built);
    };
    // A pile is told begun when its first item is taken (an empty one when it ends).
    std::size_t nextBegun = 0;
    const auto begun = [&](std::size_t p) {
        for (; nextBegun < piles.size() && nextBegun <= p; ++nextBegun) {
            logger->debug("Gen pile from top tile {} of {}", piles[nextBegun].position, piles[nextBegun].of);
        }
    };
    const auto take = [&](std::size_t k) {
        if (stopping()) return false;
        while (nextBegun < piles.size() && piles[nextBegun].begin <= k) begun(nextBegun);
        PileItem& item = items[k];
        if (item.read) {
            if (trace) logger->trace("Inflated {}", item.key->keyString());
            ++read;
        } else {
            if (trace) logger->trace("Attempting to generate {}", item.key->keyString());
            if (item.built.content) {
                const std::lock_guard lock(writerMutex);
                keepBuilt(item.key, item.built, remaining);
                ++made;
            } else if (trace) {
                logger->trace("No content for {}", item.key->keyString());
            }
        }
        // The piles this item ends (and empty ones after them): their tiles go back to the pool.
        while (nextPile < piles.size() && piles[nextPile].end == k + 1) {
            begun(nextPile);
            recyclePile(items, piles[nextPile], largest);
            if (!pileDone(nextPile++)) return false;
        }
        return true;
    };
    // Empty piles before the first item end at once.
    while (nextPile < piles.size() && piles[nextPile].end == 0) {
        begun(nextPile);
        if (!pileDone(nextPile++)) return;
    }
    side_by_side_pipeline(items.size(), batch_size(tileHeight, tileWidth), make, take);
    logger->debug("Inflated {} tiles, generated {} tiles", read, made);
}

}  // namespace zelvane

#include "level_0/guppi_to_spectrum.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "config/logger_registry.hpp"
#include "data/utilities.hpp"
#include "level_0/guppi_header.hpp"
#include "tile_store/side_by_side.hpp"
#include "tile_store/stage_threads.hpp"

namespace zelvane {

namespace {

// 10 / ln 10 in single precision: dB = ln(power) x this.
constexpr float kDbScale = 4.342944622039795f;
// Added to the power before the logarithm, so that silence gives about -100 dB.
constexpr float kPowerFloor = 1e-10f;
// Complex input, complex output, one forward transform per row, unscaled.
constexpr int kDftFlags = cv::DFT_COMPLEX_INPUT | cv::DFT_COMPLEX_OUTPUT | cv::DFT_ROWS;

// One complex sample: in-phase and quadrature float32.
constexpr std::size_t kComplexBytes = 2 * sizeof(float);

bool is_power_of_two(std::int64_t n) { return n >= 2 && (n & (n - 1)) == 0; }

}  // namespace

GuppiToSpectrum::GuppiToSpectrum(const std::int64_t& nfft_, const std::uint64_t& overlap_,
                                 const std::uint64_t& numChannels_, const std::uint64_t& rowsPerBatch_,
                                 const bool& ascending_, const double& rowPeriod_, const double& lowestFreqHz_,
                                 const double& freqSpanHz_, std::shared_ptr<spdlog::logger> logger_)
    : rowPeriod(rowPeriod_),
      lowestFreqHz(lowestFreqHz_),
      freqSpanHz(freqSpanHz_),
      nfft(nfft_),
      overlap(overlap_),
      ascending(ascending_),
      numChannels(numChannels_),
      rowsPerBatch(rowsPerBatch_),
      logger(std::move(logger_)) {
    if (!is_power_of_two(nfft)) {
        throw std::invalid_argument(fmt::format("FFT length {} is not a power of two of at least 2", nfft));
    }
    if (overlap != static_cast<std::uint64_t>(nfft / 2)) {
        throw std::invalid_argument(fmt::format("FFT overlap {} is not half the FFT length {}", overlap, nfft));
    }
    if (numChannels == 0 || rowsPerBatch == 0) {
        throw std::invalid_argument(fmt::format("Spectrum rows need channels and rows: numChannels={} rowsPerBatch={}",
                                                numChannels, rowsPerBatch));
    }
    if (numChannels > static_cast<std::uint64_t>(INT_MAX) / static_cast<std::uint64_t>(nfft) ||
        rowsPerBatch > static_cast<std::uint64_t>(INT_MAX)) {
        throw std::invalid_argument(
            fmt::format("Spectrum rows too large: {} channels x {} bins, {} rows", numChannels, nfft, rowsPerBatch));
    }
    if (!logger) throw std::invalid_argument("GuppiToSpectrum needs a logger");

    npol = 2;
    fft_step = static_cast<std::uint64_t>(nfft) - overlap;
    currentRow = 0;
    fftSamp = 0;
    fftSampNeeded = nfft;
    batchStartSample = 0;

    allocate();
    setThreads(stage_thread_count());
}

void GuppiToSpectrum::allocate() {
    const auto rows = static_cast<int>(numChannels);
    const auto cols = static_cast<int>(nfft);
    const int rowLen = rows * cols;
    const int batchRows = static_cast<int>(rowsPerBatch);

    std::uint64_t len = static_cast<std::uint64_t>(nfft);
    std::uint64_t winRows = numChannels;
    std::int32_t hann = 3;
    bool symmetric = false;
    window = make_window(len, winRows, hann, symmetric);

    for (auto& f : fftFrames) f = cv::Mat::zeros(rows, cols, CV_32FC2);
    for (auto& w : windowed) w.create(rows, cols, CV_32FC2);
    for (auto& d : dftOut) d.create(rows, cols, CV_32FC2);
    stokesIFlat = cv::Mat::zeros(1, rowLen, CV_32F);
    power1 = cv::Mat::zeros(1, rowLen, CV_32F);
    specRows = cv::Mat::zeros(batchRows, rowLen, CV_32F);
    for (auto& iq : iqRows) iq = cv::Mat::zeros(batchRows, rowLen, CV_32FC2);
    maskRows = cv::Mat(batchRows, rowLen, CV_8U, cv::Scalar(255));
    rowScratch.clear();
    waiting.clear();
    pendingCount = 0;
}

void GuppiToSpectrum::reconfigure(std::uint64_t numChannels_, bool ascending_, double lowestFreqHz_,
                                  double freqSpanHz_) {
    if (numChannels_ == 0 || numChannels_ > static_cast<std::uint64_t>(INT_MAX) / static_cast<std::uint64_t>(nfft)) {
        throw std::invalid_argument(fmt::format("Spectrum rows of {} channels x {} bins", numChannels_, nfft));
    }
    pendingCount = 0;  // the last pass's rows are done with
    if (numChannels_ != numChannels) {
        numChannels = numChannels_;
        allocate();
    }
    ascending = ascending_;
    lowestFreqHz = lowestFreqHz_;
    freqSpanHz = freqSpanHz_;
    currentRow = 0;
    fftSamp = 0;
    fftSampNeeded = nfft;
    fileIndex = 0;
    header = GuppiHeader{};
    batchStartSample = 0;
    // Every frame, batch row and transform output is written before it is read in a pass, so
    // what the last pass left in them is never seen.
    setThreads(threadsWanted);
}

std::uint64_t rows_in_fewest_rounds(std::uint64_t threads, std::uint64_t perRow, std::uint64_t batch,
                                    std::uint64_t most) {
    threads = std::max<std::uint64_t>(1, threads);
    perRow = std::max<std::uint64_t>(1, perRow);
    batch = std::max<std::uint64_t>(1, batch);
    const auto rounds = [&](std::uint64_t rows) { return (rows * perRow + threads - 1) / threads; };
    std::uint64_t best = 1;
    std::uint64_t bestRounds = batch * rounds(1);
    for (std::uint64_t r = 2; r <= std::min(most, batch); ++r) {
        const std::uint64_t total = batch / r * rounds(r) + rounds(batch % r);
        if (total < bestRounds) {
            best = r;
            bestRounds = total;
        }
    }
    return best;
}

std::uint64_t waiting_rows_for(std::uint64_t threads, std::uint64_t perRow, std::uint64_t batch, std::uint64_t most) {
    if (perRow >= threads) return 1;
    return rows_in_fewest_rounds(threads, perRow, batch, most);
}

double waiting_row_channels(std::uint64_t threads, std::uint64_t batch) {
    const auto t = std::max<std::uint64_t>(1, threads);
    return std::max(static_cast<double>(t) / 2, static_cast<double>(waiting_rows_for(t, 2, batch, t)));
}

double waiting_row_channels_within(std::uint64_t threads, std::uint64_t batch) {
    double most = 0.5;
    for (std::uint64_t t = 1; t <= std::max<std::uint64_t>(1, threads); ++t) {
        most = std::max(most, waiting_row_channels(t, batch));
    }
    return most;
}

void GuppiToSpectrum::setThreads(std::uint64_t threads) {
    // Rows waiting are transformed with the groups they were taken with.
    flushRows();
    threadsWanted = std::max<std::uint64_t>(1, threads);
    std::uint64_t count = std::clamp<std::uint64_t>(threads, 1, numChannels);
    // Where groups would hold one or two channels, every channel is a group of its own: a thread
    // with a group of two would keep those with groups of one waiting at every row.
    if (count > 1 && numChannels < 2 * count) count = numChannels;
    const std::uint64_t base = numChannels / count;
    const std::uint64_t extra = numChannels % count;
    // The groups keep their plans (remade only where a group's height changes).
    groups.resize(count);
    std::uint64_t first = 0;
    for (std::uint64_t g = 0; g < count; ++g) {
        const std::uint64_t size = base + (g < extra ? 1 : 0);
        groups[g].first = static_cast<int>(first);
        groups[g].end = static_cast<int>(first + size);
        first += size;
    }
    // The library's logarithm treats a run's last elements apart when the run is no whole number
    // of its vectors long; groups whose slots are whole multiples of 64 bins give every element the
    // treatment of one long run.
    dbByGroup = count > 1 && nfft % 64 == 0;
    // Two transforms a group and row. The rows of a block side by side in as many at once as do a
    // batch in the fewest rounds of the threads: 9 channels on 7 threads, one row at a time, left
    // 3 of 7 threads idle in every third round.
    const std::uint64_t perRow = 2 * count;
    sideRows = rows_in_fewest_rounds(threadsWanted, perRow, rowsPerBatch, rowsPerBatch);
    const auto rowChannels = static_cast<std::uint64_t>(waiting_row_channels(threadsWanted, rowsPerBatch));
    deferRows = waiting_rows_for(threadsWanted, perRow, rowsPerBatch, rowChannels / count);
    for (auto& g : groups) {
        if (g.plans.empty()) g.plans.resize(1);
    }
}

GuppiToSpectrum::RowScratch& GuppiToSpectrum::scratchOf(std::size_t j) {
    const int rowLen = static_cast<int>(numChannels) * static_cast<int>(nfft);
    while (rowScratch.size() < j) {
        RowScratch r;
        r.stokes.create(1, rowLen, CV_32F);
        r.power1.create(1, rowLen, CV_32F);
        rowScratch.push_back(std::move(r));
    }
    return rowScratch[j - 1];
}

void GuppiToSpectrum::splitPolarizations(const std::shared_ptr<GuppiBlock>& block) {
    if (!block) throw std::runtime_error("splitPolarizations: no block");
    const auto& shape = block->shape;
    const std::uint64_t chans = shape[0];
    const std::uint64_t samps = shape[1];
    const std::uint64_t pols = shape[2];
    // Check the block before its samples are seen as polarisation pairs.
    if (pols != npol) {
        throw std::runtime_error(fmt::format("Block has {} polarizations; the spectra need {}", pols, npol));
    }
    if (chans != numChannels) {
        throw std::runtime_error(fmt::format("Block has {} channels; the spectra need {}", chans, numChannels));
    }
    if (samps == 0 || samps > static_cast<std::uint64_t>(INT_MAX)) {
        throw std::runtime_error(fmt::format("Block has an unusable sample count {}", samps));
    }
    const std::uint64_t expected = chans * samps * pols;  // chans and samps bounded above
    if (block->samples.size() != expected) {
        throw std::runtime_error(fmt::format("Block holds {} samples; its shape {}x{}x{} needs {}",
                                             block->samples.size(), chans, samps, pols, expected));
    }

    const PrecTime oldStart = getStartTime();
    header = block->header;
    batchStartSample = -static_cast<std::int64_t>(currentRow * fft_step + static_cast<std::uint64_t>(fftSamp));
    const PrecTime newStart = getStartTime();
    if (log_enabled(*logger, spdlog::level::debug)) {
        const double sampleShift = PrecTime::difference(newStart, oldStart) * header.sample_rate;
        logger->debug("old={} new={} currentRow={} fft_step={} fftSamp={} sampleShift = {}", oldStart.toString(),
                      newStart.toString(), currentRow, fft_step, fftSamp, sampleShift);
    }

    const int rows = static_cast<int>(chans);
    const int cols = static_cast<int>(samps);
    // Each element: polarisation 0 in-phase, quadrature, polarisation 1 in-phase, quadrature.
    const cv::Mat rawBlock(rows, cols, CV_32FC4, const_cast<void*>(static_cast<const void*>(block->samples.data())));
    if (log_enabled(*logger, spdlog::level::trace)) {
        logger->trace("Created rawBlock {} x {} x 4 = {} vs {}", rawBlock.rows, rawBlock.cols,
                      rawBlock.total() * rawBlock.elemSize(), block->samples.size() * sizeof(block->samples[0]));
    }
    for (auto& m : polSamples) m.create(rows, cols, CV_32FC2);
    if (log_enabled(*logger, spdlog::level::trace)) logger->trace("Split into polarizations");
    // Pieces of channels side by side: one thread copying a block of a few channels would keep
    // every other thread waiting for it.
    constexpr int kPieceSamples = 1 << 15;
    const int piecesPerChannel = (cols + kPieceSamples - 1) / kPieceSamples;
    run_side_by_side(static_cast<std::size_t>(rows) * static_cast<std::size_t>(piecesPerChannel), [&](std::size_t k) {
        const int r = static_cast<int>(k / static_cast<std::size_t>(piecesPerChannel));
        const int from = static_cast<int>(k % static_cast<std::size_t>(piecesPerChannel)) * kPieceSamples;
        const int to = std::min(cols, from + kPieceSamples);
        // Samples moved as they are, bit for bit.
        const auto* src = rawBlock.ptr<std::uint8_t>(r);
        auto* pol0 = polSamples[0].ptr<std::uint8_t>(r);
        auto* pol1 = polSamples[1].ptr<std::uint8_t>(r);
        for (int i = from; i < to; ++i) {
            const auto at = static_cast<std::size_t>(i);
            std::memcpy(pol0 + at * kComplexBytes, src + 2 * at * kComplexBytes, kComplexBytes);
            std::memcpy(pol1 + at * kComplexBytes, src + (2 * at + 1) * kComplexBytes, kComplexBytes);
        }
    });
}

void GuppiToSpectrum::copyIntoFrames(std::int64_t from, std::int64_t count, bool rowsLater) {
    if (count == 0) return;
    const std::int64_t have = polSamples[0].empty() ? 0 : polSamples[0].cols;
    if (from < 0 || count < 0 || count > have || from > have - count) {
        throw std::runtime_error(
            fmt::format("Samples {} to {} asked of a block of {} samples", from, from + count, have));
    }
    if (count > nfft - fftSamp) {
        throw std::runtime_error(fmt::format("fftSamp + count > nfft! {} + {} > {}", fftSamp, count, nfft));
    }
    if (rowsLater) return;
    for (int p = 0; p < 2; ++p) copyRows(p, 0, fftFrames[static_cast<std::size_t>(p)].rows, from, count);
}

void GuppiToSpectrum::copyRows(int p, int first, int end, std::int64_t from, std::int64_t count) {
    const auto bytes = static_cast<std::size_t>(count) * kComplexBytes;
    const auto pol = static_cast<std::size_t>(p);
    for (int r = first; r < end; ++r) {
        std::memcpy(fftFrames[pol].ptr<float>(r) + 2 * fftSamp, polSamples[pol].ptr<float>(r) + 2 * from, bytes);
    }
}

void GuppiToSpectrum::addSamples(std::int64_t& sampleIndex, const std::int64_t& count) {
    copyIntoFrames(sampleIndex, count);
    fftSamp += count;
    fftSampNeeded -= count;
    sampleIndex += count;
}

void GuppiToSpectrum::addZeros(const std::int64_t& numZeros) {
    if (numZeros < 0 || fftSamp + numZeros > nfft) {
        throw std::runtime_error(fmt::format("fftSamp + numZeros > nfft! {} + {} > {}", fftSamp, numZeros, nfft));
    }
    if (numZeros > 0) {
        const auto bytes = static_cast<std::size_t>(numZeros) * kComplexBytes;
        for (auto& f : fftFrames) {
            for (int r = 0; r < f.rows; ++r) std::memset(f.ptr<float>(r) + 2 * fftSamp, 0, bytes);
        }
    }
    fftSamp += numZeros;
    fftSampNeeded -= numZeros;
}

namespace {

// What a thread needs to transform the channels of one group in a later row of a computeRows call:
// the windowed frames, the transform's output and a plan for each group height. Kept by the thread
// rather than by the row, so that many rows can be side by side for the memory of a few: a row
// itself then holds only its power rows.
struct ThreadScratch {
    cv::Mat win;
    cv::Mat out;
    std::map<int, DftPlanCache> plans;
};

ThreadScratch& thread_scratch(int rows, std::int64_t nfft) {
    thread_local ThreadScratch s;
    // Grown, never shrunk: groups of another height take the rows they need of it.
    if (s.win.cols != nfft || s.win.rows < rows) {
        const int kept = s.win.cols == nfft ? s.win.rows : 0;
        s.win.create(std::max(rows, kept), static_cast<int>(nfft), CV_32FC2);
        s.out.create(s.win.rows, static_cast<int>(nfft), CV_32FC2);
    }
    return s;
}

}  // namespace

void GuppiToSpectrum::transformPolarization(int p, int first, int end, DftPlanCache& plans, std::size_t j,
                                            std::int64_t frameStart) {
    const auto pol = static_cast<std::size_t>(p);
    if (j != 0) {
        cv::Mat& power = p == 0 ? rowScratch[j - 1].stokes : rowScratch[j - 1].power1;
        ThreadScratch& t = thread_scratch(end - first, nfft);
        cv::Mat win = t.win.rowRange(0, end - first);
        cv::Mat out = t.out.rowRange(0, end - first);
        transformInto(p, first, end, t.plans[end - first], polSamples[pol], frameStart, win, out, power,
                      static_cast<int>(currentRow + j));
        return;
    }
    cv::Mat win = windowed[pol].rowRange(first, end);
    cv::Mat out = dftOut[pol].rowRange(first, end);
    transformInto(p, first, end, plans, fftFrames[pol], 0, win, out, p == 0 ? stokesIFlat : power1,
                  static_cast<int>(currentRow));

    // The frame keeps its (unwindowed) second half as the first half of the next frame.
    const auto halfBytes = static_cast<std::size_t>(nfft / 2) * kComplexBytes;
    for (int r = first; r < end; ++r) {
        float* f = fftFrames[pol].ptr<float>(r);
        std::memcpy(f, f + nfft, halfBytes);
    }
}

void GuppiToSpectrum::transformInto(int p, int first, int end, DftPlanCache& plans, const cv::Mat& src,
                                    std::int64_t srcCol, cv::Mat& win_, cv::Mat& outM, cv::Mat& powerRow,
                                    int batchRow) {
    const int rows = static_cast<int>(numChannels);
    const int n2 = 2 * static_cast<int>(nfft);  // floats per row
    const std::int64_t h = nfft / 2;
    const float* win = window.ptr<float>(0);  // every row holds the same window
    for (int r = first; r < end; ++r) {
        const float* f = src.ptr<float>(r) + 2 * srcCol;
        float* w = win_.ptr<float>(r - first);
        for (int i = 0; i < n2; ++i) w[i] = f[i] * win[i];
    }

    const DftPlanKey key{static_cast<int>(nfft), end - first, CV_32F, 2, 2, kDftFlags, 0};
    applyPlan(*plans.getPlan(key), win_, &outM);

    const auto halfBytes = static_cast<std::size_t>(h) * kComplexBytes;
    float* iqRow = iqRows[static_cast<std::size_t>(p)].ptr<float>(batchRow);
    float* power = powerRow.ptr<float>(0);
    for (int r = first; r < end; ++r) {
        const std::int64_t slot = ascending ? r : rows - 1 - r;
        const float* d = outM.ptr<float>(r - first);
        float* iq = iqRow + 2 * slot * nfft;
        // Negative frequencies first, then zero and the positive ones.
        std::memcpy(iq, d + 2 * h, halfBytes);
        std::memcpy(iq + 2 * h, d, halfBytes);
        const float* v = iq;
        float* s = power + slot * nfft;
        for (std::int64_t b = 0; b < nfft; ++b) s[b] = v[2 * b] * v[2 * b] + v[2 * b + 1] * v[2 * b + 1];
    }
}

void GuppiToSpectrum::sumGroup(std::size_t g, std::size_t j) {
    cv::Mat& stokes = j == 0 ? stokesIFlat : rowScratch[j - 1].stokes;
    const cv::Mat& p1 = j == 0 ? power1 : rowScratch[j - 1].power1;
    sumInto(g, stokes, p1, static_cast<int>(currentRow + j));
}

void GuppiToSpectrum::sumInto(std::size_t g, cv::Mat& stokes, const cv::Mat& power1_, int batchRow) {
    const ChannelGroup& group = groups[g];
    // The group's slots are contiguous in the row whichever way the channels run.
    const int rows = static_cast<int>(numChannels);
    const int slotLo = ascending ? group.first : rows - group.end;
    const int from = slotLo * static_cast<int>(nfft);
    const int to = (slotLo + group.end - group.first) * static_cast<int>(nfft);
    float* s = stokes.ptr<float>(0);
    const float* s1 = power1_.ptr<float>(0);
    for (int b = from; b < to; ++b) s[b] = (s[b] + s1[b]) + kPowerFloor;
    if (!dbByGroup) return;
    cv::Mat specRow = specRows.row(batchRow).colRange(from, to);
    cv::log(stokes.colRange(from, to), specRow);
    specRow *= kDbScale;
}

void GuppiToSpectrum::takeRow(std::int64_t& sampleIndex, bool& batchComplete) {
    if (deferRows <= 1) {
        computeRows(sampleIndex, 1, batchComplete);
        return;
    }
    const std::int64_t needed = fftSampNeeded;
    const std::int64_t h = nfft / 2;
    copyIntoFrames(sampleIndex, needed);
    if (waiting.size() <= pendingCount) {
        WaitingRow w;
        const int rows = static_cast<int>(numChannels);
        const int cols = static_cast<int>(nfft);
        for (auto& f : w.frames) f.create(rows, cols, CV_32FC2);
        for (auto& d : w.dftOut) d.create(rows, cols, CV_32FC2);
        w.stokes.create(1, rows * cols, CV_32F);
        w.power1.create(1, rows * cols, CV_32F);
        waiting.push_back(std::move(w));
    }
    WaitingRow& w = waiting[pendingCount];
    const auto halfBytes = static_cast<std::size_t>(h) * kComplexBytes;
    for (std::size_t p = 0; p < 2; ++p) {
        // The completed frames wait where they were made, and the next frames are made in the
        // waiting row's buffers: a copy of whole frames a row (at 2^19 bins, 8 MB on the job
        // thread while the others wait) becomes a copy of the half the next frame keeps.
        std::swap(fftFrames[p], w.frames[p]);
        for (int r = 0; r < fftFrames[p].rows; ++r) {
            std::memcpy(fftFrames[p].ptr<float>(r), w.frames[p].ptr<float>(r) + nfft, halfBytes);
        }
    }
    ++pendingCount;
    ++currentRow;
    sampleIndex += needed;
    fftSamp = h;
    fftSampNeeded = h;
    if (pendingCount >= deferRows || currentRow == rowsPerBatch) flushRows();
    if (currentRow == rowsPerBatch) {
        batchComplete = true;
        currentRow = 0;
    }
}

void GuppiToSpectrum::flushRows() {
    const std::uint64_t count = pendingCount;
    if (count == 0) return;
    const auto firstRow = static_cast<int>(currentRow - count);
    for (auto& g : groups) {
        if (g.plans.size() < count) g.plans.resize(count);
    }
    const std::size_t perRow = 2 * groups.size();
    // Both polarisations of every group of every waiting row, then the sums of every group; the
    // frames are windowed where they lie.
    run_side_by_side(perRow * count, [&](std::size_t k) {
        const std::size_t j = k / perRow;
        ChannelGroup& group = groups[(k % perRow) / 2];
        const auto p = k % 2;
        WaitingRow& w = waiting[j];
        cv::Mat win = w.frames[p].rowRange(group.first, group.end);
        cv::Mat out = w.dftOut[p].rowRange(group.first, group.end);
        transformInto(static_cast<int>(p), group.first, group.end, group.plans[j][p], w.frames[p], 0, win, out,
                      p == 0 ? w.stokes : w.power1, firstRow + static_cast<int>(j));
    });
    run_side_by_side(groups.size() * count, [&](std::size_t k) {
        const std::size_t j = k / groups.size();
        sumInto(k % groups.size(), waiting[j].stokes, waiting[j].power1, firstRow + static_cast<int>(j));
    });
    if (!dbByGroup) {
        run_side_by_side(count, [&](std::size_t j) {
            cv::Mat specRow = specRows.row(firstRow + static_cast<int>(j));
            cv::log(waiting[j].stokes, specRow);
            specRow *= kDbScale;
        });
    }
    pendingCount = 0;
}

void GuppiToSpectrum::computeSpectra(std::int64_t& sampleIndex, bool& batchComplete) {
    computeRows(sampleIndex, 1, batchComplete);
}

std::uint64_t GuppiToSpectrum::rowsAtOnce(std::int64_t sampleIndex) const {
    const std::int64_t h = nfft / 2;
    if (sideRows <= 1 || fftSampNeeded < h || polSamples[0].empty()) return 1;
    const std::int64_t left = static_cast<std::int64_t>(polSamples[0].cols) - sampleIndex - fftSampNeeded;
    if (left < 0) return 1;
    const auto fit = static_cast<std::uint64_t>(1 + left / h);
    return std::max<std::uint64_t>(1, std::min({sideRows, rowsPerBatch - currentRow, fit}));
}

void GuppiToSpectrum::computeRows(std::int64_t& sampleIndex, std::uint64_t count, bool& batchComplete) {
    flushRows();  // the rows before these come first
    const std::int64_t needed = fftSampNeeded;
    const std::int64_t h = nfft / 2;
    if (count == 0 || count > rowsPerBatch - currentRow) {
        throw std::runtime_error(
            fmt::format("{} rows asked with {} of {} in the batch", count, currentRow, rowsPerBatch));
    }
    // Checked here; each group copies its own rows of the frames.
    if (needed > 0) copyIntoFrames(sampleIndex, needed, true);
    // Row j > 0 of the call: its frame is samples [start + (j - 1) h, start + (j + 1) h) of the block.
    const std::int64_t start = sampleIndex + needed - h;
    if (count > 1) {
        const std::int64_t have = polSamples[0].empty() ? 0 : polSamples[0].cols;
        const auto extra = static_cast<std::int64_t>(count - 1);
        if (needed < h || extra > (have - sampleIndex - needed) / h) {
            throw std::runtime_error(
                fmt::format("{} rows asked of a block of {} samples from {}", count, have, sampleIndex));
        }
        scratchOf(count - 1);
    }
    const std::size_t perRow = 2 * groups.size();

    // Both polarisations of every group of every row, then the sums of every group.
    run_side_by_side(perRow * count, [&](std::size_t k) {
        const std::size_t j = k / perRow;
        ChannelGroup& group = groups[(k % perRow) / 2];
        const int p = static_cast<int>(k % 2);
        if (j == 0 && needed > 0) copyRows(p, group.first, group.end, sampleIndex, needed);
        const std::int64_t frameStart = start + (static_cast<std::int64_t>(j) - 1) * h;
        transformPolarization(p, group.first, group.end, group.plans[0][static_cast<std::size_t>(p)], j, frameStart);
    });
    run_side_by_side(groups.size() * count, [&](std::size_t k) { sumGroup(k % groups.size(), k / groups.size()); });
    if (log_enabled(*logger, spdlog::level::trace)) {
        logger->trace("stokesIFlat shape: {} x {} {}", stokesIFlat.rows, stokesIFlat.cols, stokesIFlat.channels());
    }

    if (!dbByGroup) {
        run_side_by_side(count, [&](std::size_t j) {
            cv::Mat specRow = specRows.row(static_cast<int>(currentRow + j));
            cv::log(j == 0 ? stokesIFlat : rowScratch[j - 1].stokes, specRow);
            specRow *= kDbScale;
        });
    }
    if (log_enabled(*logger, spdlog::level::trace)) {
        const cv::Mat specRow = specRows.row(static_cast<int>(currentRow));
        logger->trace("specRow shape: {} x {} {}", specRow.rows, specRow.cols, specRow.channels());
    }
    if (count > 1) {
        // The frames as the last row leaves them: its second half, moved to the front.
        const std::int64_t last = start + static_cast<std::int64_t>(count - 1) * h;
        const auto halfBytes = static_cast<std::size_t>(h) * kComplexBytes;
        for (std::size_t p = 0; p < 2; ++p) {
            for (int r = 0; r < fftFrames[p].rows; ++r) {
                float* f = fftFrames[p].ptr<float>(r);
                const float* src = polSamples[p].ptr<float>(r) + 2 * last;
                std::memcpy(f, src, halfBytes);
                std::memcpy(f + 2 * h, src, halfBytes);
            }
        }
    }

    currentRow += count;
    sampleIndex += needed + static_cast<std::int64_t>(count - 1) * h;
    fftSamp = nfft / 2;
    fftSampNeeded = nfft / 2;
    if (currentRow == rowsPerBatch) {
        batchComplete = true;
        currentRow = 0;
    }
}

void GuppiToSpectrum::reset() {
    pendingCount = 0;  // rows of a batch started over are never drawn
    fftSamp = 0;
    currentRow = 0;
    fftSampNeeded = nfft;
}

GuppiToSpectrum::FrameState GuppiToSpectrum::snapshot() const {
    FrameState s;
    s.fftSamp = fftSamp;
    if (fftSamp > 0) {
        for (const auto& f : fftFrames) s.frames.push_back(f.colRange(0, static_cast<int>(fftSamp)).clone());
    }
    return s;
}

void GuppiToSpectrum::restore(const FrameState& s) {
    bool fits = s.fftSamp >= 0 && s.fftSamp <= nfft && (s.fftSamp == 0 || s.frames.size() == fftFrames.size());
    for (std::size_t p = 0; fits && s.fftSamp > 0 && p < s.frames.size(); ++p) {
        const cv::Mat& f = s.frames[p];
        fits = f.type() == CV_32FC2 && static_cast<std::uint64_t>(f.rows) == numChannels && f.cols == s.fftSamp;
    }
    if (!fits) throw std::runtime_error("Checkpoint frames do not fit the pass");
    if (s.fftSamp > 0) {
        for (std::size_t p = 0; p < fftFrames.size(); ++p) {
            s.frames[p].copyTo(fftFrames[p].colRange(0, static_cast<int>(s.fftSamp)));
        }
    }
    fftSamp = s.fftSamp;
    fftSampNeeded = nfft - fftSamp;
    currentRow = 0;
    pendingCount = 0;
}

PrecTime GuppiToSpectrum::getStartTime() const {
    // Signed sum: a batch that began in an earlier block lies before this block's first sample.
    if (!(header.sample_rate > 0)) return PrecTime(header.scan_start_unix, 0.0);
    const std::int64_t sample = header.block_start_sample + batchStartSample;
    return PrecTime(header.scan_start_unix, static_cast<double>(sample) / header.sample_rate);
}

}  // namespace zelvane

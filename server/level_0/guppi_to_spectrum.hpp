#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "data/prec_time.hpp"
#include "level_0/dft/dft_plan_cache.hpp"
#include "level_0/guppi_header.hpp"

namespace zelvane {

// Rows whose transforms wait for one another (1: none wait), for `perRow` transforms a row: where
// they are fewer than the threads, the run of rows that does a batch in the fewest rounds of the
// threads (a round: each thread one transform; a batch: its full runs, and the rows left at its
// end), the shorter run where rounds tie, and no run longer than `most` rows. With one channel on
// 7 threads, runs of 3 rows took a batch of 10 in 4 rounds with a thread idle in each; runs of 7
// take it in 3.
std::uint64_t waiting_rows_for(std::uint64_t threads, std::uint64_t perRow, std::uint64_t batch, std::uint64_t most);
// The same count of rows for any number of transforms a row (rows of a block side by side).
std::uint64_t rows_in_fewest_rounds(std::uint64_t threads, std::uint64_t perRow, std::uint64_t batch,
                                    std::uint64_t most);
// Channel rows that wait at once at most with `threads` threads: the run of one channel, or half
// the threads where that is more (what rows made side by side hold as well).
double waiting_row_channels(std::uint64_t threads, std::uint64_t batch);
// The most of waiting_row_channels for any thread count up to `threads` (what the stage's memory
// counts: a maker may run on fewer threads than the pool has).
double waiting_row_channels_within(std::uint64_t threads, std::uint64_t batch);

// Turns the decoded samples of successive GUPPI blocks into rows of spectra. Every selected coarse
// channel is cut into frames of nfft samples, Hann-windowed and transformed; the transforms of all
// channels side by side, in rising frequency order, form one row of numChannels x nfft bins.
// Rows are collected in batches of rowsPerBatch: for each row the complex values of both
// polarisations (iqRows) and the total power in dB (specRows).
//
// Bin order of a row: element j is channel slot j / nfft (slots from lowest to highest channel
// frequency) and bin b = j % nfft, which holds transform bin b + nfft/2 for b < nfft/2 (negative
// frequencies) and b - nfft/2 otherwise (zero frequency at b = nfft/2).
//
// Consecutive frames share half their samples: after a row the frames keep their last nfft/2
// samples and need nfft/2 new ones.
//
// Driven by one thread. The channels of a row are transformed side by side in groups, and the two
// polarisations of a group side by side too (each with its own transform plan, on its own rows of
// the working matrices); every value comes out as a transform of one channel after another would
// give it. Where a row's transforms would leave threads idle in its last round, several rows are
// transformed side by side as well: those of a block (computeRows; each thread windows and
// transforms their channels in buffers of its own), or, where the channels are few, rows taken one
// by one whose transforms wait for the next rows' (takeRow). Every matrix of the maker but
// polSamples is allocated once at construction (or again when a pass of another channel count
// reconfigures the maker).
class GuppiToSpectrum {
public:
    // Throws std::invalid_argument for an nfft that is not a power of two of at least 2, an
    // overlap other than nfft / 2, zero channels or rows, or a row too long for a matrix.
    GuppiToSpectrum(const std::int64_t& nfft, const std::uint64_t& overlap, const std::uint64_t& numChannels,
                    const std::uint64_t& rowsPerBatch, const bool& ascending, const double& rowPeriod,
                    const double& lowestFreqHz, const double& freqSpanHz, std::shared_ptr<spdlog::logger> logger);
    GuppiToSpectrum(const GuppiToSpectrum&) = delete;
    GuppiToSpectrum& operator=(const GuppiToSpectrum&) = delete;

    // Takes the block's header and splits its samples into polSamples. The block must hold
    // numChannels channels with 2 polarisations and a sample array of exactly that shape, else a
    // std::runtime_error is thrown and nothing changes.
    void splitPolarizations(const std::shared_ptr<GuppiBlock>& block);

    // Copies count samples from column sampleIndex of polSamples into the frames and advances
    // sampleIndex. Throws std::runtime_error when the block or the frames have no room for them.
    void addSamples(std::int64_t& sampleIndex, const std::int64_t& count);

    // Appends numZeros zero samples to the frames. Throws std::runtime_error
    // "fftSamp + numZeros > nfft! {} + {} > {}" when they do not fit.
    void addZeros(const std::int64_t& numZeros);

    // Completes the frames with fftSampNeeded samples from sampleIndex on, and adds one row to the
    // batch. batchComplete is set true when this row completed the batch (never set false).
    // Throws std::runtime_error when the block holds fewer samples than needed.
    void computeSpectra(std::int64_t& sampleIndex, bool& batchComplete);

    // Completes `count` rows at once (1 to the rows left in the batch), their transforms side by
    // side: the same rows, values and state as `count` calls of computeSpectra. More than one row
    // needs the frames to lack at least nfft/2 samples and the block to hold them all
    // (rowsAtOnce tells how many may be asked); else a std::runtime_error is thrown.
    void computeRows(std::int64_t& sampleIndex, std::uint64_t count, bool& batchComplete);
    // How many rows computeRows takes at once from sampleIndex on: as many as do a batch in the
    // fewest rounds of the threads, within the batch and the block in hand; at least 1.
    std::uint64_t rowsAtOnce(std::int64_t sampleIndex) const;

    // A row whose transforms may wait: the frames are completed as computeSpectra completes them
    // and the row is counted, but where the channels are too few to keep the threads busy its
    // frames are kept and transformed later, side by side with those of the rows after it (at the
    // latest when the batch completes, which sets batchComplete as computeSpectra does). The rows
    // of a batch are then in specRows and iqRows once it completes, or after flushRows.
    void takeRow(std::int64_t& sampleIndex, bool& batchComplete);
    // Transforms the rows still waiting, so that every row counted in the batch is in specRows
    // and iqRows.
    void flushRows();
    // Rows of the batch counted but not yet transformed.
    std::uint64_t waitingRows() const { return pendingCount; }
    // How many rows takeRow lets wait before their transforms run together (1: none wait).
    std::uint64_t rowsWaitingAtMost() const { return deferRows; }

    // Makes the maker ready for another pass over the same FFT length and batch: another set of
    // channels, their order and frequencies, and the state of a maker just made. The matrices and
    // transform plans are kept where their sizes stay.
    void reconfigure(std::uint64_t numChannels, bool ascending, double lowestFreqHz, double freqSpanHz);

    // Starts the current frame and batch over.
    void reset();

    // The maker's own state at a batch boundary, as a checkpoint carries it: the samples already
    // in the frames (per polarisation, numChannels x fftSamp). restore takes it back and starts an
    // empty batch; it throws std::runtime_error "Checkpoint frames do not fit the pass" when the
    // frames are not of this maker's shape.
    struct FrameState {
        std::vector<cv::Mat> frames;
        std::int64_t fftSamp = 0;
    };
    FrameState snapshot() const;
    void restore(const FrameState& state);

    // Sets how many groups of channels are transformed side by side for `threads` threads: as many
    // as threads (at least 1), or one a channel where groups would hold fewer than three; the rows
    // made are the same for any count. The constructor takes stage_thread_count().
    void setThreads(std::uint64_t threads);
    std::uint64_t groupCount() const { return groups.size(); }

    // Time of the first sample of the current batch.
    PrecTime getStartTime() const;

    // Outputs read by the tiler and the planes.
    cv::Mat specRows;                   // rowsPerBatch x (numChannels*nfft), CV_32F, dB
    std::array<cv::Mat, 2> iqRows;      // per polarisation, rowsPerBatch x (numChannels*nfft), CV_32FC2
    cv::Mat maskRows;                   // rowsPerBatch x (numChannels*nfft), CV_8U, all 255
    std::uint64_t currentRow = 0;       // next row in the batch
    std::int64_t fftSamp = 0;           // samples already in the current frames
    std::int64_t fftSampNeeded = 0;     // samples still needed to complete them
    std::uint64_t fileIndex = 0;        // recorded by the tiler for its checkpoints
    GuppiHeader header;                 // header of the last block split
    std::int64_t batchStartSample = 0;  // first sample of the batch, from header's block start (<= 0)
    double rowPeriod = 0.0;             // seconds between rows
    double lowestFreqHz = 0.0;          // lowest frequency of a row
    double freqSpanHz = 0.0;            // frequency width of a row

    // Set-up values.
    std::int64_t nfft = 0;
    std::uint64_t overlap = 0;
    std::uint64_t fft_step = 0;  // nfft - overlap
    bool ascending = true;
    std::uint64_t numChannels = 0;
    std::uint64_t rowsPerBatch = 0;
    std::uint64_t npol = 2;

    // Working matrices (numChannels rows unless noted).
    std::array<cv::Mat, 2> polSamples;  // current block, channels x samples, CV_32FC2
    cv::Mat window;                     // numChannels x nfft, CV_32FC2, Hann (periodic)
    std::array<cv::Mat, 2> fftFrames;   // frames being filled, CV_32FC2
    std::array<cv::Mat, 2> windowed;    // per polarisation: frame x window, CV_32FC2
    std::array<cv::Mat, 2> dftOut;      // per polarisation, CV_32FC2
    cv::Mat stokesIFlat;                // 1 x (numChannels*nfft), CV_32F, power of both pols
    cv::Mat power1;                     // 1 x (numChannels*nfft), CV_32F, power of polarisation 1

private:
    // Allocates the matrices of numChannels channels (frames, transforms, batch rows).
    void allocate();
    // Copies count columns from column from of polSamples into the frames at column fftSamp
    // (after checking that they fit; with rowsLater the caller copies the rows with copyRows).
    void copyIntoFrames(std::int64_t from, std::int64_t count, bool rowsLater = false);
    // The copy of copyIntoFrames for frame rows [first, end) of polarisation p.
    void copyRows(int p, int first, int end, std::int64_t from, std::int64_t count);
    // The power rows of the rows after the first of a computeRows call (whose frames lie whole in
    // polSamples); their windowed frames and transforms are in the buffers of the thread that
    // makes them.
    struct RowScratch {
        cv::Mat stokes;  // 1 x (numChannels*nfft), power of both pols
        cv::Mat power1;  // 1 x (numChannels*nfft), power of polarisation 1
    };
    RowScratch& scratchOf(std::size_t j);
    // Windows, transforms and lays out polarisation p of frame rows [first, end) of row j of the
    // call into batch row currentRow + j, with the given plan, and leaves its power in the row's
    // power row. Row 0 takes its frames from fftFrames and moves their second half to the front;
    // row j > 0 takes them from polSamples at column frameStart.
    void transformPolarization(int p, int first, int end, DftPlanCache& plans, std::size_t j, std::int64_t frameStart);
    // The work of transformPolarization on explicit buffers: frame rows [first, end) of `src`
    // from column srcCol on, windowed into `win` (end - first rows; they may be src's own, from
    // column 0), transformed into `out` (as many rows), laid into row batchRow of iqRows[p] and
    // their power into `power`.
    void transformInto(int p, int first, int end, DftPlanCache& plans, const cv::Mat& src, std::int64_t srcCol,
                       cv::Mat& win, cv::Mat& out, cv::Mat& power, int batchRow);
    // The power of both polarisations of group g summed (polarisation 0 first, as one loop over
    // both would add them), then in dB when the groups take their own logarithms.
    void sumGroup(std::size_t g, std::size_t j);
    void sumInto(std::size_t g, cv::Mat& stokes, const cv::Mat& power1, int batchRow);

    // A group of channels: frame rows [first, end), each polarisation transformed with a plan
    // of its own, for each row of a call.
    struct ChannelGroup {
        int first = 0;
        int end = 0;
        std::vector<std::array<DftPlanCache, 2>> plans;
    };
    std::vector<ChannelGroup> groups;
    std::vector<RowScratch> rowScratch;  // rows 1.. of a computeRows call
    // A row taken by takeRow whose transforms wait: its completed frames (windowed in place when
    // they run), the transform outputs and the two power rows.
    struct WaitingRow {
        std::array<cv::Mat, 2> frames;
        std::array<cv::Mat, 2> dftOut;
        cv::Mat stokes;
        cv::Mat power1;
    };
    std::vector<WaitingRow> waiting;
    std::uint64_t pendingCount = 0;
    std::uint64_t deferRows = 1;  // rows takeRow lets wait (waiting_rows_for)
    std::uint64_t threadsWanted = 1;
    std::uint64_t sideRows = 1;  // rows a computeRows call takes at once (rows_in_fewest_rounds)
    bool dbByGroup = false;      // the dB of each group's slots on its own (same values; see setThreads)
    std::shared_ptr<spdlog::logger> logger;
};

}  // namespace zelvane

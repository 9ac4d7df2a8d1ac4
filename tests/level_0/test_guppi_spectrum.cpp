#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>

#include "config/logger_registry.hpp"
#include "level_0/guppi_reader.hpp"
#include "level_0/guppi_to_spectrum.hpp"
#include "support/guppi_writer.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

using test::GuppiFileSpec;

struct Peak {
    std::int64_t column;
    float db;
};

struct Settings {
    std::int64_t nfft = 64;
    bool swap_iq = false;
    bool inverted = false;
    std::int64_t first_channel = 0;
    std::int64_t channels = 0;  // 0: all
};

// Reads the files as stage ONE does and returns the strongest column of every spectrum row.
std::vector<Peak> row_peaks(const std::vector<std::string>& paths, const Settings& s, bool* ascending_out = nullptr) {
    GuppiReader reader(paths, s.swap_iq, s.inverted);
    auto block = reader.get_block_ptr();
    if (!reader.advance_block(true, s.first_channel, s.channels)) throw std::runtime_error("empty");
    const auto n = static_cast<std::int64_t>(block->shape[0]);
    const bool ascending = block->channel_frequency(s.first_channel + n - 1) >
                           block->channel_frequency(s.first_channel);
    if (ascending_out != nullptr) *ascending_out = ascending;
    const double rate = block->header.sample_rate;
    GuppiToSpectrum g2s(s.nfft, static_cast<std::uint64_t>(s.nfft / 2), static_cast<std::uint64_t>(n), 10, ascending,
                        0.5 * static_cast<double>(s.nfft) / rate, 0.0, static_cast<double>(n) * rate,
                        get_logger("GupRead", ""));
    std::vector<Peak> peaks;
    for (;;) {
        g2s.splitPolarizations(block);
        const auto samples = static_cast<std::int64_t>(block->shape[1]);
        std::int64_t index = 0;
        while (index + g2s.fftSampNeeded <= samples) {
            bool complete = false;
            g2s.computeSpectra(index, complete);
            const int row = static_cast<int>(complete ? g2s.rowsPerBatch - 1 : g2s.currentRow - 1);
            cv::Point at;
            double max = 0;
            cv::minMaxLoc(g2s.specRows.row(row), nullptr, &max, nullptr, &at);
            peaks.push_back({at.x, static_cast<float>(max)});
        }
        if (index < samples) g2s.addSamples(index, samples - index);
        if (!reader.advance_block(true, s.first_channel, s.channels)) break;
    }
    return peaks;
}

TEST(GuppiSpectrum, ToneLandsInItsBinEndToEnd) {
    struct Case {
        const char* name;
        int bits;
        double bw;      // CHAN_BW, MHz
        bool inverted;  // inverted channel order
        bool swap_iq;
        int pol;  // polarisation holding the tone, -1 both
        std::int64_t channel;
        std::int64_t bin;  // transform bin of the tone (negative: below the channel centre)
    };
    const Case cases[] = {
        {"8-bit ascending", 8, 1.0, false, false, -1, 1, 5},
        {"8-bit descending", 8, -1.0, false, false, -1, 1, 5},
        {"8-bit inverted order", 8, 1.0, true, false, -1, 2, -7},
        {"8-bit swapped I/Q", 8, 1.0, false, true, -1, 0, 5},
        {"8-bit polarisation 0 only", 8, 2.5, false, false, 0, 3, 9},
        {"8-bit polarisation 1 only", 8, 1.0, false, false, 1, 3, -9},
        {"2-bit ascending", 2, 1.0, false, false, -1, 2, 3},
        {"2-bit descending, swapped", 2, -1.5, false, true, 1, 0, -4},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuppiFileSpec spec;
        spec.bits = c.bits;
        spec.channel_bw_mhz = c.bw;
        spec.samples_per_block = 100;  // frames straddle blocks and files
        spec.blocks = 3;
        const double rate = std::fabs(c.bw) * 1e6;
        const double amplitude = c.bits == 8 ? 50.0 : 3.0;
        const auto tone = test::tone_source(spec, c.channel, static_cast<double>(c.bin) * rate / 64.0, amplitude);
        // Two bits cannot hold zero: silence there is noise of about one level.
        const auto quiet = test::noise_source(c.bits == 8 ? 0.0 : 0.7);
        const int pol = c.pol;
        const test::SampleSource source = [&](std::int64_t ch, int p, std::int64_t n) {
            return (ch == c.channel && (pol < 0 || p == pol)) ? tone(ch, p, n) : quiet(ch, p, n);
        };
        const auto a = (dir / "a.raw").string();
        const auto b = (dir / "b.raw").string();
        test::write_guppi_file(a, spec, source);
        GuppiFileSpec next = spec;
        next.first_sample = spec.blocks * spec.samples_per_block;
        test::write_guppi_file(b, next, source);

        Settings s;
        s.swap_iq = c.swap_iq;
        s.inverted = c.inverted;
        bool ascending = true;
        const auto peaks = row_peaks({a, b}, s, &ascending);
        // 600 samples per channel: (600 - 64) / 32 + 1 rows.
        ASSERT_EQ(peaks.size(), 17u);
        const bool descending = (c.bw < 0) != c.inverted;
        EXPECT_EQ(ascending, !descending);
        const std::int64_t slot = descending ? 3 - c.channel : c.channel;
        // A swap of I and Q mirrors the tone about the channel centre.
        const std::int64_t bin = c.swap_iq ? -c.bin : c.bin;
        const std::int64_t want = slot * 64 + 32 + bin;
        for (const auto& p : peaks) EXPECT_EQ(p.column, want);
        if (c.bits == 8) {
            // Hann coherent gain 1/2: |X| = A nfft / 2 in each polarisation holding the tone.
            const double x = amplitude * 32.0;
            const double db = 10.0 * std::log10((pol < 0 ? 2.0 : 1.0) * x * x);
            EXPECT_NEAR(peaks.front().db, db, 0.2);
        }
    }
}

TEST(GuppiSpectrum, ChannelSubsetAndSilence) {
    test::TempDir dir;
    GuppiFileSpec spec;
    spec.channels = 8;
    spec.blocks = 2;
    const auto a = (dir / "a.raw").string();
    test::write_guppi_file(a, spec, test::tone_source(spec, 5, 10 * 1e6 / 64.0, 40.0));
    Settings s;
    s.first_channel = 4;
    s.channels = 3;
    const auto peaks = row_peaks({a}, s);
    ASSERT_FALSE(peaks.empty());
    EXPECT_EQ(peaks[0].column, 1 * 64 + 32 + 10);

    // Channels without the tone hold silence: about -100 dB.
    s.first_channel = 0;
    s.channels = 2;
    const auto quiet = row_peaks({a}, s);
    EXPECT_NEAR(quiet[0].db, -100.0, 0.01);
}

TEST(GuppiSpectrum, BlocksOfAnotherShapeAreRefused) {
    test::TempDir dir;
    const auto a = (dir / "a.raw").string();
    const auto b = (dir / "b.raw").string();
    GuppiFileSpec spec;
    test::write_guppi_file(a, spec, test::noise_source(10.0));
    for (const auto& change : {std::pair<const char*, GuppiFileSpec>{"NPOL 1",
                                                                     [&] {
                                                                         GuppiFileSpec s = spec;
                                                                         s.polarizations = 1;
                                                                         return s;
                                                                     }()},
                               {"OBSNCHAN 8", [&] {
                                    GuppiFileSpec s = spec;
                                    s.channels = 8;
                                    return s;
                                }()}}) {
        SCOPED_TRACE(change.first);
        test::write_guppi_file(b, change.second, test::noise_source(10.0));
        Settings s;
        EXPECT_THROW(row_peaks({a, b}, s), std::runtime_error);
    }
    // A first file of one polarisation is refused at its first block.
    GuppiFileSpec one = spec;
    one.polarizations = 1;
    test::write_guppi_file(a, one, test::noise_source(10.0));
    EXPECT_THROW(row_peaks({a}, Settings{}), std::runtime_error);
}

// The bytes of every row made from the file with the channels transformed in `groups` groups.
std::vector<std::uint8_t> row_bytes(const std::string& path, std::int64_t nfft, bool ascending, std::uint64_t groups) {
    GuppiReader reader(path, false, false);
    auto block = reader.get_block_ptr();
    if (!reader.advance_block(true, 0, 0)) throw std::runtime_error("empty");
    const auto n = block->shape[0];
    GuppiToSpectrum g2s(nfft, static_cast<std::uint64_t>(nfft / 2), n, 3, ascending, 1.0, 0.0, 1.0,
                        get_logger("GupRead", ""));
    g2s.setThreads(groups);
    // A group a channel where groups of the asked count would hold fewer than three channels.
    const std::uint64_t asked = std::min<std::uint64_t>(groups, n);
    EXPECT_EQ(g2s.groupCount(), asked > 1 && n < 2 * asked ? n : asked);
    std::vector<std::uint8_t> out;
    const auto keep = [&out](const cv::Mat& m, int row) {
        const auto* p = m.ptr<std::uint8_t>(row);
        out.insert(out.end(), p, p + m.cols * m.elemSize());
    };
    do {
        g2s.splitPolarizations(block);
        const auto samples = static_cast<std::int64_t>(block->shape[1]);
        std::int64_t index = 0;
        while (index + g2s.fftSampNeeded <= samples) {
            bool complete = false;
            g2s.computeSpectra(index, complete);
            const int row = static_cast<int>(complete ? g2s.rowsPerBatch - 1 : g2s.currentRow - 1);
            keep(g2s.specRows, row);
            keep(g2s.iqRows[0], row);
            keep(g2s.iqRows[1], row);
        }
        if (index < samples) g2s.addSamples(index, samples - index);
    } while (reader.advance_block(true, 0, 0));
    return out;
}

TEST(GuppiSpectrum, ChannelGroupsSideBySideGiveTheRowsOfOneGroup) {
    test::TempDir dir;
    GuppiFileSpec spec;
    spec.channels = 5;  // groups of unequal size
    spec.samples_per_block = 512;
    spec.blocks = 2;
    const auto a = (dir / "a.raw").string();
    test::write_guppi_file(a, spec, test::noise_source(10.0));
    // 8 and 32 bins: a group's slots are no whole number of the logarithm's vectors.
    for (const std::int64_t nfft : {8, 32, 64, 256}) {
        for (const bool ascending : {true, false}) {
            SCOPED_TRACE(testing::Message() << "nfft " << nfft << (ascending ? " ascending" : " descending"));
            const auto one = row_bytes(a, nfft, ascending, 1);
            ASSERT_GT(one.size(), 0u);
            for (const std::uint64_t groups : {2, 3, 5, 9}) {
                EXPECT_TRUE(row_bytes(a, nfft, ascending, groups) == one) << groups << " groups";
            }
        }
    }
}

// The same rows made with several rows of a block side by side (as many as rowsAtOnce allows for
// `threads` threads), by a maker that first served a pass of `earlierChannels` channels and was
// then reconfigured (0: a new maker). The frames left at the end of each block are kept too.
std::vector<std::uint8_t> rows_at_once(const std::string& path, std::int64_t nfft, bool ascending,
                                       std::uint64_t threads, std::uint64_t earlierChannels, std::uint64_t* maxRows) {
    GuppiReader reader(path, false, false);
    auto block = reader.get_block_ptr();
    if (!reader.advance_block(true, 0, 0)) throw std::runtime_error("empty");
    const auto n = block->shape[0];
    auto logger = get_logger("GupRead", "");
    const auto half = static_cast<std::uint64_t>(nfft / 2);
    std::unique_ptr<GuppiToSpectrum> g2s;
    if (earlierChannels > 0) {
        g2s = std::make_unique<GuppiToSpectrum>(nfft, half, earlierChannels, 3, !ascending, 1.0, 5.0, 2.0, logger);
        g2s->setThreads(threads);
        // A pass over other channels leaves its values in every buffer.
        g2s->addZeros(nfft);
        g2s->specRows.setTo(7.0f);
        g2s->reconfigure(n, ascending, 0.0, 1.0);
        EXPECT_EQ(g2s->fftSampNeeded, nfft);
        EXPECT_EQ(g2s->currentRow, 0u);
    } else {
        g2s = std::make_unique<GuppiToSpectrum>(nfft, half, n, 3, ascending, 1.0, 0.0, 1.0, logger);
        g2s->setThreads(threads);
    }
    std::vector<std::uint8_t> out;
    const auto keep = [&out](const cv::Mat& m, int row) {
        const auto* p = m.ptr<std::uint8_t>(row);
        out.insert(out.end(), p, p + m.cols * m.elemSize());
    };
    do {
        g2s->splitPolarizations(block);
        const auto samples = static_cast<std::int64_t>(block->shape[1]);
        std::int64_t index = 0;
        while (index + g2s->fftSampNeeded <= samples) {
            const std::uint64_t count = g2s->rowsAtOnce(index);
            *maxRows = std::max(*maxRows, count);
            const std::uint64_t firstRow = g2s->currentRow;
            bool complete = false;
            g2s->computeRows(index, count, complete);
            EXPECT_EQ(g2s->fftSampNeeded, nfft / 2);
            for (std::uint64_t r = 0; r < count; ++r) {
                keep(g2s->specRows, static_cast<int>(firstRow + r));
                keep(g2s->iqRows[0], static_cast<int>(firstRow + r));
                keep(g2s->iqRows[1], static_cast<int>(firstRow + r));
            }
        }
        if (index < samples) g2s->addSamples(index, samples - index);
        const GuppiToSpectrum::FrameState frames = g2s->snapshot();
        for (const auto& f : frames.frames) {
            for (int r = 0; r < f.rows; ++r) keep(f, r);
        }
    } while (reader.advance_block(true, 0, 0));
    return out;
}

// rows_at_once's output for one row at a time with a new maker.
std::vector<std::uint8_t> rows_one_by_one(const std::string& path, std::int64_t nfft, bool ascending) {
    GuppiReader reader(path, false, false);
    auto block = reader.get_block_ptr();
    if (!reader.advance_block(true, 0, 0)) throw std::runtime_error("empty");
    GuppiToSpectrum g2s(nfft, static_cast<std::uint64_t>(nfft / 2), block->shape[0], 3, ascending, 1.0, 0.0, 1.0,
                        get_logger("GupRead", ""));
    g2s.setThreads(1);
    std::vector<std::uint8_t> out;
    const auto keep = [&out](const cv::Mat& m, int row) {
        const auto* p = m.ptr<std::uint8_t>(row);
        out.insert(out.end(), p, p + m.cols * m.elemSize());
    };
    do {
        g2s.splitPolarizations(block);
        const auto samples = static_cast<std::int64_t>(block->shape[1]);
        std::int64_t index = 0;
        while (index + g2s.fftSampNeeded <= samples) {
            bool complete = false;
            g2s.computeSpectra(index, complete);
            const int row = static_cast<int>(complete ? g2s.rowsPerBatch - 1 : g2s.currentRow - 1);
            keep(g2s.specRows, row);
            keep(g2s.iqRows[0], row);
            keep(g2s.iqRows[1], row);
        }
        if (index < samples) g2s.addSamples(index, samples - index);
        const GuppiToSpectrum::FrameState frames = g2s.snapshot();
        for (const auto& f : frames.frames) {
            for (int r = 0; r < f.rows; ++r) keep(f, r);
        }
    } while (reader.advance_block(true, 0, 0));
    return out;
}

// With one or two channels a row has two or four transforms: rows of a block are transformed side
// by side to keep the threads busy, with the rows, frames and batch state of one row after another;
// a maker reconfigured from an earlier pass makes them as a new one does.
TEST(GuppiSpectrum, RowsSideBySideAndReconfiguredMakersGiveTheRowsOfOneByOne) {
    test::TempDir dir;
    for (const std::int64_t channels : {1, 2, 3}) {
        GuppiFileSpec spec;
        spec.channels = channels;
        spec.samples_per_block = 600;  // no whole number of rows: frames run on into the next block
        spec.blocks = 3;
        const auto a = (dir / ("a" + std::to_string(channels) + ".raw")).string();
        test::write_guppi_file(a, spec, test::noise_source(10.0));
        for (const std::int64_t nfft : {32, 64}) {
            for (const bool ascending : {true, false}) {
                SCOPED_TRACE(testing::Message() << channels << " channels, nfft " << nfft << " "
                                                << (ascending ? "ascending" : "descending"));
                const auto one = rows_one_by_one(a, nfft, ascending);
                ASSERT_GT(one.size(), 0u);
                // Rows at once: as many as do the batch of 3 in the fewest rounds of the threads
                // (two transforms a channel and row), the fewer where rounds tie. 3 channels on 4
                // threads: one row at a time takes 6 rounds, two at once 5.
                struct Case {
                    std::uint64_t threads;
                    std::uint64_t earlier;
                    std::array<std::uint64_t, 3> atOnce;  // for 1, 2 and 3 channels
                };
                for (const Case c : {Case{1, 0, {1, 1, 1}}, Case{4, 0, {2, 1, 2}}, Case{8, 0, {3, 2, 1}},
                                     Case{16, 0, {3, 3, 2}}, Case{8, 3, {3, 2, 1}}, Case{1, 5, {1, 1, 1}}}) {
                    std::uint64_t most = 0;
                    EXPECT_TRUE(rows_at_once(a, nfft, ascending, c.threads, c.earlier, &most) == one)
                        << c.threads << " threads, reconfigured from " << c.earlier << " channels";
                    EXPECT_EQ(most, c.atOnce[static_cast<std::size_t>(channels - 1)]) << c.threads << " threads";
                }
            }
        }
    }
}

// Rows taken as the tiler takes them where the channels are few: each row may wait for the
// transforms of the rows after it (across blocks), and the batch is drawn when it completes, when
// a gap closes it (flush, then a new batch) or when a row is made at once after a gap of zeros.
// Returns every batch's rows as they are drawn and the frames at every block end; *mostWaiting is
// the most rows that waited at once.
std::vector<std::uint8_t> rows_taken(const std::string& path, std::int64_t nfft, bool ascending, std::uint64_t threads,
                                     std::uint64_t* mostWaiting) {
    GuppiReader reader(path, false, false);
    auto block = reader.get_block_ptr();
    if (!reader.advance_block(true, 0, 0)) throw std::runtime_error("empty");
    GuppiToSpectrum g2s(nfft, static_cast<std::uint64_t>(nfft / 2), block->shape[0], 10, ascending, 1.0, 0.0, 1.0,
                        get_logger("GupRead", ""));
    g2s.setThreads(threads);
    std::vector<std::uint8_t> out;
    const auto keep = [&out](const cv::Mat& m, int row) {
        const auto* p = m.ptr<std::uint8_t>(row);
        out.insert(out.end(), p, p + m.cols * m.elemSize());
    };
    const auto keepRows = [&](std::uint64_t rows) {
        for (std::uint64_t r = 0; r < rows; ++r) {
            for (const cv::Mat* m : {&g2s.specRows, &g2s.iqRows[0], &g2s.iqRows[1]}) keep(*m, static_cast<int>(r));
        }
    };
    int blockNo = 0;
    do {
        ++blockNo;
        g2s.splitPolarizations(block);
        const auto samples = static_cast<std::int64_t>(block->shape[1]);
        std::int64_t index = 0;
        if (blockNo % 4 == 0) {
            // A gap of zeros that completes the frames: that row is made at once, after those waiting.
            g2s.addZeros(g2s.fftSampNeeded);
            bool complete = false;
            g2s.computeSpectra(index, complete);
            if (complete) keepRows(g2s.rowsPerBatch);
        }
        while (index + g2s.fftSampNeeded <= samples) {
            bool complete = false;
            g2s.takeRow(index, complete);
            *mostWaiting = std::max(*mostWaiting, g2s.waitingRows());
            if (complete) keepRows(g2s.rowsPerBatch);
        }
        if (index < samples) g2s.addSamples(index, samples - index);
        if (blockNo % 7 == 0) {
            // A gap that closes the batch: its rows so far are drawn, and a new batch begins.
            g2s.flushRows();
            EXPECT_EQ(g2s.waitingRows(), 0u);
            keepRows(g2s.currentRow);
            g2s.reset();
        }
        const GuppiToSpectrum::FrameState frames = g2s.snapshot();
        for (const auto& f : frames.frames) {
            for (int r = 0; r < f.rows; ++r) keep(f, r);
        }
    } while (reader.advance_block(true, 0, 0));
    g2s.flushRows();
    keepRows(g2s.currentRow);
    return out;
}

std::uint64_t rows_waiting_at_most(const std::string& path, std::int64_t nfft, std::uint64_t threads) {
    GuppiReader reader(path, false, false);
    if (!reader.advance_block(true, 0, 0)) throw std::runtime_error("empty");
    GuppiToSpectrum g2s(nfft, static_cast<std::uint64_t>(nfft / 2), reader.get_block_ptr()->shape[0], 10, true, 1.0,
                        0.0, 1.0, get_logger("GupRead", ""));
    g2s.setThreads(threads);
    return g2s.rowsWaitingAtMost();
}

// Rows whose transforms wait for those of the rows after it (the frames of blocks shorter than a
// row's new samples, as at nfft 2^19) give the rows, frames and batches of one row at a time.
TEST(GuppiSpectrum, RowsThatWaitForOneAnotherGiveTheRowsOfOneByOne) {
    test::TempDir dir;
    for (const std::int64_t channels : {1, 3}) {
        GuppiFileSpec spec;
        spec.channels = channels;
        spec.samples_per_block = 21;  // fewer samples than a row needs: rows wait across blocks
        spec.blocks = 60;
        const auto a = (dir / ("w" + std::to_string(channels) + ".raw")).string();
        test::write_guppi_file(a, spec, test::noise_source(10.0));
        for (const std::int64_t nfft : {32, 64}) {
            for (const bool ascending : {true, false}) {
                SCOPED_TRACE(testing::Message() << channels << " channels, nfft " << nfft << " "
                                                << (ascending ? "ascending" : "descending"));
                std::uint64_t none = 0;
                const auto one = rows_taken(a, nfft, ascending, 1, &none);
                ASSERT_GT(one.size(), 0u);
                EXPECT_EQ(none, 0u) << "one thread: no row waits";
                // Rows wait in runs that take a batch of 10 in the fewest rounds of the threads
                // (two transforms a channel and row; the shorter run where rounds tie), with no
                // more rows times channels than half the threads or one channel's run: one channel
                // on 7 threads waits in runs of 7 (3 rounds a batch, not 4 with runs of 3).
                const std::map<std::uint64_t, std::uint64_t> runsOf =
                    channels == 1 ? std::map<std::uint64_t, std::uint64_t>{{7, 7}, {8, 4}, {16, 5}, {64, 10}}
                                  : std::map<std::uint64_t, std::uint64_t>{{7, 1}, {8, 1}, {16, 2}, {64, 10}};
                for (const auto& [threads, runs] : runsOf) {
                    std::uint64_t most = 0;
                    EXPECT_TRUE(rows_taken(a, nfft, ascending, threads, &most) == one) << threads << " threads";
                    EXPECT_EQ(rows_waiting_at_most(a, nfft, threads), runs) << threads << " threads";
                    if (runs > 1) {
                        EXPECT_GT(most, 0u) << threads << " threads";
                        EXPECT_LT(most, runs) << threads << " threads";
                    } else {
                        EXPECT_EQ(most, 0u) << threads << " threads";
                    }
                }
            }
        }
    }
}

TEST(GuppiSpectrum, SetUpIsChecked) {
    auto logger = get_logger("GupRead", "");
    const auto make = [&](std::int64_t nfft, std::uint64_t overlap, std::uint64_t chans) {
        GuppiToSpectrum g(nfft, overlap, chans, 10, true, 1.0, 0.0, 1.0, logger);
    };
    EXPECT_NO_THROW(make(64, 32, 4));
    EXPECT_THROW(make(48, 24, 4), std::invalid_argument);
    EXPECT_THROW(make(64, 16, 4), std::invalid_argument);
    EXPECT_THROW(make(64, 32, 0), std::invalid_argument);
    EXPECT_THROW(make(1 << 20, 1 << 19, 1 << 12), std::invalid_argument);
    GuppiToSpectrum g(64, 32, 4, 10, true, 1.0, 0.0, 1.0, logger);
    EXPECT_THROW(g.addZeros(65), std::runtime_error);
    g.addZeros(40);
    EXPECT_EQ(g.fftSampNeeded, 24);
    std::int64_t index = 0;
    EXPECT_THROW(g.addSamples(index, 4), std::runtime_error);  // no block yet
}

}  // namespace
}  // namespace zelvane

/*
 * Writes synthetic GUPPI raw files block by block: text cards, an END card, optional padding, then
 * the quantised samples. write_guppi_file asks a SampleSource for each value. The sources built
 * here depend only on channel, polarisation and absolute sample number, so a signal runs on
 * unbroken from block to block and into a file that continues the scan. A small owner of the file
 * handle counts the bytes written, and that count gives both the returned header offsets and the
 * alignment padding.
 */
#include "support/guppi_writer.hpp"

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace zelvane::test {

namespace {

// The four 2-bit levels, by code (most significant bit pair first in a byte).
constexpr float kTwoBitLevel[4] = {3.3358750343322754f, 1.0f, -1.0f, -3.3358750343322754f};

// Sole owner of the output handle. Failures become exceptions, and pos_ advances only after a
// successful write.
class File {
public:
    explicit File(const std::string& path) : fp_(std::fopen(path.c_str(), "wb")), path_(path) {
        if (fp_ == nullptr) throw std::runtime_error("cannot create " + path);
    }
    // Reached with an open handle only when an exception skipped close(); the result of fclose is
    // then ignored.
    ~File() {
        if (fp_ != nullptr) std::fclose(fp_);
    }
    void write(const void* p, std::size_t n) {
        if (n != 0 && std::fwrite(p, 1, n, fp_) != n) throw std::runtime_error("cannot write " + path_);
        pos_ += static_cast<std::int64_t>(n);
    }
    // Buffered bytes may reach the disk only in fclose, so a late write error shows up here. fp_
    // is cleared before the throw, or the destructor would close the handle a second time.
    void close() {
        const int rc = std::fclose(fp_);
        fp_ = nullptr;
        if (rc != 0) throw std::runtime_error("cannot close " + path_);
    }
    std::int64_t pos() const { return pos_; }

private:
    std::FILE* fp_;
    std::string path_;
    std::int64_t pos_ = 0;
};

}  // namespace

std::string guppi_card(const std::string& key, const std::string& value) {
    // "NBITS" and "8" give "NBITS   = 8", 11 characters, then 69 spaces. The resize also cuts a
    // longer card to 80, which keeps the header a whole number of cards.
    std::string card = fmt::format("{:<8}= {}", key, value);
    card.resize(80, ' ');
    return card;
}

std::int8_t quantise_8bit(float v) {
    const float r = std::nearbyint(v);
    // Clamped before the cast, because converting an out-of-range float to an integer is
    // undefined: 130.2 rounds to 130 and is stored as 127.
    return static_cast<std::int8_t>(std::fmax(-128.0f, std::fmin(127.0f, r)));
}

std::uint8_t quantise_2bit(float v) {
    std::uint8_t best = 0;
    for (std::uint8_t c = 1; c < 4; ++c) {
        // The strict comparison keeps the lower code on a tie. Zero lies equally far from codes 1
        // and 2, so silence is written as code 1, not as a zero level.
        if (std::fabs(v - kTwoBitLevel[c]) < std::fabs(v - kTwoBitLevel[best])) best = c;
    }
    return best;
}

SampleSource tone_source(const GuppiFileSpec& spec, std::int64_t channel, double offset_hz, double amplitude) {
    // Complex samples arrive at the channel bandwidth. At 1 MHz, an offset of 250000 Hz turns the
    // phase by a quarter cycle per sample.
    const double rate = std::fabs(spec.channel_bw_mhz) * 1e6;
    return [=](std::int64_t c, int, std::int64_t n) -> std::complex<float> {
        if (c != channel) return {0.0f, 0.0f};
        const double phase = 2.0 * std::numbers::pi * offset_hz * static_cast<double>(n) / rate;
        return {static_cast<float>(amplitude * std::cos(phase)), static_cast<float>(amplitude * std::sin(phase))};
    };
}

SampleSource noise_source(double sigma, std::uint32_t seed) {
    // Hash of the coordinates, so that any sample is the same whatever order it is asked in.
    return [=](std::int64_t c, int p, std::int64_t n) -> std::complex<float> {
        // Written as a negation so that NaN is silent too; the normal distribution needs a
        // positive sigma.
        if (!(sigma > 0)) return {0.0f, 0.0f};
        // The sample number goes in as two 32-bit halves, so numbers beyond 32 bits still get
        // seeds of their own.
        std::seed_seq seq{seed, static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(p),
                          static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n >> 32)};
        std::mt19937 gen(seq);
        std::normal_distribution<float> d(0.0f, static_cast<float>(sigma));
        const float re = d(gen);
        return {re, d(gen)};
    };
}

std::vector<std::int64_t> write_guppi_file(const std::string& path, const GuppiFileSpec& spec,
                                           const SampleSource& source) {
    // Each sample holds a real and an imaginary value per polarisation: 256 samples of 2
    // polarisations make 1024 values, which take 1024 bytes at 8 bits or 256 at 2 bits.
    const std::int64_t values_per_channel = spec.samples_per_block * spec.polarizations * 2;
    const std::int64_t bytes_per_channel = spec.bits == 8 ? values_per_channel
                                                          : (values_per_channel * spec.bits + 7) / 8;
    const std::int64_t blocsize = bytes_per_channel * spec.channels;
    // One "packet" per sample, so that PKTIDX counts samples.
    const std::int64_t pktsize = spec.polarizations * spec.channels * 2;

    File out(path);
    std::vector<std::int64_t> offsets;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(blocsize));
    for (std::int64_t b = 0; b < spec.blocks; ++b) {
        const std::int64_t first = spec.first_sample + b * spec.samples_per_block;
        // Rebuilt for each block because PKTIDX moves on with the first sample.
        std::vector<std::pair<std::string, std::string>> cards = {
            {"BACKEND", "'GUPPI   '"},
            {"TELESCOP", "'GBT     '"},
            {"OBSERVER", "'Tester  '"},
            {"SRC_NAME", "'TONE    '"},
            {"PROJID", "'TEST    '"},
            {"OBS_MODE", "'RAW     '"},
            {"PKTFMT", "'1SFA    '"},
            {"OBSFREQ", fmt::format("{}", spec.center_mhz)},
            {"CHAN_BW", fmt::format("{}", spec.channel_bw_mhz)},
            {"OBSNCHAN", fmt::format("{}", spec.channels)},
            {"NPOL", fmt::format("{}", spec.polarizations)},
            {"NBITS", fmt::format("{}", spec.bits)},
            {"TBIN", fmt::format("{}", 1e-6 / std::fabs(spec.channel_bw_mhz))},
            {"BLOCSIZE", fmt::format("{}", blocsize)},
            {"DIRECTIO", spec.directio ? "1" : "0"},
            {"STT_IMJD", fmt::format("{}", spec.stt_imjd)},
            {"STT_SMJD", fmt::format("{}", spec.stt_smjd)},
            {"PKTSIZE", fmt::format("{}", pktsize)},
            {"PKTIDX", fmt::format("{}", first)},
            {"NPKT", fmt::format("{}", spec.samples_per_block)},
            {"AZ", "120.5"},
            {"ZA", "30.25"},
            {"RA", "83.63"},
            {"DEC", "22.01"},
            {"SCAN", "7"},
        };
        // A replacement keeps the position of the standard card, and the last of several equal
        // keys wins. It changes the header text only: the data layout still follows the fields of
        // spec.
        for (const auto& [k, v] : spec.cards) {
            bool replaced = false;
            for (auto& c : cards) {
                if (c.first == k) {
                    c.second = v;
                    replaced = true;
                }
            }
            if (!replaced) cards.emplace_back(k, v);
        }

        offsets.push_back(out.pos());
        for (const auto& [k, v] : cards) {
            if (v == "<drop>") continue;
            out.write(guppi_card(k, v).data(), 80);
        }
        std::string end = "END";
        end.resize(80, ' ');
        out.write(end.data(), 80);
        // Padding follows the file position, not the header length, so the data starts on a
        // 512-byte boundary in later blocks too. The 25 standard cards and END take 2080 bytes, so
        // the first block gets 480 bytes of padding.
        if (spec.directio && out.pos() % 512 != 0) {
            const std::vector<char> pad(static_cast<std::size_t>(512 - out.pos() % 512), 0);
            out.write(pad.data(), pad.size());
        }

        // The 2-bit branch ORs its codes into the bytes, so anything left from the previous block
        // would corrupt them.
        std::fill(data.begin(), data.end(), 0);
        for (std::int64_t c = 0; c < spec.channels; ++c) {
            // Channels lie one after another; within a channel, time is the outer order, then
            // polarisation, then real and imaginary.
            std::uint8_t* ch = data.data() + c * bytes_per_channel;
            std::int64_t v = 0;  // value index within the channel
            for (std::int64_t s = 0; s < spec.samples_per_block; ++s) {
                for (int p = 0; p < spec.polarizations; ++p) {
                    const std::complex<float> z = source(c, p, first + s);
                    for (const float x : {z.real(), z.imag()}) {
                        if (spec.bits == 8) {
                            ch[v] = static_cast<std::uint8_t>(quantise_8bit(x));
                        } else {
                            // The first value of a byte takes the top two bits: value 5 goes to
                            // byte 1 with shift 4.
                            const int shift = 6 - 2 * static_cast<int>(v % 4);
                            ch[v / 4] = static_cast<std::uint8_t>(ch[v / 4] | (quantise_2bit(x) << shift));
                        }
                        ++v;
                    }
                }
            }
        }
        out.write(data.data(), data.size());
    }
    out.close();
    return offsets;
}

}  // namespace zelvane::test

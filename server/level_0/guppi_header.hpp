#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "data/prec_time.hpp"

namespace zelvane {

// The header of one block of a GUPPI raw file, parsed from its 80-byte cards, plus the values
// derived from it. The same object is refilled for every block a reader reads, so a key missing
// from a later block keeps the value of an earlier block.
class GuppiHeader {
public:
    static constexpr std::size_t card_size = 80;
    static constexpr std::int64_t directio_alignment = 512;

    GuppiHeader();

    // Reads cards from `fp` (positioned at a block's first card) up to "END" and validates them.
    // True on success; the stream is then just after the "END" card. False at end of file, on a
    // short card, on a card with two '=' or when validation fails. Numeric cards that do not
    // convert throw std::invalid_argument / std::out_of_range.
    bool read_header(std::FILE* fp, std::int64_t block_index);

    // Checks the values read so far and derives the rest (see the fields below). Also refuses
    // values that would make reading unsafe: a block size that is not positive, not a multiple
    // of the channel count or not a whole number of samples; non-finite frequencies or time
    // bins; products that overflow 64 bits.
    bool validate(std::FILE* fp);
    // Why the last validate refused the header (the text it logged); empty after a success.
    const std::string& refusal() const { return refusal_; }

    // What a recording can be: a centre frequency up to 1 THz, channels up to 500 MHz wide and a
    // band of all channels up to 100 GHz. Beyond them a header is damaged, not a recording (a
    // 1000 MHz channel in an 11 KB file would make thousands of passes).
    static constexpr double max_center_mhz = 1e6;
    static constexpr double max_channel_mhz = 500.0;
    static constexpr double max_band_mhz = 1e5;

    // Time of sample i of this block (i may run past the block).
    PrecTime sample_time(std::uint64_t i) const;

    // Position of this block's sample i counted in samples from the first sample of the block
    // whose header is `other`: (whole samples, fraction in [-0.5, 0.5)).
    std::pair<std::int64_t, double> sample_offset(std::uint64_t i, const GuppiHeader& other) const;

    const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }

    // Cards.
    float AZ = 0;
    float BMAJ = 0;
    float BMIN = 0;
    std::int64_t NBITS = 0;
    std::int64_t BLOCSIZE = 0;
    std::int64_t header_start = 0;  // file position of the header's first card
    std::int64_t data_start = 0;    // file position of the data portion
    std::int64_t header_size = 0;   // data_start - header_start (cards and padding)
    double OBSFREQ = 0;             // centre frequency of the band, MHz
    double CHAN_BW = 0;             // channel bandwidth, MHz, negative for descending channels
    float DEC = 0;
    bool DIRECTIO = false;
    std::int64_t STT_IMJD = 0;
    std::int64_t STT_SMJD = 0;
    std::int64_t scan_start_unix = 0;
    std::int64_t OBSNCHAN = 0;
    std::int64_t NPKT = 0;
    std::int32_t NPOL = 0;  // values above 2 are stored as 2
    std::int64_t samples_per_channel = 0;
    std::string OBSERVER;
    std::string OBS_MODE;
    std::int64_t PKTIDX = 0;
    std::string PKTFMT;
    std::int64_t PKTSIZE = 0;
    std::string PROJID;
    float RA = 0;
    std::int64_t block_start_sample = 0;
    double TBIN = 0;
    double sample_period = 0;  // seconds per sample
    PrecTime block_start_time;
    double sample_rate = 0;  // samples per second per channel, |CHAN_BW| * 1e6
    std::int64_t SCANLEN = 0;
    std::int64_t SCAN = 0;
    std::int64_t SCANREM = 0;
    std::string SRC_NAME;
    std::string TELESCOP;
    float ZA = 0;
    std::int64_t block_index = 0;  // index of this block in its file, from 0

    // NBITS * NPOL * OBSNCHAN * 2 of the last validated header.
    std::int64_t bits_per_channel_sample = 0;

private:
    // Stores one card's value; false for a key that is neither stored nor dropped.
    bool store(const std::string& key, const std::string& value);

    std::shared_ptr<spdlog::logger> logger_;
    std::string refusal_;
    bool refuse(const std::string& why);
    char card_[card_size + 1] = {};
};

// Splits one card's text (up to its first NUL) into trimmed key and value, removing one pair of
// enclosing single quotes from the value. False when the text goes on after a second '='.
bool split_guppi_card(const char* text, std::size_t length, std::string& key, std::string& value);

// One block: its header and the decoded samples of the channels read.
struct GuppiBlock {
    explicit GuppiBlock(bool inverted_channel_order) : channel_sign(inverted_channel_order ? -1.0f : 1.0f) {}

    // Centre frequency in MHz of channel i, in this block's channel direction.
    double channel_frequency(std::int64_t i) const {
        const double offset = static_cast<double>(header.OBSNCHAN - 1) * (channel_sign * 0.5) * header.CHAN_BW;
        const float step = static_cast<float>(i) * channel_sign;
        return (header.OBSFREQ - offset) + static_cast<double>(step) * header.CHAN_BW;
    }

    GuppiHeader header;
    // After a data read: channels held, samples per channel, polarisations.
    std::array<std::uint64_t, 3> shape = {0, 0, 0};
    // Channel-major, then time, then polarisation.
    std::vector<std::complex<float>> samples;
    float channel_sign = 1.0f;
};

}  // namespace zelvane

#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zelvane::test {

// What one synthetic GUPPI raw file holds. Defaults give a small valid 8-bit, 2-polarisation file.
struct GuppiFileSpec {
    std::int64_t channels = 4;
    std::int32_t polarizations = 2;
    std::int32_t bits = 8;                 // 8 or 2
    std::int64_t samples_per_block = 256;  // per channel
    std::int64_t blocks = 2;
    bool directio = false;
    double center_mhz = 1500.0;   // OBSFREQ
    double channel_bw_mhz = 1.0;  // CHAN_BW, negative for descending channels
    std::int64_t stt_imjd = 58000;
    std::int64_t stt_smjd = 3600;
    std::int64_t first_sample = 0;  // sample number of the first block's first sample
    // Cards written after the standard ones, or in their place when the key is the same; a value
    // of "<drop>" leaves the card out.
    std::vector<std::pair<std::string, std::string>> cards;
};

// Sample value of (channel, polarisation, sample number counted from the scan start).
using SampleSource = std::function<std::complex<float>(std::int64_t, int, std::int64_t)>;

// A complex tone at `offset_hz` from the centre of channel `channel`, of amplitude `amplitude`,
// in both polarisations; other channels are silent. The sample rate is |CHAN_BW| MHz.
SampleSource tone_source(const GuppiFileSpec& spec, std::int64_t channel, double offset_hz, double amplitude);

// Deterministic pseudo-random noise of the given standard deviation.
SampleSource noise_source(double sigma, std::uint32_t seed = 1);

// Writes the file; each block's first sample follows the last one of the block before. Returns the
// file offset of every block's header. Throws std::runtime_error when the file cannot be written.
std::vector<std::int64_t> write_guppi_file(const std::string& path, const GuppiFileSpec& spec,
                                           const SampleSource& source);

// The 8- or 2-bit code of a value as written: 8 bits round and clamp to [-128, 127]; 2 bits pick
// the nearest of the four levels.
std::uint8_t quantise_2bit(float v);
std::int8_t quantise_8bit(float v);

// One 80-byte card "KEY     = value" (value as given, padded with spaces).
std::string guppi_card(const std::string& key, const std::string& value);

}  // namespace zelvane::test

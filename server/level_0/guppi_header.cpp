/*
 * Turns the 80-byte cards at the start of a GUPPI block into checked numbers and derives the
 * sample layout and times from them. read_header reads cards until END, splits each with
 * split_guppi_card and stores the known keys, then hands over to validate, which refuses unusable
 * values and fills the derived fields. sample_time and sample_offset work from those derived
 * fields, so a successful validate has to come before them.
 */
#include "level_0/guppi_header.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "config/logger_registry.hpp"

namespace zelvane {

namespace {

// Keys that GUPPI writers emit but nothing here uses. Matched as a substring of this text.
const std::string& dropped_keys() {
    // The bar after each name keeps a key from matching across two neighbours, as LSTDEC would in
    // LST followed by DEC_STR. An empty key is found at once, so blank cards pass without a
    // warning.
    static const std::string text = [] {
        std::string t;
        for (const char* name :
             {"BACKEND",  "FD_POLN",  "TRK_MODE", "DACPULSE", "DACSTATE", "BANKNAME", "TFOLD",    "DS_FREQ",
              "DS_TIME",  "FFTLEN",   "NBIN",     "SCALE0",   "SCALE1",   "SCALE2",   "SCALE3",   "DATAHOST",
              "POL_TYPE", "BANKNUM",  "ONLY_I",   "CAL_DCYC", "ACC_LEN",  "CAL_MODE", "OVERLAP",  "CAL_FREQ",
              "DATADIR",  "PFB_OVER", "PARFILE",  "OBSBW",    "BINDHOST", "BASE_BW",  "CHAN_DM",  "BANDNUM",
              "PKTSTOP",  "SCANNUM",  "NETSTAT",  "DISKSTAT", "DROPAVG",  "DROPTOT",  "DROPBLK",  "STTVALID",
              "NETBUFST", "STT_OFFS", "NDROP",    "DATAPORT", "OFFSET0",  "OFFSET1",  "OFFSET2",  "OFFSET3",
              "DAQPULSE", "DAQSTATE", "DAQCTRL",  "LST",      "DEC_STR",  "RA_STR",   "FRONTEND", "NRCVR"}) {
            t += name;
            t += '|';
        }
        return t;
    }();
    return text;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trim(const char* b, const char* e) {
    while (b < e && is_space(*b)) ++b;
    while (e > b && is_space(e[-1])) --e;
    return std::string(b, e);
}

// Adds modulo 2^64: signed overflow would be undefined, while the unsigned sum simply wraps.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace

bool split_guppi_card(const char* text, std::size_t length, std::string& key, std::string& value) {
    const char* end = text + strnlen(text, length);
    const char* eq1 = std::find(text, end, '=');
    if (eq1 == end) {
        key = trim(text, end);
        value.clear();
        return true;
    }
    const char* eq2 = std::find(eq1 + 1, end, '=');
    // A second '=' is accepted only as the last character of the text and is left out of the
    // value: A=1= gives 1, while A=1=2 is refused before key or value is changed.
    if (eq2 != end && eq2 + 1 != end) return false;  // text goes on after a second '='
    key = trim(text, eq1);
    value = trim(eq1 + 1, eq2);
    // Two characters are required so that a lone quote is not taken for both ends. The second trim
    // removes padding inside the quotes: 'ABC  ' becomes ABC.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        value = trim(value.data() + 1, value.data() + value.size() - 1);
    }
    return true;
}

GuppiHeader::GuppiHeader() : logger_(get_logger("GupHead", "")) { logger_->debug("constructor"); }

// The std::sto functions use the leading number and ignore what follows, so 8.0 given for NBITS is
// stored as 8. A false return leaves the fields alone, and read_header then tells dropped keys
// from unknown ones.
bool GuppiHeader::store(const std::string& key, const std::string& v) {
    if (key == "AZ") AZ = std::stof(v);
    else if (key == "BMAJ") BMAJ = std::stof(v);
    else if (key == "BMIN") BMIN = std::stof(v);
    else if (key == "NBITS") NBITS = std::stoll(v);
    else if (key == "BLOCSIZE") BLOCSIZE = std::stoll(v);
    else if (key == "OBSFREQ") OBSFREQ = std::stod(v);
    else if (key == "CHAN_BW") CHAN_BW = std::stod(v);
    else if (key == "DEC") DEC = std::stof(v);
    else if (key == "DIRECTIO") DIRECTIO = std::stoi(v) != 0;
    else if (key == "STT_IMJD") STT_IMJD = std::stoll(v);
    else if (key == "STT_SMJD") STT_SMJD = std::stoll(v);
    else if (key == "OBSNCHAN") OBSNCHAN = std::stoll(v);
    else if (key == "NPKT") NPKT = std::stoll(v);
    else if (key == "NPOL") {
        // Read as 64 bits and clamped: 4 becomes 2, and -4294967295, which a plain cast would turn
        // into a valid 1, becomes a value that validate refuses.
        const long long n = std::stoll(v);
        // Above 2 means 2; below the 32-bit range stays invalid rather than wrapping.
        NPOL = n > 2 ? 2
                     : (n < std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::min()
                                                                     : static_cast<std::int32_t>(n));
    } else if (key == "OBSERVER") OBSERVER = v;
    else if (key == "OBS_MODE") OBS_MODE = v;
    else if (key == "PKTIDX") PKTIDX = std::stoll(v);
    else if (key == "PKTFMT") PKTFMT = v;
    else if (key == "PKTSIZE") PKTSIZE = std::stoll(v);
    else if (key == "PROJID") PROJID = v;
    else if (key == "RA") RA = std::stof(v);
    else if (key == "TBIN") TBIN = std::stod(v);
    else if (key == "SCANLEN") SCANLEN = std::stoll(v);
    else if (key == "SCAN") SCAN = std::stoll(v);
    else if (key == "SCANREM") SCANREM = std::stoll(v);
    else if (key == "SRC_NAME") SRC_NAME = v;
    else if (key == "TELESCOP") TELESCOP = v;
    else if (key == "ZA") ZA = std::stof(v);
    else return false;
    return true;
}

bool GuppiHeader::read_header(std::FILE* fp, std::int64_t index) {
    if (fp == nullptr) {
        logger_->error("input file not open!");
        return false;
    }
    header_start = ftello(fp);
    const bool trace = log_enabled(*logger_, spdlog::level::trace);
    std::string key;
    std::string value;
    for (;;) {
        const std::size_t got = std::fread(card_, 1, card_size, fp);
        card_[card_size] = '\0';
        if (got < card_size) {
            // The file may end before a card or inside one. Both are logged quietly and return
            // false, so the caller has to tell them apart by position.
            if (std::feof(fp)) {
                logger_->debug("EOF");
            } else {
                logger_->error("Failed to read 80 bytes of header");
            }
            return false;
        }
        if (trace) logger_->trace("Read 80 bytes of header: {}", card_);
        if (std::strncmp(card_, "END", 3) == 0) {
            if (trace) logger_->trace("Found END");
            if (!validate(fp)) return false;
            block_index = index;
            return true;
        }
        if (!split_guppi_card(card_, card_size, key, value)) {
            logger_->warn("Unexpected line format");
            return false;
        }
        if (trace) logger_->trace("key: {}, value: {}", key, value);
        if (store(key, value)) continue;
        if (dropped_keys().find(key) != std::string::npos) {
            if (trace) logger_->trace("Ignoring key {}", key);
        } else {
            logger_->warn("Unknown key {}", key);
        }
    }
}

bool GuppiHeader::refuse(const std::string& why) {
    logger_->error("{}", why);
    refusal_ = why;
    return false;
}

// Expects the stream just after the END card, because data_start is taken from its position. Later
// checks rely on earlier ones: OBSNCHAN is known to be positive before it divides, NBITS and NPOL
// to be small before they are multiplied. After a false return the derived fields may be partly
// replaced.
bool GuppiHeader::validate(std::FILE* fp) {
    data_start = ftello(fp);
    // Rounds up to the next multiple of 512: a header ending at 1000 has its data at 1024, and one
    // ending at 1024 needs no padding.
    if (DIRECTIO && data_start % directio_alignment != 0) {
        data_start += directio_alignment - data_start % directio_alignment;
    }
    header_size = data_start - header_start;
    refusal_.clear();

    // An ordered comparison with NaN is false, so the range test alone would let it through.
    if (!std::isfinite(OBSFREQ) || OBSFREQ <= 0) {
        return refuse(fmt::format("Invalid center frequency {}", OBSFREQ));
    }
    // Negative widths are allowed; zero is not, because sample_rate would be 0 and sample_period
    // divides by it.
    if (!std::isfinite(CHAN_BW) || CHAN_BW == 0) {
        return refuse(fmt::format("Invalid channel bandwidth {}", CHAN_BW));
    }
    if (OBSFREQ > max_center_mhz) {
        return refuse(
            fmt::format("Center frequency {} MHz is beyond any recording (at most {} MHz)", OBSFREQ, max_center_mhz));
    }
    if (std::fabs(CHAN_BW) > max_channel_mhz) {
        return refuse(
            fmt::format("Channel bandwidth {} MHz is beyond any recording (at most {} MHz)", CHAN_BW, max_channel_mhz));
    }
    if (OBSNCHAN <= 0) {
        return refuse(fmt::format("Invalid number of channels {}", OBSNCHAN));
    }
    if (static_cast<double>(OBSNCHAN) * std::fabs(CHAN_BW) > max_band_mhz) {
        return refuse(fmt::format("Band of {} channels of {} MHz is beyond any recording (at most {} MHz)", OBSNCHAN,
                                  CHAN_BW, max_band_mhz));
    }
    if (NPOL != 1 && NPOL != 2) {
        return refuse(fmt::format("Invalid number of polarizations {}", NPOL));
    }
    if (NBITS != 2 && NBITS != 4 && NBITS != 8) {
        return refuse(fmt::format("Invalid number of bits per sample {}", NBITS));
    }
    if (!std::isfinite(TBIN) || TBIN <= 0) {
        return refuse(fmt::format("Invalid time bin {}", TBIN));
    }
    // Values that would make reading the data portion unsafe.
    if (BLOCSIZE <= 0) {
        return refuse(fmt::format("Invalid block size {}", BLOCSIZE));
    }
    if (BLOCSIZE % OBSNCHAN != 0) {
        return refuse(fmt::format("Block size {} is not a multiple of the number of channels {}", BLOCSIZE, OBSNCHAN));
    }
    // The size of one time sample across all channels and polarizations. With 8 bits, 2
    // polarizations and 64 channels it is 2048 bits, so a block of 1048576 bytes holds 8388608 /
    // 2048 = 4096 samples per channel. The first factor is at most 32, so only the product with
    // OBSNCHAN needs the check.
    std::int64_t bits = 0;
    if (__builtin_mul_overflow(NBITS * NPOL * 2, OBSNCHAN, &bits)) {
        return refuse(fmt::format("Number of channels {} overflows 64 bits", OBSNCHAN));
    }
    std::int64_t block_bits = 0;
    if (__builtin_mul_overflow(BLOCSIZE, std::int64_t{8}, &block_bits)) {
        return refuse(fmt::format("Block size {} overflows 64 bits", BLOCSIZE));
    }
    if (block_bits % bits != 0) {
        return refuse(fmt::format("Block size {} is not a whole number of samples of {} bits", BLOCSIZE, bits));
    }
    // Day 40587 becomes 0, so day 40588 with 10 seconds gives 86410. The chain stops at the first
    // step that overflows.
    std::int64_t scan_start = 0;
    if (__builtin_sub_overflow(STT_IMJD, std::int64_t{40587}, &scan_start) ||
        __builtin_mul_overflow(scan_start, std::int64_t{86400}, &scan_start) ||
        __builtin_add_overflow(scan_start, STT_SMJD, &scan_start)) {
        return refuse(fmt::format("Scan start STT_IMJD {} STT_SMJD {} overflows 64 bits", STT_IMJD, STT_SMJD));
    }
    std::int64_t start_bit = 0;
    if (__builtin_mul_overflow(PKTIDX, PKTSIZE, &start_bit) || __builtin_mul_overflow(start_bit, NBITS, &start_bit)) {
        return refuse(fmt::format("Start bit of PKTIDX {} PKTSIZE {} overflows 64 bits", PKTIDX, PKTSIZE));
    }

    if (log_enabled(*logger_, spdlog::level::trace)) logger_->trace("Valid header");
    bits_per_channel_sample = bits;
    // The rate follows from the channel width alone: -0.5 MHz gives 500000 samples per second and
    // a period of 2 microseconds. TBIN is checked above but not used for it.
    sample_rate = std::fabs(CHAN_BW) * 1000000.0;
    samples_per_channel = block_bits / bits;
    scan_start_unix = scan_start;
    sample_period = 1.0 / sample_rate;
    if (start_bit % bits != 0) {
        return refuse(fmt::format("start_bit not divisible by bits_per_channel_sample: {} vs {}", start_bit, bits));
    }
    block_start_sample = start_bit / bits;
    // Whole seconds and the offset are passed apart, since one double near 1.7e9 seconds resolves
    // only about 0.24 microseconds.
    block_start_time = PrecTime(scan_start_unix, static_cast<double>(block_start_sample) / sample_rate);
    return true;
}

// Computed straight from the scan start instead of adding up sample periods, so rounding errors do
// not pile up with i.
PrecTime GuppiHeader::sample_time(std::uint64_t i) const {
    const std::uint64_t n = i + static_cast<std::uint64_t>(block_start_sample);
    return PrecTime(scan_start_unix, static_cast<double>(n) / sample_rate);
}

std::pair<std::int64_t, double> GuppiHeader::sample_offset(std::uint64_t i, const GuppiHeader& other) const {
    // Just the distance between the scan starts goes through floating point; the sample counts are
    // joined as integers below. Within one scan d is 0, so sample 10 of a block starting at 4096,
    // seen from a block starting at 0, gives 4106 and 0.
    const double d = static_cast<double>(wrap_sub(scan_start_unix, other.scan_start_unix)) * sample_rate;
    const double t = std::trunc(d);
    // Casting a double outside the 64-bit range is undefined; 9.2e18 lies just below 2^63.
    std::int64_t w = std::fabs(t) < 9.2e18 ? static_cast<std::int64_t>(t) : 0;
    double f = d - t;
    if (f >= 0.5) {
        f -= 1.0;
        w += 1;
    }
    const std::int64_t r = wrap_add(wrap_add(w, static_cast<std::int64_t>(i)),
                                    wrap_sub(block_start_sample, other.block_start_sample));
    return {r, f};
}

}  // namespace zelvane

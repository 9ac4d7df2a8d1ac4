/*
 * Walks a list of GUPPI raw files block by block and decodes a chosen range of channels into
 * complex floats. advance_block is the normal way forward; it uses advance_into, which opens
 * files, checks headers and moves on at the end of a file, and read_data_portion, which loads and
 * decodes. With read-ahead on, a thread runs the same advance_into for the next block. That thread
 * owns fp_, raw_, file_index_ and block_index_ while ahead_pending_ is set, so a method that
 * changes them must first take or drop the pending read.
 */
#include "level_0/guppi_reader.hpp"

#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "data/utilities.hpp"

#include "config/logger_registry.hpp"

namespace zelvane {

namespace {

constexpr float two_bit_value[4] = {3.3358750343322754f, 1.0f, -1.0f, -3.3358750343322754f};

// For every byte the four decoded floats (two complex values), plain and with I/Q exchanged.
struct TwoBitTable {
    std::array<std::array<float, 4>, 256> plain;
    std::array<std::array<float, 4>, 256> swapped;
    // The two highest bits come first. Byte 0x1B holds codes 0, 1, 2, 3 and gives about 3.34, 1,
    // -1, -3.34; swapped gives 1, 3.34, -3.34, -1, which exchanges the parts inside each complex
    // value and keeps the order of the values.
    TwoBitTable() {
        for (int b = 0; b < 256; ++b) {
            const float c0 = two_bit_value[(b >> 6) & 3];
            const float c1 = two_bit_value[(b >> 4) & 3];
            const float c2 = two_bit_value[(b >> 2) & 3];
            const float c3 = two_bit_value[b & 3];
            plain[b] = {c0, c1, c2, c3};
            swapped[b] = {c1, c0, c3, c2};
        }
    }
};

// Built on first use. Initialization of a local static is thread-safe, which matters because
// decoding can happen on the caller's thread and on the read-ahead thread.
const TwoBitTable& two_bit_table() {
    static const TwoBitTable table;
    return table;
}

std::int64_t measure_size(std::FILE* fp) {
    struct stat st {};
    if (fstat(fileno(fp), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

// Turns pairs of signed bytes into complex values; out must have room for bytes / 2 of them, and
// an odd last byte is left out. The vector loop and the plain loop share k, so with SSE2 40 bytes
// are done as 32 and then 8.
void GuppiReader::decode_8bit(const std::uint8_t* raw, std::size_t bytes, bool swap_iq, std::complex<float>* out) {
    float* f = reinterpret_cast<float*>(out);
    const auto* s = reinterpret_cast<const std::int8_t*>(raw);
    const std::size_t values = bytes / 2 * 2;
    std::size_t k = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a block is decoded once, on the read-ahead thread, but every byte of
    // the job becomes four, and one at a time that costs as much as a good part of the transforms.
    // Widening a signed byte to float is exact, so the values are those of the loop below.
    for (; k + 16 <= values; k += 16) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
        // Exchanging I and Q is exchanging the two bytes of every 16-bit lane.
        if (swap_iq) b = _mm_or_si128(_mm_slli_epi16(b, 8), _mm_srli_epi16(b, 8));
        // Each byte into the high byte of a 16-bit lane, then shifted down with its sign.
        const __m128i lo16 = _mm_srai_epi16(_mm_unpacklo_epi8(b, b), 8);
        // Byte 0xFE becomes the lane 0xFEFE, and the arithmetic shift by 8 gives 0xFFFE, still -2.
        const __m128i hi16 = _mm_srai_epi16(_mm_unpackhi_epi8(b, b), 8);
        // The same doubling and shift takes 16 bits to 32. w[0] to w[3] hold input bytes 0-3, 4-7,
        // 8-11 and 12-15, so storing them one after the other keeps the order.
        const __m128i w[4] = {_mm_srai_epi32(_mm_unpacklo_epi16(lo16, lo16), 16),
                              _mm_srai_epi32(_mm_unpackhi_epi16(lo16, lo16), 16),
                              _mm_srai_epi32(_mm_unpacklo_epi16(hi16, hi16), 16),
                              _mm_srai_epi32(_mm_unpackhi_epi16(hi16, hi16), 16)};
        for (int j = 0; j < 4; ++j) _mm_storeu_ps(f + k + 4 * static_cast<std::size_t>(j), _mm_cvtepi32_ps(w[j]));
    }
#endif
    if (swap_iq) {
        for (; k < values; k += 2) {
            f[k] = static_cast<float>(s[k + 1]);
            f[k + 1] = static_cast<float>(s[k]);
        }
    } else {
        for (; k < values; ++k) f[k] = static_cast<float>(s[k]);
    }
}

// Each byte holds two complex values, so out needs room for 2 * bytes of them. The 16 copied bytes
// are the four floats of a table row.
void GuppiReader::decode_2bit(const std::uint8_t* raw, std::size_t bytes, bool swap_iq, std::complex<float>* out) {
    const auto& table = swap_iq ? two_bit_table().swapped : two_bit_table().plain;
    float* f = reinterpret_cast<float*>(out);
    for (std::size_t k = 0; k < bytes; ++k) std::memcpy(f + 4 * k, table[raw[k]].data(), 16);
}

GuppiReader::GuppiReader(const std::string& path, const bool& swap_iq, const bool& inverted_channel_order)
    : GuppiReader(std::vector<std::string>{path}, swap_iq, inverted_channel_order) {}

GuppiReader::GuppiReader(const std::vector<std::string>& paths, const bool& swap_iq, const bool& inverted_channel_order)
    : logger_(get_logger("GupRead", "")),
      block_ptr_(std::make_shared<GuppiBlock>(inverted_channel_order)),
      filenames_(paths),
      swap_iq_(swap_iq) {
    logger_->debug("constructor");
    file_sizes_.reserve(filenames_.size());
    for (const auto& name : filenames_) {
        const FileHandle f = FileHandle::open(name, "rb");
        if (!f) {
            logger_->error("Failed to open file {}", escape_text(name));
            throw GuppiReadError(fmt::format("Failed to open file {}", escape_text(name)));
        }
        file_sizes_.push_back(measure_size(f.get()));
    }
}

GuppiReader::~GuppiReader() {
    // The thread uses members of this object, and destroying a std::thread that is still joinable
    // ends the program, so it is joined first. The position no longer matters, hence no restore.
    drop_read_ahead(false);
    logger_->debug("destructor");
}

std::shared_ptr<GuppiBlock> GuppiReader::get_block_ptr() {
    logger_->debug("get_block_ptr");
    return block_ptr_;
}

void GuppiReader::close_file() {
    drop_read_ahead(false);
    fp_.close();
    file_index_ = 0;
    block_index_ = 0;
}

std::int64_t GuppiReader::get_file_position() const {
    // While the thread runs, fp_ is moving, so the position saved before it started is given.
    if (ahead_pending_) return shown_.position;
    return !fp_ ? 0 : static_cast<std::int64_t>(ftello(fp_.get()));
}

std::string GuppiReader::get_filename() const {
    const std::uint64_t file = get_file_index();
    return file < filenames_.size() ? filenames_[file] : std::string();
}

// Switching on starts nothing by itself; the thread first runs after the next successful data
// read. Switching off puts the stream back behind the block in hand, so no block is lost.
void GuppiReader::set_read_ahead(bool on) {
    if (!on) drop_read_ahead(true);
    read_ahead_ = on;
}

std::size_t GuppiReader::read_ahead_bytes() const {
    return ahead_block_ ? ahead_block_->samples.capacity() * sizeof(std::complex<float>) : 0;
}

// Must be called with no read pending. The shared fields are written before the thread is created,
// which makes them visible to it without a lock; take_read_ahead uses the results after join.
void GuppiReader::start_read_ahead(std::int64_t first_channel, std::int64_t num_channels) {
    if (!ahead_block_) ahead_block_ = std::make_unique<GuppiBlock>(block_ptr_->channel_sign < 0.0f);
    // A header keeps the values of cards a later block leaves out: the block read ahead starts
    // from the header of the block in hand, as the one block of a reader without read-ahead does.
    ahead_block_->header = block_ptr_->header;
    ahead_first_ = first_channel;
    ahead_count_ = num_channels;
    shown_ = {file_index_, block_index_, !fp_ ? 0 : static_cast<std::int64_t>(ftello(fp_.get())), last_error_};
    ahead_result_ = false;
    ahead_new_file_ = false;
    ahead_shape_set_ = false;
    ahead_error_ = nullptr;
    ahead_cancel_.store(false);
    ahead_pending_ = true;
    // An exception leaving a thread function would end the program, so it is kept for
    // take_read_ahead to rethrow on the caller's thread.
    ahead_thread_ = std::thread([this] {
        try {
            ahead_result_ = advance_into(*ahead_block_, true, ahead_first_, ahead_count_, &ahead_new_file_);
        } catch (...) {
            ahead_error_ = std::current_exception();
        }
    });
}

bool GuppiReader::take_read_ahead(bool* new_file) {
    ahead_thread_.join();
    ahead_pending_ = false;
    GuppiBlock& block = *block_ptr_;
    GuppiBlock& ahead = *ahead_block_;
    // What a read without read-ahead leaves in the one block: its header whatever the outcome,
    // the shape once the read set it, the samples once they were decoded.
    std::swap(block.header, ahead.header);
    // Swapping instead of copying lets the two sample buffers take turns, so blocks of equal size
    // need no new memory once both have grown.
    if (ahead_result_) {
        std::swap(block.shape, ahead.shape);
        std::swap(block.samples, ahead.samples);
    } else if (ahead_shape_set_) {
        block.shape = ahead.shape;
    }
    if (new_file != nullptr && ahead_new_file_) *new_file = true;
    if (ahead_error_) {
        std::exception_ptr error = nullptr;
        std::swap(error, ahead_error_);
        std::rethrow_exception(error);
    }
    const bool result = ahead_result_;  // the next read-ahead starts afresh
    if (result && read_ahead_) start_read_ahead(ahead_first_, ahead_count_);
    return result;
}

// The cancel flag can save the data read, but join still waits for the thread to finish. Without
// restore, fp_ and the indexes stay where the thread left them, so such callers must set them
// anew.
void GuppiReader::drop_read_ahead(bool restore) {
    if (!ahead_pending_) return;
    ahead_cancel_.store(true);
    ahead_thread_.join();
    ahead_pending_ = false;
    ahead_error_ = nullptr;
    if (!restore) return;
    // Back to the file and byte after the block in hand (the read ahead may have moved on to the
    // next file or closed the last one).
    if (!fp_ || file_index_ != shown_.file_index) {
        file_index_ = shown_.file_index;
        fp_.close();
        if (file_index_ < filenames_.size()) open_current();
    }
    block_index_ = shown_.block_index;
    last_error_ = shown_.last_error;
    // Needed in both cases: a reopened file stands at 0, and one still open has been moved by the
    // thread.
    if (fp_ && fseeko(fp_.get(), shown_.position, SEEK_SET) != 0) {
        const std::string name = filenames_[file_index_];
        fp_.close();
        throw GuppiReadError(
            fmt::format("Failed to seek back to byte {} of file {}", shown_.position, escape_text(name)));
    }
}

bool GuppiReader::open_current() {
    const std::string& name = filenames_[file_index_];
    logger_->debug("opening file {}", name);
    fp_ = FileHandle::open(name, "rb");
    if (!fp_) {
        logger_->error("Failed to open file {}", escape_text(name));
        throw GuppiReadError(fmt::format("Failed to open file {}", escape_text(name)));
    }
    // The size now, in case the file changed since the reader was made.
    file_sizes_[file_index_] = measure_size(fp_.get());
    return true;
}

// Sets *new_file but does not clear it, so the caller has to initialize it. Both indexes change
// together because blocks are counted per file.
void GuppiReader::leave_file(bool* new_file) {
    fp_.close();
    if (new_file != nullptr) *new_file = true;
    ++file_index_;
    block_index_ = 0;
}

bool GuppiReader::refuse(const std::string& why) {
    logger_->error("{}", why);
    last_error_ = why;
    return false;
}

bool GuppiReader::advance_block(bool read_data, std::int64_t first_channel, std::int64_t num_channels, bool* new_file) {
    if (ahead_pending_) {
        // The request is compared as given. After a read with num_channels 0, asking for the full
        // count selects the same channels but still drops the pending block and reads it again.
        if (read_data && first_channel == ahead_first_ && num_channels == ahead_count_)
            return take_read_ahead(new_file);
        drop_read_ahead(true);
    }
    const bool ok = advance_into(*block_ptr_, read_data, first_channel, num_channels, new_file);
    if (ok && read_data && read_ahead_) start_read_ahead(first_channel, num_channels);
    return ok;
}

// Fills the caller's block or ahead_block_, on whichever thread runs it. The loop goes on until a
// usable header is found: ends of files and cut-short blocks lead to the next file, an exhausted
// list returns false, and a damaged header throws.
bool GuppiReader::advance_into(GuppiBlock& block, bool read_data, std::int64_t first_channel, std::int64_t num_channels,
                               bool* new_file) {
    if (log_enabled(*logger_, spdlog::level::trace)) logger_->trace("advance_block");
    GuppiHeader& header = block.header;
    for (;;) {
        if (!fp_) {
            logger_->debug("fp == nullptr");
            if (file_index_ >= filenames_.size()) {
                logger_->debug("file_index >= filenames.size()");
                return false;
            }
            open_current();
        }
        if (log_enabled(*logger_, spdlog::level::trace)) {
            logger_->trace("reading file {} block {}", file_index_, block_index_);
        }
        const std::int64_t size = file_sizes_[file_index_];
        const std::int64_t start = static_cast<std::int64_t>(ftello(fp_.get()));
        bool ok = false;
        std::string why;
        try {
            ok = header.read_header(fp_.get(), block_index_);
        } catch (const std::logic_error& e) {  // a numeric card that does not convert
            why = e.what();
        }
        if (!ok) {
            // Failing exactly at the file size is a normal end. A header that starts before it and
            // cannot be read counts as damage.
            if (why.empty() && start == size) {
                logger_->debug("End of file reached");
                leave_file(new_file);
                continue;
            }
            if (why.empty()) why = header.refusal();
            // Copied before leave_file changes the indexes the message needs. The reader already
            // stands at the next file when this throws, so a later call goes on from there.
            const std::string name = filenames_[file_index_];
            const std::int64_t block = block_index_;
            logger_->error("block_ptr->header.read_header(fp) failed");
            leave_file(new_file);
            throw GuppiReadError(fmt::format("Damaged header in file {} at block {} (byte {}){}{}", escape_text(name),
                                             block, start, why.empty() ? "" : ": ", escape_text(why)));
        }
        // A data portion that runs past the end of the file: the recording was cut short.
        const std::int64_t available = size - header.data_start;
        if (header.BLOCSIZE > available) {
            // available is negative when padding carries data_start past the end. Unsigned
            // subtraction still works: 1000 - (-24) gives 1024.
            const std::uint64_t missing = static_cast<std::uint64_t>(header.BLOCSIZE) -
                                          static_cast<std::uint64_t>(available);
            logger_->warn(
                "File {} ends {} bytes short of the data of block {}; the block is "
                "dropped",
                escape_text(filenames_[file_index_]), missing, block_index_);
            leave_file(new_file);
            continue;
        }
        break;
    }

    if (first_channel < 0) {
        return refuse(fmt::format("Requested first channel index {} is negative", first_channel));
    }
    if (first_channel >= header.OBSNCHAN) {
        return refuse(fmt::format("Requested first channel index is too large"));
    }
    const std::int64_t rest = header.OBSNCHAN - first_channel;
    // Zero, negative or too many channels mean all that remain: from channel 60 of 64, a request
    // for 10 gives 4.
    const std::int64_t n = (num_channels > 0 && num_channels < rest) ? num_channels : rest;
    // From here block_index_ equals the number of this block counted from 1, which is what
    // seek_block and skip_to_block compare with k.
    ++block_index_;
    if (header.DIRECTIO && static_cast<std::int64_t>(ftello(fp_.get())) != header.data_start) {
        if (fseeko(fp_.get(), header.data_start, SEEK_SET) != 0) {
            return refuse(fmt::format("Failed to seek to data portion"));
        }
    }
    if (!read_data) {
        if (log_enabled(*logger_, spdlog::level::trace)) {
            logger_->trace("skipping data portion because you told me so");
        }
        return fseeko(fp_.get(), header.data_start + header.BLOCSIZE, SEEK_SET) == 0;
    }
    // A block that will be dropped needs no data (its header and position are not kept either).
    if (&block == ahead_block_.get() && ahead_cancel_.load()) return false;
    return read_data_portion(block, first_channel, n);
}

// Samples lie channel after channel, so a range of channels is one contiguous read. With BLOCSIZE
// 1048576 and 64 channels, b is 16384; two channels from channel 3 are 32768 bytes at offset
// 49152. validate has made sure that the division is exact.
bool GuppiReader::read_data_portion(GuppiBlock& block, std::int64_t first_channel, std::int64_t n) {
    const GuppiHeader& header = block.header;
    const std::int64_t b = header.BLOCSIZE / header.OBSNCHAN;
    if (fseeko(fp_.get(), header.data_start + first_channel * b, SEEK_SET) != 0) {
        return refuse(fmt::format("Failed to seek to first channel"));
    }
    const std::int64_t bytes = n * b;
    if (log_enabled(*logger_, spdlog::level::trace)) logger_->trace("Reading {} bytes of data", bytes);
    raw_.resize(static_cast<std::size_t>(bytes));
    if (std::fread(raw_.data(), 1, raw_.size(), fp_.get()) != raw_.size()) {
        return refuse(fmt::format("Failed to read {} bytes of data", bytes));
    }
    // Done before decoding, so the stream stands at the next header even when the sample format is
    // refused below.
    if (fseeko(fp_.get(), header.data_start + header.BLOCSIZE, SEEK_SET) != 0) {
        return refuse(fmt::format("Failed to seek past last channel"));
    }
    block.shape = {static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(header.samples_per_channel),
                   static_cast<std::uint64_t>(header.NPOL)};
    if (&block == ahead_block_.get()) ahead_shape_set_ = true;
    const std::uint64_t m = block.shape[0] * block.shape[1] * block.shape[2];
    if (header.NBITS == 2) {
        // Each byte gives two complex values. The check comes before the decoder, which writes by
        // byte count and would otherwise run past the end of samples.
        if (m != 2 * raw_.size()) {
            throw std::runtime_error(fmt::format("Invalid shape: {}x{}x{}*2 = {} != {}", block.shape[0], block.shape[1],
                                                 block.shape[2], m * 2, raw_.size() * 2));
        }
        block.samples.resize(m);
        decode_2bit(raw_.data(), raw_.size(), swap_iq_, block.samples.data());
        return true;
    }
    if (header.NBITS == 4) {
        return refuse(fmt::format("4-bit samples not supported"));
    }
    if (header.NBITS != 8) {
        return refuse(fmt::format("Invalid number of bits per scalar {}", header.NBITS));
    }
    // Two bytes make one complex value here: 32768 bytes match 2 channels * 4096 samples * 2
    // polarizations = 16384.
    if (m != raw_.size() / 2) throw std::runtime_error("Invalid shape");
    block.samples.resize(m);
    decode_8bit(raw_.data(), raw_.size(), swap_iq_, block.samples.data());
    return true;
}

// Blocks have to be walked from the start because each header gives the size of its own data. For
// k = 3 two headers are passed without data and the third block is read. It fills block_ptr_
// directly and starts no read-ahead.
bool GuppiReader::seek_block(std::uint64_t file, std::int64_t k, std::int64_t first_channel,
                             std::int64_t num_channels) {
    drop_read_ahead(false);
    fp_.close();
    block_index_ = 0;
    file_index_ = file;
    if (file >= filenames_.size() || k < 1) return false;
    while (block_index_ < k - 1) {
        // advance_into slips into the next file when this one has too few blocks, so the file
        // index is checked after each step.
        if (!advance_into(*block_ptr_, false, 0, 0, nullptr) || file_index_ != file) return false;
    }
    return advance_into(*block_ptr_, true, first_channel, num_channels, nullptr) && file_index_ == file &&
           block_index_ == k;
}

bool GuppiReader::skip_to_block(std::uint64_t file, std::int64_t k) {
    drop_read_ahead(false);
    block_index_ = 0;
    file_index_ = file;
    // A file index past the list is accepted as the end position: the next advance finds nothing
    // to open and returns false.
    if (file >= filenames_.size()) {
        logger_->debug("End of file list reached.");
        fp_.close();
        return true;
    }
    fp_.close();
    if (k < 1) {
        // Block numbers count from 1; there is no "last block" form.
        logger_->error("Failed to advance to block {}", k);
        return false;
    }
    while (block_index_ < k - 1) {
        if (!advance_into(*block_ptr_, false, 0, 0, nullptr)) {
            logger_->error("Failed to advance to block {}", k);
            return false;
        }
    }
    if (!advance_into(*block_ptr_, true, 0, 0, nullptr)) {
        logger_->error("Failed to advance to block {}", k);
        return false;
    }
    // Catches a walk that ran into a later file, where block_index_ began again at 0.
    if (file_index_ == file && block_index_ == k) return true;
    logger_->error(
        "Developer error: requested file index {}, block index {} != obtained file index {}, "
        "block index {}",
        file, k, file_index_, block_index_);
    return false;
}

}  // namespace zelvane

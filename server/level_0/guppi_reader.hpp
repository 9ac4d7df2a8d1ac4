#pragma once

#include <atomic>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "data/file_handle.hpp"
#include "level_0/guppi_header.hpp"

namespace zelvane {

// Thrown by GuppiReader for damage that must not pass for the clean end of a file: a file that
// cannot be opened, and a header that fails in the middle of a file (including a numeric card
// that does not convert). The text names the file and the block.
class GuppiReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Walks an ordered list of GUPPI raw files block by block, parsing each header into its one
// GuppiBlock and decoding a contiguous range of channels (or skipping the data portion).
//
// A last block whose data portion runs past the end of its file (a recording cut short) ends
// that file with a warning; the whole blocks before it are used.
//
// With read-ahead on, a block read with its data is followed at once by the read and decoding
// of the next block (same channels) on a thread of the reader's own, while the caller works on
// the block in hand; the next such advance_block takes it over. One block ahead at most. Every
// result, error and position the caller sees is the one reading without read-ahead gives: while
// a block is read ahead, the getters show the position of the block in hand, and any other call
// that moves the reader first drops the block read ahead and puts the file back where it was.
// The reader is still driven by one thread.
class GuppiReader {
public:
    // Throws GuppiReadError "Failed to open file {}" for a path that cannot be opened.
    GuppiReader(const std::string& path, const bool& swap_iq, const bool& inverted_channel_order);
    GuppiReader(const std::vector<std::string>& paths, const bool& swap_iq, const bool& inverted_channel_order);
    ~GuppiReader();
    GuppiReader(const GuppiReader&) = delete;
    GuppiReader& operator=(const GuppiReader&) = delete;

    // Reads the next block's header and, with read_data, decodes channels first_channel ..
    // first_channel + num_channels - 1 (num_channels <= 0: all from first_channel on). Moves on to
    // the next file at the clean end of a file, setting *new_file true. False past the last file
    // and for refused requests; throws GuppiReadError for a damaged header mid-file or an
    // unopenable file, std::runtime_error "Invalid shape..." for inconsistent sample counts.
    bool advance_block(bool read_data, std::int64_t first_channel, std::int64_t num_channels, bool* new_file = nullptr);

    // Positions the reader at block k (k >= 1, counting from 1) of file `file`, with all channels
    // decoded; the next advance_block reads block k + 1. A file index past the list closes the
    // open file and returns true.
    bool skip_to_block(std::uint64_t file, std::int64_t k);

    // Positions the reader at block k (k >= 1) of file `file` with channels first_channel ..
    // first_channel + num_channels - 1 decoded (the blocks before it are skipped unread).
    bool seek_block(std::uint64_t file, std::int64_t k, std::int64_t first_channel, std::int64_t num_channels);

    std::shared_ptr<GuppiBlock> get_block_ptr();
    void close_file();
    std::int64_t get_block_index() const { return ahead_pending_ ? shown_.block_index : block_index_; }
    std::uint64_t get_file_index() const { return ahead_pending_ ? shown_.file_index : file_index_; }
    std::int64_t get_file_position() const;
    std::string get_filename() const;
    bool is_past_last_file() const { return get_file_index() >= filenames_.size(); }
    // Why the last refused request was refused (the text logged at error level).
    const std::string& last_error() const { return ahead_pending_ ? shown_.last_error : last_error_; }

    // Turns read-ahead on or off (off at first). Turning it off waits for a read under way and
    // drops its block, so no thread of the reader runs afterwards; so does the destructor.
    void set_read_ahead(bool on);
    // A read-ahead thread was started and not yet joined.
    bool reading_ahead() const { return ahead_pending_; }
    // The memory a block read ahead holds beside the block in hand: its decoded samples. Not
    // while a block is being read ahead (its thread sizes them).
    std::size_t read_ahead_bytes() const;

    // Sample decoding, exposed for tests and benchmarks. `out` holds bytes / 2 values (8 bits) or
    // bytes * 2 values (2 bits).
    static void decode_8bit(const std::uint8_t* raw, std::size_t bytes, bool swap_iq, std::complex<float>* out);
    static void decode_2bit(const std::uint8_t* raw, std::size_t bytes, bool swap_iq, std::complex<float>* out);

private:
    // The reader's position as the caller last saw it, kept while a block is read ahead.
    struct Shown {
        std::uint64_t file_index = 0;
        std::int64_t block_index = 0;
        std::int64_t position = 0;
        std::string last_error;
    };

    // advance_block into the given block, without read-ahead.
    bool advance_into(GuppiBlock& block, bool read_data, std::int64_t first_channel, std::int64_t num_channels,
                      bool* new_file);
    bool open_current();
    bool refuse(const std::string& why);
    void leave_file(bool* new_file);
    bool read_data_portion(GuppiBlock& block, std::int64_t first_channel, std::int64_t n);
    // Starts reading the block after the one in hand on the read-ahead thread.
    void start_read_ahead(std::int64_t first_channel, std::int64_t num_channels);
    // Waits for the block read ahead and makes it the block in hand, with its result or error.
    bool take_read_ahead(bool* new_file);
    // Waits for the read under way and drops its block; with restore, the file is put back at
    // the position the caller saw.
    void drop_read_ahead(bool restore);

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<GuppiBlock> block_ptr_;
    FileHandle fp_;
    std::vector<std::string> filenames_;
    std::vector<std::int64_t> file_sizes_;
    std::uint64_t file_index_ = 0;
    std::int64_t block_index_ = 0;
    bool swap_iq_ = false;
    std::string last_error_;
    std::vector<std::uint8_t> raw_;

    bool read_ahead_ = false;
    bool ahead_pending_ = false;  // a read-ahead thread was started and not yet joined
    std::thread ahead_thread_;
    std::atomic<bool> ahead_cancel_{false};  // the block read ahead will be dropped: skip its data
    std::unique_ptr<GuppiBlock> ahead_block_;
    std::int64_t ahead_first_ = 0;
    std::int64_t ahead_count_ = 0;
    // Written by the read-ahead thread, read after it is joined.
    bool ahead_result_ = false;
    bool ahead_new_file_ = false;
    bool ahead_shape_set_ = false;  // the read got as far as setting the block's shape
    std::exception_ptr ahead_error_;
    Shown shown_;
};

}  // namespace zelvane

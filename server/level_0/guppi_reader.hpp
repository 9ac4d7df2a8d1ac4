#pragma once

#include <complex>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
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
class GuppiReader {
public:
    // Throws GuppiReadError "Failed to open file {}" for a path that cannot be opened.
    GuppiReader(const std::string& path, const bool& swap_iq, const bool& inverted_channel_order);
    GuppiReader(const std::vector<std::string>& paths, const bool& swap_iq,
                const bool& inverted_channel_order);
    ~GuppiReader();
    GuppiReader(const GuppiReader&) = delete;
    GuppiReader& operator=(const GuppiReader&) = delete;

    // Reads the next block's header and, with read_data, decodes channels first_channel ..
    // first_channel + num_channels - 1 (num_channels <= 0: all from first_channel on). Moves on to
    // the next file at the clean end of a file, setting *new_file true. False past the last file
    // and for refused requests; throws GuppiReadError for a damaged header mid-file or an
    // unopenable file, std::runtime_error "Invalid shape..." for inconsistent sample counts.
    bool advance_block(bool read_data, std::int64_t first_channel, std::int64_t num_channels,
                       bool* new_file = nullptr);

    // Positions the reader at block k (k >= 1, counting from 1) of file `file`, with all channels
    // decoded; the next advance_block reads block k + 1. A file index past the list closes the
    // open file and returns true.
    bool skip_to_block(std::uint64_t file, std::int64_t k);

    // Positions the reader at block k (k >= 1) of file `file` with channels first_channel ..
    // first_channel + num_channels - 1 decoded (the blocks before it are skipped unread).
    bool seek_block(std::uint64_t file, std::int64_t k, std::int64_t first_channel, std::int64_t num_channels);

    std::shared_ptr<GuppiBlock> get_block_ptr();
    void close_file();
    std::int64_t get_block_index() const { return block_index_; }
    std::uint64_t get_file_index() const { return file_index_; }
    std::int64_t get_file_position() const;
    std::string get_filename() const;
    bool is_past_last_file() const { return file_index_ >= filenames_.size(); }
    // Why the last refused request was refused (the text logged at error level).
    const std::string& last_error() const { return last_error_; }
    const std::vector<std::int64_t>& get_file_sizes() const { return file_sizes_; }

    // Sample decoding, exposed for tests and benchmarks. `out` holds bytes / 2 values (8 bits) or
    // bytes * 2 values (2 bits).
    static void decode_8bit(const std::uint8_t* raw, std::size_t bytes, bool swap_iq,
                            std::complex<float>* out);
    static void decode_2bit(const std::uint8_t* raw, std::size_t bytes, bool swap_iq,
                            std::complex<float>* out);

private:
    bool open_current();
    bool refuse(const std::string& why);
    void leave_file(bool* new_file);
    bool read_data_portion(std::int64_t first_channel, std::int64_t n);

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
};

}  // namespace zelvane

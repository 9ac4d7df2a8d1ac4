// GUPPI header cards as they come from a raw file: the card splitter alone, then the header
// reader and its validation over the whole input as one file.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "fuzz_support.hpp"
#include "level_0/guppi_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvane;
    fuzz::ensure_loggers();
    std::string key, value;
    for (std::size_t at = 0; at + GuppiHeader::card_size <= size && at < 64 * GuppiHeader::card_size;
         at += GuppiHeader::card_size) {
        split_guppi_card(reinterpret_cast<const char*>(data + at), GuppiHeader::card_size, key, value);
    }
    std::FILE* fp = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (fp == nullptr) return 0;
    GuppiHeader header;
    try {
        if (header.read_header(fp, 0)) header.validate(fp);
    } catch (const std::invalid_argument&) {
        // a numeric card that does not convert: the reader turns these into its own error
    } catch (const std::out_of_range&) {
    }
    std::fclose(fp);
    return 0;
}

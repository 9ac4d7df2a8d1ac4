/*
 * Checks GuppiReader on small recordings written to a temporary directory. The tests advance
 * through blocks, across files and by seeking, and compare header values, positions and decoded
 * samples with the formula the files were written from. Other tests damage files on purpose and
 * check which failures throw GuppiReadError, which are only logged, and how many blocks come out
 * first. Reading ahead must give the same visible results as reading without it. The block object
 * is fetched from the reader and refilled by later calls, so its contents must be checked before
 * the next advance.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "level_0/guppi_reader.hpp"
#include "support/guppi_writer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

using test::GuppiFileSpec;

// Integer ramp that tells channel, polarisation and sample apart in 8 bits.
std::complex<float> ramp(std::int64_t c, int p, std::int64_t n) {
    // The cast keeps the low 8 bits, so large sample numbers wrap into the stored range. ramp(1,
    // 1, 2) is (22, -30), while ramp(0, 0, 1000) wraps to (-24, 72).
    const auto re = static_cast<float>(static_cast<std::int8_t>(c * 16 + p * 4 + n));
    const auto im = static_cast<float>(static_cast<std::int8_t>(-(c * 16) - p * 8 - 3 * n));
    return {re, im};
}

// Day 40587 of the Modified Julian Date is 1 January 1970, so the difference in days times 86400,
// plus the seconds into the day, gives Unix time.
std::int64_t unix_start(const GuppiFileSpec& s) { return (s.stt_imjd - 40587) * 86400 + s.stt_smjd; }

TEST(GuppiHeader, SplitsCardsAsWritten) {
    struct Case {
        const char* text;
        bool ok;
        const char* key;
        const char* value;
    };
    // A card splits at its equals sign, and a second one makes it invalid even with nothing behind
    // it. Blanks, tabs and carriage returns around key and value are dropped, as are a pair of
    // quotes and the padding inside them. A lone quote stays as the value. Without an equals sign
    // the whole text becomes the key.
    const Case cases[] = {
        {"OBSFREQ =   1501.5         ", true, "OBSFREQ", "1501.5"},
        {"SRC_NAME= 'XYZ     '", true, "SRC_NAME", "XYZ"},
        {"PROJID  = ''", true, "PROJID", ""},
        {"PROJID  = '", true, "PROJID", "'"},
        {"COMMENT just text", true, "COMMENT just text", ""},
        {"KEY     =", true, "KEY", ""},
        {"A = 1 = 2", false, "", ""},
        {"A = 1 =  ", false, "", ""},
        {"\tTAB\t=\tv\r", true, "TAB", "v"},
    };
    for (const auto& c : cases) {
        std::string key = "?";
        std::string value = "?";
        const std::string text = c.text;
        EXPECT_EQ(split_guppi_card(text.c_str(), text.size(), key, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(key, c.key) << c.text;
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    // The text ends at the first NUL.
    const char with_nul[] = "K = v\0 = x";
    std::string key, value;
    // The size passed covers the bytes behind the NUL too. If they were read, the second equals
    // sign would make the card invalid.
    EXPECT_TRUE(split_guppi_card(with_nul, sizeof with_nul, key, value));
    EXPECT_EQ(value, "v");
}

TEST(GuppiReader, ReadsBlocksAcrossFilesWithDerivedValues) {
    test::TempDir dir;
    // Both layouts must give the same values; only the place where the data starts differs.
    for (const bool directio : {false, true}) {
        GuppiFileSpec spec;
        spec.directio = directio;
        spec.blocks = 3;
        spec.first_sample = 1000;
        const std::string a = (dir / "a.raw").string();
        const std::string b = (dir / "b.raw").string();
        const auto offsets = test::write_guppi_file(a, spec, ramp);
        GuppiFileSpec spec_b = spec;
        spec_b.blocks = 1;
        // The second file goes on where the first ends: with 256 samples per block, 1000 + 3 * 256
        // = 1768.
        spec_b.first_sample = spec.first_sample + 3 * spec.samples_per_block;
        test::write_guppi_file(b, spec_b, ramp);

        GuppiReader reader({a, b}, false, false);
        // Fetched once, before anything is read. The reference h stays good for the whole loop
        // because the reader fills this same block on each advance.
        auto block = reader.get_block_ptr();
        const GuppiHeader& h = block->header;
        for (int k = 0; k < 4; ++k) {
            bool new_file = false;
            ASSERT_TRUE(reader.advance_block(true, 0, 0, &new_file)) << k;
            // Blocks 0 to 2 come from the first file and block 3 from the second, so new_file is
            // set only on the step that crosses over, not on the first read.
            EXPECT_EQ(new_file, k == 3) << k;
            EXPECT_EQ(reader.get_file_index(), k < 3 ? 0u : 1u);
            // The index counts the blocks already read in the current file: 1, 2, 3, then 1 again.
            EXPECT_EQ(reader.get_block_index(), k < 3 ? k + 1 : 1);
            EXPECT_EQ(h.samples_per_channel, spec.samples_per_block);
            EXPECT_EQ(h.scan_start_unix, unix_start(spec));
            EXPECT_DOUBLE_EQ(h.sample_rate, 1e6);
            const std::int64_t first = spec.first_sample + k * spec.samples_per_block;
            EXPECT_EQ(h.block_start_sample, first);
            EXPECT_TRUE(h.block_start_time == PrecTime(unix_start(spec), first * 1e-6));
            EXPECT_TRUE(h.sample_time(5) == PrecTime(unix_start(spec), (first + 5) * 1e-6));
            if (k < 3) {
                // Offsets were kept for the first file only, so the second file's header is not
                // compared.
                EXPECT_EQ(h.header_start, offsets[static_cast<std::size_t>(k)]);
            }
            if (directio) {
                // With direct I/O the data begins on a 512-byte boundary. Otherwise the header is
                // a whole number of 80-byte cards.
                EXPECT_EQ(h.data_start % 512, 0);
            } else {
                EXPECT_EQ(h.header_size % 80, 0);
            }
            EXPECT_EQ(h.TELESCOP, "GBT");
            EXPECT_FLOAT_EQ(h.AZ, 120.5f);
            ASSERT_EQ(block->shape, (std::array<std::uint64_t, 3>{4, 256, 2}));
            for (std::int64_t c : {0, 3}) {
                for (std::int64_t s : {0, 17, 255}) {
                    for (int p : {0, 1}) {
                        // Polarisation varies fastest, then sample, then channel. Channel 3,
                        // sample 17, polarisation 1 is at (3 * 256 + 17) * 2 + 1 = 1571.
                        EXPECT_EQ(block->samples[static_cast<std::size_t>((c * 256 + s) * 2 + p)],
                                  ramp(c, p, first + s));
                    }
                }
            }
        }
        bool new_file = false;
        // Running out of files is a plain false, not an exception. The flag is still set, because
        // the last file has been left behind.
        EXPECT_FALSE(reader.advance_block(true, 0, 0, &new_file));
        EXPECT_TRUE(new_file);
        EXPECT_TRUE(reader.is_past_last_file());
    }
}

TEST(GuppiReader, ChannelRangeSwapAndSkip) {
    test::TempDir dir;
    GuppiFileSpec spec;
    spec.blocks = 4;
    const std::string a = (dir / "a.raw").string();
    test::write_guppi_file(a, spec, ramp);

    GuppiReader reader(a, /*swap_iq=*/true, false);
    auto block = reader.get_block_ptr();
    // The two numbers are the first channel and a count, so 1, 2 reads channels 1 and 2. Elsewhere
    // 0, 0 reads all of them.
    ASSERT_TRUE(reader.advance_block(true, 1, 2));
    ASSERT_EQ(block->shape[0], 2u);
    // Row 1 of the block holds channel 2, since the rows count from the first channel read. The
    // stored pair is (45, -67), and with the swap it must come out as (-67, 45).
    const auto z = ramp(2, 1, 9);
    EXPECT_EQ(block->samples[(1 * 256 + 9) * 2 + 1], std::complex<float>(z.imag(), z.real()));

    // More channels than there are from the first on: the rest.
    ASSERT_TRUE(reader.advance_block(true, 3, 10));
    EXPECT_EQ(block->shape[0], 1u);

    {
        test::LogCapture log("GupRead");
        // A negative first channel is refused with false and a logged reason, unlike a count that
        // is too large, which is cut to the channels left.
        EXPECT_FALSE(reader.advance_block(true, -1, 1));
        EXPECT_TRUE(log.contains("negative"));
    }

    // Blocks are numbered from 1 here, so block 3 starts at sample 2 * 256 = 512. The skip also
    // loads it, with all four channels.
    ASSERT_TRUE(reader.skip_to_block(0, 3));
    EXPECT_EQ(reader.get_block_index(), 3);
    EXPECT_EQ(block->header.block_start_sample, 2 * spec.samples_per_block);
    EXPECT_EQ(block->shape[0], 4u);
    // Reading the header alone still moves past the block's data. Block 4 is the last, so the
    // position ends at the file's size.
    ASSERT_TRUE(reader.advance_block(false, 0, 0));
    EXPECT_EQ(reader.get_block_index(), 4);
    EXPECT_EQ(reader.get_file_position(), static_cast<std::int64_t>(std::filesystem::file_size(a)));

    // A skip past the last file closes the open stream.
    EXPECT_TRUE(reader.skip_to_block(1, 1));
    // The only file has index 0, so the skip to file 1 succeeds but leaves nothing open. The
    // position reads 0, and a further advance returns false.
    EXPECT_EQ(reader.get_file_position(), 0);
    EXPECT_FALSE(reader.advance_block(true, 0, 0));
}

TEST(GuppiReader, TwoBitSamplesDecodeToTheFourLevels) {
    test::TempDir dir;
    GuppiFileSpec spec;
    spec.bits = 2;
    spec.blocks = 1;
    // Two bits can only tell four values apart, so the source uses exactly these levels and the
    // decoded floats can be compared for equality.
    const float levels[4] = {3.3358750343322754f, 1.0f, -1.0f, -3.3358750343322754f};
    auto source = [&](std::int64_t c, int p, std::int64_t n) {
        // The real part steps forward through the levels with n and the imaginary part steps
        // backward, since 3n and -n agree modulo 4. Channel and polarisation shift the start, so
        // mixing up the order of the fields shows.
        return std::complex<float>(levels[(c + p + n) % 4], levels[(c + 2 * p + 3 * n + 1) % 4]);
    };
    const std::string a = (dir / "a.raw").string();
    test::write_guppi_file(a, spec, source);
    for (const bool swap : {false, true}) {
        GuppiReader reader(a, swap, false);
        ASSERT_TRUE(reader.advance_block(true, 0, 0));
        auto block = reader.get_block_ptr();
        // A byte holds four 2-bit values: 4 channels * 256 samples * 2 polarisations * 2 parts / 4
        // = 1024 bytes.
        ASSERT_EQ(block->header.BLOCSIZE, 4 * 256 * 2 * 2 / 4);
        for (std::int64_t c = 0; c < 4; ++c) {
            // A step of 7 saves time and still meets all four levels, because 7 and 4 share no
            // factor.
            for (std::int64_t s = 0; s < 256; s += 7) {
                for (int p = 0; p < 2; ++p) {
                    auto want = source(c, p, s);
                    if (swap) want = {want.imag(), want.real()};
                    ASSERT_EQ(block->samples[static_cast<std::size_t>((c * 256 + s) * 2 + p)], want);
                }
            }
        }
    }
}

TEST(GuppiReader, EightBitSamplesDecodeEveryByteInBothOrders) {
    // Every byte value in both places of a pair, over lengths that end inside a run of sixteen
    // bytes and on an odd byte (which is no sample and is left alone).
    std::vector<std::uint8_t> raw;
    // Because 3 is odd, 255 - 3 * a also passes through each byte value exactly once modulo 256,
    // in another order than a.
    for (int a = 0; a < 256; ++a) {
        raw.push_back(static_cast<std::uint8_t>(a));
        raw.push_back(static_cast<std::uint8_t>(255 - 3 * a));
    }
    for (const std::size_t bytes :
         {std::size_t{0}, std::size_t{2}, std::size_t{30}, std::size_t{33}, raw.size() - 6, raw.size()}) {
        for (const bool swap : {false, true}) {
            SCOPED_TRACE(fmt::format("{} bytes, swap {}", bytes, swap));
            // One extra element marks the end. For 33 bytes there are 16 samples, and out[16] must
            // keep its 99 to show that neither the odd byte nor an overrun wrote there.
            std::vector<std::complex<float>> out(bytes / 2 + 1, {99.0f, 99.0f});
            GuppiReader::decode_8bit(raw.data(), bytes, swap, out.data());
            for (std::size_t k = 0; k < bytes / 2; ++k) {
                const auto i = static_cast<float>(static_cast<std::int8_t>(raw[2 * k]));
                const auto q = static_cast<float>(static_cast<std::int8_t>(raw[2 * k + 1]));
                ASSERT_EQ(out[k], swap ? std::complex<float>(q, i) : std::complex<float>(i, q)) << k;
            }
            EXPECT_EQ(out[bytes / 2], std::complex<float>(99.0f, 99.0f));
        }
    }
}

void append(const std::string& path, const std::string& bytes) {
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before the next step opens it or asks for its size.
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Reads every block of `paths`; the number read, and the text of a read error if one was thrown.
std::pair<int, std::string> read_all(const std::vector<std::string>& paths) {
    // Declared outside the try so that the count of good blocks survives an exception. The reader
    // is built inside it, so a failure to open is reported the same way.
    int n = 0;
    try {
        GuppiReader reader(paths, false, false);
        while (reader.advance_block(true, 0, 0)) ++n;
    } catch (const GuppiReadError& e) {
        return {n, e.what()};
    }
    return {n, ""};
}

TEST(GuppiReader, MalformedFilesGiveClearErrorsOrWarnings) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        int blocks_read;
        const char* error;    // substring of the read error, "" for none
        const char* warning;  // substring of a logged line, "" for none
    };
    const auto good = [](GuppiFileSpec spec = {}) {
        // The spec is captured by value, because the returned function runs long after the
        // argument is gone. The default spec writes two blocks.
        return [spec](const std::string& p) { test::write_guppi_file(p, spec, ramp); };
    };
    const auto with_card = [](std::string key, std::string value, std::int64_t blocks = 1) {
        return [=](const std::string& p) {
            GuppiFileSpec spec;
            spec.blocks = blocks;
            spec.cards = {{key, value}};
            test::write_guppi_file(p, spec, ramp);
        };
    };
    // blocks_read counts what came out before the failure. A block whose data ends early only logs
    // and stops, while an unusable header throws. BLOCSIZE 4100 shows the whole-sample rule: 4
    // channels * 2 polarisations * 2 bytes make 16 bytes per time step, and 4100 / 16 is 256.25.
    const Case cases[] = {
        {"whole file", good(), 2, "", ""},
        {"truncated header card",
         [&](const std::string& p) {
             good()(p);
             // 33 bytes are less than one 80-byte card, so the reader finds the start of a header
             // it can't complete after two good blocks.
             append(p, test::guppi_card("OBSFREQ", "1500").substr(0, 33));
         },
         2, "Damaged header in file", ""},
        {"damaged header mid-file",
         [&](const std::string& p) {
             good()(p);
             // The second equals sign makes the card invalid. Blocks are numbered from 0 in the
             // message, so the header after two good blocks is at block 2.
             append(p, test::guppi_card("BAD", "1 = 2") + std::string(80, 'x'));
         },
         2, "at block 2", "Unexpected line format"},
        {"last block cut short",
         [&](const std::string& p) {
             good()(p);
             // The second block now lacks its last 100 bytes. It is not handed out in part: one
             // block is read and the shortfall is logged.
             std::filesystem::resize_file(p, std::filesystem::file_size(p) - 100);
         },
         1, "", "100 bytes short of the data of block 1"},
        {"negative BLOCSIZE", with_card("BLOCSIZE", "-4096"), 0, "at block 0", "Invalid block size"},
        {"huge BLOCSIZE", with_card("BLOCSIZE", "4611686018427387904"), 0, "Damaged header", "overflows"},
        {"BLOCSIZE past the file", with_card("BLOCSIZE", "1099511627776"), 0, "", "bytes short"},
        {"BLOCSIZE not whole samples", with_card("BLOCSIZE", "4100"), 0, "Damaged header", "not a whole number"},
        {"NaN frequency", with_card("OBSFREQ", "nan"), 0, "Damaged header", "Invalid center"},
        // Values that pass as numbers but are no recording: refused with the reason in the error.
        {"OBSFREQ of 1e300", with_card("OBSFREQ", "1e300"), 0,
         "(byte 0): Center frequency 1e+300 MHz is beyond any recording", ""},
        {"CHAN_BW of 1000 MHz", with_card("CHAN_BW", "-1000"), 0,
         "Channel bandwidth -1000 MHz is beyond any recording (at most 500 MHz)", ""},
        {"band beyond 100 GHz",
         [](const std::string& p) {
             GuppiFileSpec spec;
             // Each channel is within the 500 MHz limit, but 1024 * 200 = 204800 MHz in total
             // exceeds 100000.
             spec.cards = {{"OBSNCHAN", "1024"}, {"CHAN_BW", "200"}};
             test::write_guppi_file(p, spec, ramp);
         },
         0, "Band of 1024 channels of 200 MHz is beyond any recording (at most 100000 MHz)", ""},
        {"number that does not convert", with_card("NBITS", "eight"), 0, "stoll", ""},
        {"NPOL of 3 is read as 2", with_card("NPOL", "3"), 1, "", ""},
        {"no END card", [](const std::string& p) { std::ofstream(p) << test::guppi_card("OBSFREQ", "1500"); }, 0,
         "Damaged header", ""},
        {"empty file", [](const std::string& p) { std::ofstream{p}; }, 0, "", ""},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / "f.raw").string();
        // The cases share one path, so the file of the case before has to go first.
        std::filesystem::remove(path);
        c.make(path);
        // The reader and the header parser log under different names, and a case may find its
        // warning in either.
        test::LogCapture read_log("GupRead");
        test::LogCapture head_log("GupHead");
        const auto [n, error] = read_all({path});
        EXPECT_EQ(n, c.blocks_read);
        // An empty error field demands that no error was thrown, whereas an empty warning field
        // below checks nothing. When there is an error it must also name the file.
        if (*c.error == '\0') {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_NE(error.find(path), std::string::npos) << error;
        }
        if (*c.warning != '\0') {
            EXPECT_TRUE(read_log.contains(c.warning) || head_log.contains(c.warning))
                << read_log.text() << head_log.text();
        }
    }
}

// Everything a caller of the reader can see after one call, as text.
std::string seen(GuppiReader& reader, const std::string& outcome) {
    const auto block = reader.get_block_ptr();
    const GuppiHeader& h = block->header;
    // Multiplying by 31 before each addition makes the sum depend on the samples' order as well as
    // their values. Unsigned overflow just wraps. Weighting the real part by 7 tells a swapped
    // pair apart, and the cast through a signed integer keeps negative values defined.
    std::uint64_t sum = 0;
    for (const auto& v : block->samples)
        sum = sum * 31 + static_cast<std::uint64_t>(static_cast<std::int64_t>(v.real() * 7 + v.imag()));
    return fmt::format(
        "{} | file {} {} block {} at {} past {} error '{}' | header {} {} {} {} | shape {}x{}x{} n {} sum {}\n",
        outcome, reader.get_file_index(), reader.get_filename(), reader.get_block_index(), reader.get_file_position(),
        reader.is_past_last_file(), reader.last_error(), h.block_index, h.data_start, h.OBSFREQ, h.NBITS,
        block->shape[0], block->shape[1], block->shape[2], block->samples.size(), sum);
}

// Runs the calls of `script` (A: all channels with data, C: channels 1-2 with data, H: header
// only, S: seek to block 2 of the first file, K: skip to block 1 of the second, X: close) and
// returns what the caller saw after each.
std::string run_script(const std::vector<std::string>& paths, const std::string& script, bool readAhead) {
    GuppiReader reader(paths, false, false);
    reader.set_read_ahead(readAhead);
    std::string out;
    for (const char op : script) {
        std::string outcome;
        try {
            // Preset values give operations that return nothing or don't report a new file a fixed
            // text, so they compare equal between runs.
            bool ok = true;
            bool newFile = false;
            switch (op) {
                case 'A': ok = reader.advance_block(true, 0, 0, &newFile); break;
                case 'C': ok = reader.advance_block(true, 1, 2, &newFile); break;
                case 'H': ok = reader.advance_block(false, 0, 0, &newFile); break;
                case 'S': ok = reader.seek_block(0, 2, 0, 0); break;
                case 'K': ok = reader.skip_to_block(1, 1); break;
                case 'X': reader.close_file(); break;
                default: ADD_FAILURE() << op;
            }
            outcome = fmt::format("{} {} new file {}", op, ok, newFile);
        } catch (const std::exception& e) {
            // An exception becomes part of the record and the script goes on, so the state after a
            // failed call is compared too.
            outcome = fmt::format("{} threw {}", op, e.what());
        }
        out += seen(reader, outcome);
    }
    // Switching it off must leave no read in progress by the time the call returns.
    reader.set_read_ahead(false);
    EXPECT_FALSE(reader.reading_ahead());
    return out;
}

TEST(GuppiReader, ReadAheadShowsWhatReadingWithoutItShows) {
    test::TempDir dir;
    const std::string a = (dir / "a.raw").string();
    const std::string b = (dir / "b.raw").string();
    const std::string c = (dir / "c.raw").string();
    const std::string d = (dir / "d.raw").string();
    GuppiFileSpec spec;
    spec.blocks = 3;
    test::write_guppi_file(a, spec, test::noise_source(8.0, 1));
    // The second file's last block is cut short, and its blocks leave a card out (the value of the
    // block before stays).
    spec.blocks = 2;
    // Continues the sample count after the first file's three blocks.
    spec.first_sample = 3 * spec.samples_per_block;
    spec.cards = {{"OBSFREQ", "<drop>"}};
    test::write_guppi_file(b, spec, test::noise_source(8.0, 2));
    std::filesystem::resize_file(b, std::filesystem::file_size(b) - 100);
    // The third has 4-bit samples (refused), the fourth a damaged header after its blocks.
    GuppiFileSpec four;
    // No block of this file can be decoded, so the scripts also pass through a refusal that comes
    // after good files.
    four.cards = {{"NBITS", "4"}};
    test::write_guppi_file(c, four, ramp);
    test::write_guppi_file(d, {}, ramp);
    append(d, test::guppi_card("BAD", "1 = 2") + std::string(80, 'x'));
    // The order matters to the scripts: S goes back into the first file and K jumps to the second.
    const std::vector<std::string> paths{a, b, c, d};
    const std::string scripts[] = {
        "AAAAAAAAAAA",   // straight through, refusals and the damaged header included
        "AACCAHAAAAAA",  // other channels and a header-only read drop the block read ahead
        "AASAKAXAAAAA",  // seeks, skips and a close while a block is read ahead
        "CCCCCCCCCCC",
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script);
        const std::string without = run_script(paths, script, false);
        // Makes sure that the script got as far as the third file; otherwise two short runs could
        // agree without having met a refusal.
        EXPECT_NE(without.find("4-bit samples not supported"), std::string::npos) << without;
        // The records are compared as whole texts, so any difference in samples, positions, errors
        // or flags after any call fails the test.
        EXPECT_EQ(run_script(paths, script, true), without);
    }
}

TEST(GuppiReader, UnopenableFilesAreErrors) {
    test::TempDir dir;
    const std::string missing = (dir / "missing.raw").string();
    // A missing only file is already an error in the constructor, before any advance.
    EXPECT_THROW(GuppiReader(missing, false, false), GuppiReadError);

    const std::string a = (dir / "a.raw").string();
    const std::string b = (dir / "b.raw").string();
    test::write_guppi_file(a, {}, ramp);
    test::write_guppi_file(b, {}, ramp);
    GuppiReader reader({a, b}, false, false);
    // Both files exist when the reader is built, so the constructor succeeds. The default two
    // blocks of the first file still read well, and the failure comes on the third advance, which
    // has to open the second.
    std::filesystem::remove(b);  // gone between listing and reading
    ASSERT_TRUE(reader.advance_block(true, 0, 0));
    ASSERT_TRUE(reader.advance_block(true, 0, 0));
    try {
        reader.advance_block(true, 0, 0);
        // Reached only if the advance returned normally, which would hide the lost file as an
        // ordinary end of data.
        ADD_FAILURE() << "no error";
    } catch (const GuppiReadError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open file " + b);
    }
}

}  // namespace
}  // namespace zelvane

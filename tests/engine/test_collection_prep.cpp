/*
 * Checks the arithmetic that turns a job's raw files into a collection's metadata. The sample rate
 * and wanted resolution give the FFT length and the grid; the downloaded headers then give the
 * frequency and time bounds, or refuse an FFT that a file is too short for. A JobParams must have
 * prepare() called before its metadata is asked for, and again after a setting changes. The limits
 * on the resolution are also tested by themselves, without a job.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <fstream>

#include "data/zdc_metadata.hpp"
#include "engine/engine.hpp"
#include "support/engine_job.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

class CollectionPrep : public ::testing::Test {
protected:
    test::TempDir root;
    test::EngineConfigScope config{root / "share", root / "data"};

    // Makes an archive entry without a file on disk. The rate is stored as its reciprocal in tbin,
    // and the raw name is the last segment of the link, so index 0 gives f0.raw.
    static ODAFilePtr file(std::uint64_t index, double rate, const std::string& name = "") {
        auto f = std::make_shared<OpenDataArchiveFile>();
        f->index = index;
        f->object = "OBJ";
        f->downlink_link = "https://a.invalid/x/" + (name.empty() ? "f" + std::to_string(index) + ".raw" : name);
        f->md5_sum = "0123456789abcdef0123456789abcdef";
        f->tbin = 1.0 / rate;
        return f;
    }
};

TEST_F(CollectionPrep, FftAndGridFromTheSampleRate) {
    JobParams job;
    job.files.insert(file(0, 2.9296875e6));
    job.prepare();
    EXPECT_EQ(job.uuid.size(), 36u);
    EXPECT_EQ(job.collection_id.size(), 32u);
    const auto m = job.zdc_metadata();
    EXPECT_EQ(job.zdc_metadata(), m) << "made once";
    EXPECT_EQ(m->basename, job.collection_id);
    EXPECT_EQ(m->nfft, 524288u);
    EXPECT_EQ(m->overlap, 262144u);
    // A grid cell is 1024 bins wide and 1024 half-overlapped steps long: 2929687.5 / 524288 * 1024
    // = 5722.05 Hz, and 262144 / 2929687.5 * 1024 = 91.626 s.
    EXPECT_DOUBLE_EQ(m->gridHz, 5722.0458984375);
    EXPECT_DOUBLE_EQ(m->gridSec, 91.62596898133333);
    EXPECT_EQ(m->provider, no_backend);
    EXPECT_EQ(m->version, "2.2.0");
    EXPECT_EQ(m->uuid.size(), 36u);
    EXPECT_NE(m->uuid, job.uuid);
    ASSERT_EQ(m->iqFiles.size(), 1u);
    EXPECT_EQ(m->iqFiles[0].first, "f0.raw");

    JobParams exact;
    // Here the quotient is exactly 262144, already a power of two, and still the next one is
    // taken.
    exact.files.insert(file(0, 262144.0 * 10.0));
    exact.prepare();
    EXPECT_EQ(exact.zdc_metadata()->nfft, 524288u) << "a power-of-two quotient doubles";
    JobParams coarse;
    // A bin far wider than the band: 1e6 / 1e9 is below one, so the length bottoms out at 1 and
    // its half, the overlap, becomes 0.
    coarse.desired_bin_size = 1e9f;
    coarse.files.insert(file(0, 1e6));
    coarse.prepare();
    EXPECT_EQ(coarse.zdc_metadata()->nfft, 1u);
    EXPECT_EQ(coarse.zdc_metadata()->overlap, 0u);
}

TEST_F(CollectionPrep, SampleRatesMustAgree) {
    JobParams near;
    near.files.insert(file(0, 1e6));
    // A difference of 1e-6 Hz is let through and 1e-4 Hz below is not, so the tolerance absorbs
    // the rounding of a rate kept as 1 / rate without hiding a real difference.
    near.files.insert(file(1, 1e6 + 1e-6));
    EXPECT_NO_THROW(near.prepare());
    JobParams apart;
    apart.files.insert(file(0, 1e6));
    apart.files.insert(file(1, 1e6 + 1e-4));
    EXPECT_THROW(apart.prepare(), std::runtime_error);
    JobParams hostile;
    // The link ends in "..", which used as a file name would lead out of the download directory.
    hostile.files.insert(file(0, 1e6, ".."));
    EXPECT_THROW(hostile.prepare(), std::invalid_argument) << "raw names are plain names only";
}

// A file is removed when the collection's name occurs anywhere in its own name, as in xabcx.tmp,
// both in the prep directory and in "fragmented". Directories stay even when their name matches.
TEST_F(CollectionPrep, ForceCleanRemovesFilesNamingTheCollection) {
    const fs::path prep = root / "prep";
    fs::create_directories(prep / "fragmented");
    fs::create_directories(prep / "abc.dir");
    for (const char* name : {"abc.zdc", "xabcx.tmp", "other.zdc"}) std::ofstream(prep / name) << "x";
    for (const char* name : {"abc-0.zds", "keep.zds"}) std::ofstream(prep / "fragmented" / name) << "x";
    Engine::force_clean(prep, "abc", test::logger_for_tests());
    EXPECT_FALSE(fs::exists(prep / "abc.zdc"));
    EXPECT_FALSE(fs::exists(prep / "xabcx.tmp"));
    EXPECT_FALSE(fs::exists(prep / "fragmented" / "abc-0.zds"));
    EXPECT_TRUE(fs::exists(prep / "other.zdc"));
    EXPECT_TRUE(fs::exists(prep / "abc.dir"));
    EXPECT_TRUE(fs::exists(prep / "fragmented" / "keep.zds"));
    // Without a "fragmented" directory there is nothing to clean there, and that must not be an
    // error.
    fs::remove_all(prep / "fragmented");
    EXPECT_NO_THROW(Engine::force_clean(prep, "abc", test::logger_for_tests()));
}

TEST_F(CollectionPrep, ExtentsFromTheRawFiles) {
    auto job = test::make_engine_job(root / "downloads");
    JobParams params = job.params;
    params.files = job.files;
    // Two files of 16384 samples cannot give a million FFTs, so the limit is reported as exceeding
    // the data and the bounds below are still those of the full files.
    params.limit_num_ffts = 1000000;
    params.prepare();
    const auto m = params.zdc_metadata();
    PrepProgress progress;
    test::LogCapture log("Engine", spdlog::level::debug);
    Engine::initialize_zdc_metadata(params, root / "downloads", progress, m, test::logger_for_tests());
    EXPECT_TRUE(log.contains("Limiting number of FFTs to 1000000 exceeds the available data"));
    EXPECT_TRUE(log.contains("Collection ID: " + m->basename));
    // The index counts from zero, so it ends at 1 after the second of two files.
    EXPECT_EQ(progress.file_index.load(), 1);
    EXPECT_EQ(m->provider, BackendType::LOCAL);
    EXPECT_EQ(m->description, "TEST");
    EXPECT_DOUBLE_EQ(m->bounds.freq.min, 1496e6);
    EXPECT_DOUBLE_EQ(m->bounds.freq.max, 1504e6);
    const double t0 = m->bounds.time.min;
    // Two files of 16384 samples at 1 microsecond each follow one another: 0.032768 s.
    EXPECT_NEAR(m->bounds.time.max - t0, 2 * 16384 * 1e-6, 1e-6);
    EXPECT_EQ(m->timestamp, static_cast<std::int64_t>(t0));
    ASSERT_EQ(m->frontEndSettings.size(), 2u);
    EXPECT_EQ(m->frontEndSettings[0].channelsHz.size(), 8u);
    // Area is bandwidth times duration: 8 MHz * 0.032768 s = 262144.
    EXPECT_NEAR(progress.total_area.load(), 8e6 * 2 * 16384 * 1e-6, 1.0);
    // The power range starts inside out, the minimum at the largest double and the maximum at the
    // smallest normal one, because no power has been measured yet and the first value has to
    // replace both.
    EXPECT_DOUBLE_EQ(m->bounds.power.min, 1.7976931348623157e308);
    EXPECT_DOUBLE_EQ(m->bounds.power.max, 2.2250738585072014e-308);
    EXPECT_DOUBLE_EQ(m->uiFreqSpanHz.min, 5 * m->pixelHz());
    EXPECT_DOUBLE_EQ(m->uiTimeSpanSec.max, m->bounds.time.max - t0);
    Engine::log_collection_info(m, test::logger_for_tests());
    EXPECT_TRUE(log.contains("Nfft: 16"));

    // The record must be the job's.
    params.collection_id = std::string(32, '0');
    // The metadata still carries the name from the first prepare(), which no longer equals the
    // changed collection id.
    EXPECT_THROW(Engine::initialize_zdc_metadata(params, root / "downloads", progress, m, test::logger_for_tests()),
                 std::runtime_error);
    // A raw file that is not there.
    params.prepare();
    EXPECT_THROW(Engine::initialize_zdc_metadata(params, root / "nowhere", progress, params.zdc_metadata(),
                                                 test::logger_for_tests()),
                 std::runtime_error);
}

TEST_F(CollectionPrep, TheHeadersRefuseAnFftLongerThanAFile) {
    // The archive list may not tell how long a file is: the downloaded headers do, before stage ONE.
    auto job = test::make_engine_job(root / "downloads");
    JobParams params = job.params;
    params.files = job.files;
    params.desired_bin_size = 10.0f;  // 1 MHz channels: a 131072-point FFT, the files hold 16384
    params.prepare();
    PrepProgress progress;
    try {
        Engine::initialize_zdc_metadata(params, root / "downloads", progress, params.zdc_metadata(),
                                        test::logger_for_tests());
        FAIL() << "an FFT longer than the files was accepted";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("the FFT is 131072 samples long, longer than the 16384 samples of a channel"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("The finest resolution these files allow is 61.036 Hz"), std::string::npos) << text;
    }
    // 1e6 / 61.036 = 16383.8 rounds up to 16384 points, exactly a file's length. The unrounded
    // 61.03515625 Hz would give a quotient of exactly 16384, which doubles to 32768 and does not
    // fit.
    params.desired_bin_size = 61.036f;
    // Without another prepare() the metadata would keep the 131072-point FFT refused above.
    params.prepare();
    EXPECT_NO_THROW(Engine::initialize_zdc_metadata(params, root / "downloads", progress, params.zdc_metadata(),
                                                    test::logger_for_tests()));
}

TEST(SettingsLimits, ResolutionsThatCannotGiveACollection) {
    struct Case {
        double bin_hz;
        double rate;
        std::int64_t samples;
        bool refused;
        const char* says;
    };
    // The length is the next power of two above rate / bin: 1e6 / 30.518 = 32767.5 gives 32768,
    // while 1e6 / 30.517 = 32768.6 gives 65536. For 1e-30 Hz the quotient is 1e36, and the length
    // stops at 2^63 instead of overflowing.
    const Case cases[] = {
        {0.0, 1e6, 32768, true, "must be a positive number of Hz, not 0"},
        {-5.0, 1e6, 32768, true, "not -5"},
        {std::nan(""), 1e6, 32768, true, "not nan"},
        {std::numeric_limits<double>::infinity(), 1e6, 32768, true, "not inf"},
        // The run command's first archive: 10 Hz on 1 MHz channels of 32768 samples.
        {10.0, 1e6, 32768, true, "FFT is 131072 samples long, longer than the 32768 samples"},
        {10.0, 1e6, 32768, true, "finest resolution these files allow is 30.518 Hz"},
        // Either side of the finest resolution: 32768 points fit, 65536 do not.
        {30.518, 1e6, 32768, false, ""},
        {30.517, 1e6, 32768, true, "FFT is 65536 samples long"},
        {10.0, 1e4, 1114112, false, ""},
        {1e-30, 1e6, 32768, true, "FFT is 9223372036854775808 samples long"},
        {10.0, 1e6, 0, true, "longer than the 0 samples"},
    };
    for (const Case& c : cases) {
        // The resolution is judged by itself first. The length is computed only for one that
        // passes, so zero, negative, NaN and infinite values do not reach the division.
        std::string text = resolution_problem(c.bin_hz);
        if (text.empty()) text = fft_length_problem(c.bin_hz, c.rate, c.samples, "f.raw");
        EXPECT_EQ(!text.empty(), c.refused) << c.bin_hz << " Hz: " << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << c.bin_hz << " Hz: " << text;
    }
    // The suggestion always fits, and is within a step of the field of the finest that does.
    for (const std::int64_t samples : {1, 2, 3, 1000, 32768, 458752, 1114112}) {
        for (const double rate : {1e4, 2.9296875e6, 1e6}) {
            const double fits = finest_fitting_resolution(rate, samples);
            EXPECT_TRUE(fft_length_problem(fits, rate, samples, "f").empty()) << rate << " " << samples;
            // Suggestions are rounded to three decimals, so 0.0015 Hz less is certain to cross the
            // limit. For 32768 samples at 1 MHz, 30.518 fits, and 30.5165 needs 65536 points.
            EXPECT_FALSE(fft_length_problem(fits - 0.0015, rate, samples, "f").empty()) << rate << " " << samples;
        }
    }
    // A file without samples fits no FFT, and NaN says that there is no resolution to suggest.
    EXPECT_TRUE(std::isnan(finest_fitting_resolution(1e6, 0)));
}

}  // namespace
}  // namespace zelvane

// Collection preparation: the job's identity, its first collection record, the force-clean and
// the record's time and frequency extent from the downloaded raw files.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "config/logger_registry.hpp"
#include "data/file_naming.hpp"
#include "data/utilities.hpp"
#include "engine/engine.hpp"
#include "level_0/guppi_reader.hpp"

namespace zelvane {

namespace fs = std::filesystem;

// Takes the rate from the first file only, as the inverse of its tbin: a tbin of 4e-7 gives
// 2,500,000 Hz. It speaks for the whole job once prepare() has found the other files in agreement.
// A job without files throws.
double JobParams::sample_rate() const {
    if (files.empty()) throw std::runtime_error("No files in job");
    return 1.0 / (*files.begin())->tbin;
}

// Returns an empty string when the value can be used, otherwise the message. The isfinite test is
// needed beside the sign test because infinity is greater than 0.
std::string resolution_problem(double bin_hz) {
    if (std::isfinite(bin_hz) && bin_hz > 0) return {};
    return fmt::format("The frequency resolution must be a positive number of Hz, not {}.", bin_hz);
}

double finest_fitting_resolution(double sample_rate, std::int64_t samples) {
    // The rate condition is negated as a whole so that a NaN rate fails it too. The NaN returned
    // here tells fft_length_problem() that there is no resolution to suggest.
    if (samples < 1 || !(std::isfinite(sample_rate) && sample_rate > 0)) return std::nan("");
    // An FFT length is a power of two, so the sample count is rounded down to one: 1500 samples
    // allow at most 1024. With a rate of 1000 Hz and 1000 samples, longest is 512, the quotient
    // 1.953125 is cut to 1.953, and the candidate becomes 1.954 Hz.
    const auto longest = std::bit_floor(static_cast<std::uint64_t>(samples));
    // The FFT is the power of two above rate / resolution, so any resolution above
    // rate / longest fits; the first step of the field above it is shown.
    double bin = std::floor(sample_rate / static_cast<double>(longest) * 1000.0) / 1000.0 + 0.001;
    // Floating-point rounding near the boundary could still call for an FFT twice as long, so the
    // candidate is checked with the same function that nfft() uses and raised in 0.001 Hz steps.
    // The count bounds the search.
    for (int i = 0; i < 1000 && pow2_above_quotient(bin, sample_rate) > longest; ++i) bin += 0.001;
    return bin;
}

// Returns an empty string when the FFT fits into the shortest file; a length equal to the sample
// count still fits.
std::string fft_length_problem(double bin_hz, double sample_rate, std::int64_t samples, const std::string& file) {
    const std::uint64_t n = pow2_above_quotient(bin_hz, sample_rate);
    // The sign is tested before the cast, because a negative count turned unsigned would be huge
    // and let any FFT length pass.
    if (samples >= 0 && n <= static_cast<std::uint64_t>(samples)) return {};
    const double fits = finest_fitting_resolution(sample_rate, samples);
    std::string text = fmt::format(
        "At a frequency resolution of {:.3f} Hz the FFT is {} samples long, longer than the {} samples of a "
        "channel in the shortest file of the selection ({}).",
        bin_hz, n, samples, escape_text(file));
    if (std::isfinite(fits)) {
        text += fmt::format(" The finest resolution these files allow is {:.3f} Hz; or select longer files.", fits);
    }
    return text;
}

std::uint64_t JobParams::nfft() const { return pow2_above_quotient(desired_bin_size, sample_rate()); }

// Keeps the order of the job's file set. Each name is checked before it enters the list, since the
// list goes into both the collection ID and the metadata record.
IQFileList JobParams::iq_file_list() const {
    IQFileList list;
    for (const auto& f : files) {
        const std::string name = f->file_name();
        check_plain_name(name, "raw file name");
        list.emplace_back(name, f->md5_sum);
    }
    return list;
}

// Must run before zdc_metadata() and the later stages: it sets the collection ID that
// initialize_zdc_metadata() compares with the record. The rates are checked first because the FFT
// length that goes into the ID is derived from the first file alone.
void JobParams::prepare() {
    uuid = generate_uuid();
    const double r0 = sample_rate();
    // A tbin of 0 makes the rate infinite and is caught here.
    if (!(std::isfinite(r0) && r0 > 0)) throw std::runtime_error("Sample rate is inconsistent!");
    for (const auto& f : files) {
        // Written as a negated comparison so that a NaN from a bad tbin counts as inconsistent.
        // The tolerance is an absolute 1e-5 Hz.
        if (!(std::abs(r0 - 1.0 / f->tbin) <= 1e-5)) throw std::runtime_error("Sample rate is inconsistent!");
    }
    const auto n = nfft();
    collection_id = compute_collection_id(iq_file_list(), enable_iq, swap_iq, inv_chan_order, limit_num_ffts, n, n / 2,
                                          collection_tile_size);
    // Drops the record of an earlier preparation, so that the next zdc_metadata() call builds one
    // from the current settings.
    metadata.reset();
}

// Builds the record on the first call and returns the same shared object until prepare() drops it.
// Settings changed in between therefore do not reach an existing record.
std::shared_ptr<ZDCMetadata> JobParams::zdc_metadata() {
    if (metadata) return metadata;
    const double r = sample_rate();
    const auto n = nfft();
    const auto overlap = n / 2;
    // A grid cell is 1024 FFT bins wide and 1024 FFT steps long, a step being the samples by which
    // successive FFTs advance. With a rate and an FFT length of 1048576, a bin is 1 Hz and a step
    // 524288 samples or 0.5 s, so the cell is 1024 Hz by 512 s.
    const double gridHz = r / static_cast<double>(n) * 1024.0;
    const double gridSec = static_cast<double>(n - overlap) / r * 1024.0;
    auto record = std::make_shared<ZDCMetadata>(iq_file_list(), enable_iq, swap_iq, inv_chan_order, limit_num_ffts,
                                                gridHz, gridSec, n, overlap, collection_tile_size);
    record->provider = no_backend;
    record->version = "2.2.0";
    record->uuid = generate_uuid();
    metadata = record;
    return metadata;
}

// Deletes the regular files whose names contain basename anywhere, in prep_dir and its
// "fragmented" subdirectory, without descending further. An empty basename would match every file,
// so the caller must pass a real one. A failed removal throws and leaves the remaining files in
// place.
void Engine::force_clean(const fs::path& prep_dir, const std::string& basename,
                         const std::shared_ptr<spdlog::logger>& logger) {
    logger->debug("Engine::force_clean()");
    const auto clean = [&](const fs::path& dir) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            if (entry.path().filename().string().find(basename) == std::string::npos) continue;
            logger->info("Removing {}", entry.path().string());
            fs::remove(entry.path());
        }
    };
    if (fs::exists(prep_dir)) clean(prep_dir);
    if (fs::is_directory(prep_dir / "fragmented")) clean(prep_dir / "fragmented");
    logger->debug("Engine::force_clean() complete");
}

void Engine::initialize_zdc_metadata(const JobParams& job, const fs::path& download_dir, PrepProgress& progress,
                                     const std::shared_ptr<ZDCMetadata>& metadata,
                                     const std::shared_ptr<spdlog::logger>& logger) {
    logger->debug("Engine::initialize_zdc_metadata()");
    // This throws for a job without files, before the progress figures are touched.
    const double r = job.sample_rate();
    // The loop increments the index before it opens a file, so the first file is number 0.
    progress.file_index = -1;
    constexpr double big = std::numeric_limits<double>::max();
    constexpr double tiny = std::numeric_limits<double>::min();
    double T0 = big, T1 = tiny, F0 = big, F1 = tiny;
    std::vector<FrontEndSetting> settings;
    const bool debug = log_enabled(*logger, spdlog::level::debug);
    // The archive list may lack the figures that the start check needs, so the headers decide
    // here, before any stage runs.
    std::int64_t shortest = std::numeric_limits<std::int64_t>::max();
    std::string shortest_name;
    for (const auto& file : job.files) {
        progress.file_index = progress.file_index.load() + 1;
        const std::string name = file->file_name();
        const std::string path = join_plain_name(download_dir.string(), name, "raw file name");
        GuppiReader reader(path, job.swap_iq, job.inv_chan_order);
        const auto block = reader.get_block_ptr();
        if (!reader.advance_block(false, 0, 0)) {
            throw std::runtime_error("Failed to read block during initialize_zdc_metadata()");
        }
        // The first block only seeds the file's time and frequency ranges; its samples are not
        // counted at this point. The loop after close_file() does the counting and widens the
        // ranges.
        double t_min = block->header.block_start_time.toDouble();
        double t_max = t_min;
        // OBSFREQ is in MHz and is the centre of the band, while sample_rate is the width of one
        // channel in Hz. For 1400 MHz, 64 channels and 2.5 MHz each, the band runs from 1320 to
        // 1480 MHz.
        double f_low = 1e6 * block->header.OBSFREQ -
                       0.5 * static_cast<double>(block->header.OBSNCHAN) * block->header.sample_rate;
        double f_high = 1e6 * block->header.OBSFREQ +
                        0.5 * static_cast<double>(block->header.OBSNCHAN) * block->header.sample_rate;
        // One range per channel, half a sample rate to each side of its centre, taken from the
        // file's first block only.
        std::vector<MinMax> channels;
        {
            const double fs_ = block->header.sample_rate;
            for (std::int64_t i = 0; i < block->header.OBSNCHAN; ++i) {
                const double c = block->channel_frequency(i) * 1e6;
                channels.push_back(MinMax{c - fs_ / 2, c + fs_ / 2});
            }
        }
        reader.close_file();
        std::int64_t samples = 0;
        while (reader.advance_block(false, 0, 0)) {
            const auto& h = block->header;
            samples += h.samples_per_channel;
            const double start = h.block_start_time.toDouble();
            // Asking for the time at index samples_per_channel, one past the last sample, makes
            // the range cover the whole block.
            const double end = h.sample_time(static_cast<std::uint64_t>(h.samples_per_channel)).toDouble();
            const double fs_ = h.sample_rate;
            const double n = static_cast<double>(h.OBSNCHAN);
            if (debug) {
                logger->debug("File {}={} block {} has {} samples from {} to {}, fc={} fs={}", reader.get_file_index(),
                              name, reader.get_block_index(), h.samples_per_channel, start, end, h.OBSFREQ, n * fs_);
            }
            t_min = std::min(t_min, start);
            t_max = std::max(t_max, end);
            f_high = std::max(f_high, 1e6 * h.OBSFREQ + 0.5 * n * fs_);
            f_low = std::min(f_low, 1e6 * h.OBSFREQ - 0.5 * n * fs_);
            // Here r comes from the job's file list and fs_ from the block header, so this catches
            // a list that disagrees with the data itself.
            if (std::abs(r - fs_) > 1e-5)
                throw std::runtime_error(fmt::format("Sample rate is inconsistent! {} vs {}", r, fs_));
            if (h.NPOL != 2) throw std::runtime_error("NPOLS != 2");
        }
        if (samples < shortest) {
            shortest = samples;
            shortest_name = name;
        }
        settings.emplace_back(MinMax{t_min, t_max}, MinMax{f_low, f_high}, channels);
        // The area is in Hz times seconds, summed file by file, so overlapping files count more
        // than once.
        progress.total_area = progress.total_area.load() + (f_high - f_low) * (t_max - t_min);
        T0 = std::min(T0, t_min);
        T1 = std::max(T1, t_max);
        F0 = std::min(F0, f_low);
        F1 = std::max(F1, f_high);
    }
    const auto nfft = job.nfft();
    const auto step = nfft - nfft / 2;
    if (!job.files.empty()) {
        const std::string problem = fft_length_problem(job.desired_bin_size, r, shortest, shortest_name);
        if (!problem.empty()) throw std::runtime_error(problem);
    }
    // The record must belong to this job. The record is first written to below this check, so a
    // failure up to here leaves it unchanged.
    if (metadata->basename != job.collection_id) {
        throw std::runtime_error(
            fmt::format("Collection ID mismatch: {} vs {}", metadata->basename, job.collection_id));
    }
    metadata->provider = BackendType::LOCAL;
    metadata->description = job.files.empty() ? std::string() : (*job.files.begin())->object;
    metadata->bounds.time = MinMax{T0, T1};
    metadata->timestamp = static_cast<std::int64_t>(std::trunc(T0));
    metadata->bounds.freq = MinMax{F0, F1};
    double TL = T1;
    if (job.limit_num_ffts > 0) {
        // Each FFT counts as one step: with a step of 524288 samples at 1048576 Hz, a limit of 100
        // ends the range 50 s after T0. A limit of 0 or less keeps the full extent, and one beyond
        // the data is cut back to T1.
        TL = T0 + static_cast<double>(job.limit_num_ffts) * static_cast<double>(step) / r;
        if (TL > T1) {
            logger->warn("Limiting number of FFTs to {} exceeds the available data", job.limit_num_ffts);
            TL = T1;
        }
        metadata->bounds.time = MinMax{T0, TL};
    }
    metadata->maxTimeZoom = 0;
    metadata->maxFreqZoom = 0;
    metadata->bounds.power = MinMax{big, tiny};
    metadata->frontEndSettings = settings;
    const double p = metadata->pixelHz();
    // The smallest frequency span is five times pixelHz(); dividing 5 by the same Hz figure gives
    // a span in seconds.
    metadata->uiFreqSpanHz = MinMax{5 * p, F1 - F0};
    metadata->uiTimeSpanSec = MinMax{5 / p, T1 - T0};
    logger->info("Collection ID: {}", metadata->basename);
    // Both averaging figures come out as 1 when the record holds the grid that zdc_metadata()
    // passes, since a cell is 1024 bins by 1024 steps there.
    logger->debug("{} raw FFT freq bins are averaged into each tile freq pixel",
                  metadata->gridHz / 1024 / (r / static_cast<double>(nfft)));
    logger->debug("and {} raw FFT time bins are averaged into each tile time pixel",
                  metadata->gridSec / 1024 / (static_cast<double>(step) / r));
    logger->debug("Engine::initialize_zdc_metadata() complete");
}

void Engine::log_collection_info(const std::shared_ptr<ZDCMetadata>& m, const std::shared_ptr<spdlog::logger>& logger) {
    logger->info("Collection Information:");
    logger->info("======================");
    logger->info("Start time: {}", m->timestamp);
    logger->info("Time range: {}-{} sec", m->bounds.time.min, m->bounds.time.max);
    logger->info("Freq range: {}-{} MHz", m->bounds.freq.min * 1e-6, m->bounds.freq.max * 1e-6);
    logger->info("Nfft: {}", m->nfft);
    logger->info("Overlap: {}", m->overlap);
    logger->debug("The plane has grid size {} Hz x {} sec", m->gridHz, m->gridSec);
    // The quotient is logged unrounded: a span of 160 MHz with cells of 1024 Hz gives 156250
    // tiles.
    logger->debug("This collect will have up to {} tiles for each level 0 row",
                  (m->bounds.freq.max - m->bounds.freq.min) / m->gridHz);
    logger->debug("The tile pixels are {} Hz x {} sec", m->gridHz / m->tileSize.width, m->gridSec / m->tileSize.height);
}

}  // namespace zelvane

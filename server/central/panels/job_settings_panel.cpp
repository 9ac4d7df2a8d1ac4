/*
 * Edits the parameters of the next job and starts it on the files of the next collection. The
 * widgets write straight into job_params, and toggling download-only or raw data processing also
 * updates the collection's size. A click on the start button passes a chain of checks, first the
 * backend, then the files, then the settings, and only then calls the engine; the first one that
 * fails opens its own modal. The next collection is read under its mutex, which is taken anew for
 * each step instead of being held across the whole click.
 */
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstring>
#include <string>
#include <exception>

#include "central/panels/panel_state.hpp"
#include "central/zel_central.hpp"
#include "data/utilities.hpp"
#include "engine/engine.hpp"
#include "gui/support/imgui_utils.hpp"
#include "gui/support/ui_trace.hpp"

namespace zelvane {

namespace {

constexpr const char* bin_size_help =
    "Zelvane generates spectrograms from this data. These are pictures, and are made up of individual pixels "
    "just like normal pictures. Each pixel has a certain width (frequency resolution) and height (time "
    "resolution).\n\nThe frequency resolution used will make radio signals of similar bandwidth easier to see in "
    "the spectrum. Signals that have much much smaller bandwidth or much much wider bandwidth may be harder to "
    "see. The leading hypothesis is that SETI candidates will be narrowband signals, so the default value is 10 Hz.";
constexpr const char* raw_data_help =
    "This will generate data that can be used in Zelvane Explorer to extract raw IQ data. Zelvane Explorer "
    "includes analog audio demodulation, so that you can listen to that extracted data, just like in "
    "Contact.\n\nNOTE: This will increase storage usage considerably. You just might need that drive on 16.";
constexpr const char* swap_iq_help =
    "Radio receivers such as GBT capture data samples that are comprised of two voltage measurements: I "
    "(in-phase) and Q (quadrature). Sometimes people make mistakes and accidentally introduce bugs that cause "
    "these measurements to get swapped. The net effect is that the spectrum of each channel appears to be "
    "flipped in frequency, kind of like a mirror image. The fix is to swap them back. However, without having "
    "relatively deep understanding of the particular data you're looking at, it's next to impossible to tell "
    "that the spectrum is flipped. In general, you can leave this unchecked. The good thing is that you can "
    "still detect and characterize signals in flipped spectrum, just like you can detect and characterize "
    "objects in mirror images.";
constexpr const char* channel_order_help =
    "GBT uses a particularly complex radio receiver. In order to capture 187.5 MHz of data per receiver, it "
    "breaks that bandwidth into 64 chunks that we call channels. Sometimes people make mistakes and "
    "accidentally introduce bugs that cause the order of these channels to go from 64 to 1 instead of 1 to 64. "
    "Just like with Swap I/Q, it's next to impossible to tell that this is true for the given data that you're "
    "looking at without having a relatively deep understanding of the data. In general, you can leave this "
    "unchecked.";
constexpr const char* limit_help =
    "If set to 0, this sets no limit to the number of FFTs generated. If positive, this will limit the number "
    "of FFTs (the number of time windows) processed for the data. If you set this to a small value, e.g. 5, "
    "then you'll get a 'quick look' at the data.";
constexpr const char* force_clean_help =
    "Force clean will delete any existing data that was previously generated for the given job. This is "
    "useful if you want to reprocess the data, ignoring/deleting files that may be in a failing/corrupt state. "
    "This will not delete any files that were downloaded.";

// Draws nothing until OpenPopup has been called with the same title, so it can be called
// unconditionally in each frame.
void message_modal(const char* title, const char* first, const char* second) {
    if (ImGui::BeginPopupModal(title)) {
        ImGui::TextUnformatted(first);
        ImGui::TextUnformatted(second);
        if (ImGui::Button("OK")) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
}

// Why the settings cannot give a collection of these files, from the archive's figures (samples per
// channel = duration / tbin); empty when they can, or when the list lacks the figures, in which case
// the job checks the downloaded headers before any stage runs and fails with the same words.
std::string settings_refusal(const JobParams& params, const ODAFileSet& files, spdlog::logger& logger) {
    // Checked first, and for download-only jobs too, because it needs nothing but the parameter.
    if (std::string r = resolution_problem(params.desired_bin_size); !r.empty()) return r;
    // A download-only job transforms nothing, so the length of its files does not matter. The test
    // for an empty set also protects the dereference of begin() below.
    if (params.download_only || files.empty()) return {};
    // The first file's sample time stands for the whole set. If it is zero, the quotient in the
    // loop becomes infinite or NaN and the function returns before 1.0 / tbin is computed.
    const double tbin = (*files.begin())->tbin;
    // Starts at the largest value so that the first file replaces it; the 9e18 bound below keeps
    // each count smaller than this.
    std::int64_t shortest = std::numeric_limits<std::int64_t>::max();
    std::string name;
    for (const auto& f : files) {
        const double samples = f->duration / f->tbin;
        // Written as a negated conjunction so that NaN, for which comparisons are false, is caught
        // as well. The bound of 9e18 lies just below the largest 64-bit integer, about 9.22e18, so
        // the rounding below cannot overflow.
        if (!(std::isfinite(samples) && samples >= 0 && samples < 9e18)) {
            logger.info("{} has no duration or sample time in the archive list: its length is checked after download",
                        escape_text(f->file_name()));
            // One file without usable figures ends the whole check, and the empty text lets the
            // job start.
            return {};
        }
        // Rounded, not cut off: a quotient of 2999.9999 caused by floating-point division counts
        // as 3000 samples.
        const auto n = static_cast<std::int64_t>(std::llround(samples));
        // The file with the fewest samples sets the limit for the transform length. Among equally
        // short files the first keeps its name in the message.
        if (n < shortest) {
            shortest = n;
            name = f->file_name();
        }
    }
    return fft_length_problem(params.desired_bin_size, 1.0 / tbin, shortest, name);
}

}  // namespace

void ZelCentral::show_job_settings() {
    PanelState& ps = panel_state();
    ImGui::TextUnformatted("Frequency Resolution (Hz): ");
    ImGui::SameLine();
    imgui_utils::help_marker(bin_size_help);
    ImGui::SameLine();
    // Measured from a sample text, so the field keeps room for about nine digits at any font size.
    ImGui::SetNextItemWidth(ImGui::CalcTextSize("000000000").x);
    // The "##" hides the label but still gives the field its ID. Steps of 0 leave out the plus and
    // minus buttons.
    ImGui::InputFloat("##desired_bin_size", &job_params.desired_bin_size, 0.0f, 0.0f, "%.3f");
    ui_trace::mark("bin-size");
    if (ui_trace::enabled()) {
        ui_trace::value("bin_size", std::to_string(job_params.desired_bin_size));
        std::lock_guard lock(next_collection_mutex);
        ui_trace::value("next_collection", std::to_string(next_collection.size()));
    }

    if (ImGui::Checkbox("Download only", &job_params.download_only)) {
        ps.start_label = job_params.download_only ? "Start Download" : "Start Download & Process";
        update_collection_size();
    }
    // Raw data output adds considerably to the storage a job needs, so the collection's size is
    // worked out again at each toggle.
    if (ImGui::Checkbox("Enable Raw Data Processing", &job_params.enable_iq)) update_collection_size();
    ImGui::SameLine();
    imgui_utils::help_marker(raw_data_help);
    ImGui::Checkbox("Swap I/Q Input", &job_params.swap_iq);
    ImGui::SameLine();
    imgui_utils::help_marker(swap_iq_help);
    ImGui::Checkbox("Invert Channel Order", &job_params.inv_chan_order);
    ImGui::SameLine();
    imgui_utils::help_marker(channel_order_help);

    ImGui::TextUnformatted("Limit Number of FFTs: ");
    ImGui::SameLine();
    imgui_utils::help_marker(limit_help);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(ImGui::CalcTextSize("00000").x);
    // True only in a frame in which the text was edited, so the parsing below does not run each
    // frame.
    if (ImGui::InputText("##limit_num_ffts", ps.limit_num_ffts_text, sizeof(ps.limit_num_ffts_text),
                         ImGuiInputTextFlags_CharsDecimal)) {
        int value = 0;
        // Anything that is not a number of 0 or more becomes 0, which means no limit: an empty
        // field and "-3" both give 0, while "1.5" gives 1 because reading stops at the point.
        if (std::sscanf(ps.limit_num_ffts_text, "%d", &value) != 1 || value < 0) value = 0;
        job_params.limit_num_ffts = static_cast<std::uint64_t>(value);
        // Four digits fit the field, so the value always fits its text.
        const std::string text = std::to_string(job_params.limit_num_ffts);
        // The stored value is written back over the text, so "007" becomes "7". The minimum leaves
        // one byte for the terminator set below.
        const std::size_t n = std::min(text.size(), sizeof(ps.limit_num_ffts_text) - 1);
        std::memcpy(ps.limit_num_ffts_text, text.data(), n);
        ps.limit_num_ffts_text[n] = '\0';
    }
    ImGui::Checkbox("Force Clean", &job_params.force_clean);
    ImGui::SameLine();
    imgui_utils::help_marker(force_clean_help);

    const bool clicked = ImGui::Button(ps.start_label.c_str());
    ui_trace::mark("start-job");
    if (clicked) {
        // Only the answer is taken out of the lock; the logging and the popup below work without
        // it.
        bool empty = false;
        {
            std::lock_guard lock(next_collection_mutex);
            empty = next_collection.empty();
        }
        // Comes before the other checks, so with no enabled backend the user is told that first,
        // whatever files are chosen.
        if (!local_backend.enable) {
            logger->info("Local backend not enabled");
            ImGui::OpenPopup("Local backend missing");
        } else if (empty) {
            logger->info("No files selected");
            ImGui::OpenPopup("No files selected");
        } else if (std::string refusal =
                       [&] {
                           // The lambda confines the lock to the check: it is released on return,
                           // before the text is tested and before the last branch takes the same
                           // mutex again. Holding it that long would lock it twice on one thread.
                           std::lock_guard lock(next_collection_mutex);
                           return settings_refusal(job_params, next_collection, *logger);
                       }();
                   !refusal.empty()) {
            logger->info("Settings refused: {}", refusal);
            // Copied to the panel state because the modal is drawn over many frames, long after
            // the local text is gone.
            ps.start_error = refusal;
            ImGui::OpenPopup("Settings not usable");
        } else {
            // The start has three outcomes: true means the job runs, false means another one is in
            // progress, and an exception means that this one could not be set up.
            bool started = false;
            bool failed = false;
            {
                std::lock_guard lock(next_collection_mutex);
                // A job that cannot be set up (a bad archive record, no usable backend) is reported
                // here; the engine stays ready for the next start.
                try {
                    // The lock is held for the whole call, so code that takes the mutex cannot
                    // change the collection while the engine reads it.
                    started = engine.start(next_collection, job_params);
                } catch (const std::exception& err) {
                    failed = true;
                    // The message belongs to the exception, which ends with this block, so the
                    // text is copied for the log line and the modal.
                    ps.start_error = err.what();
                }
            }
            if (failed) {
                logger->error("Job not started: {}", ps.start_error);
                ImGui::OpenPopup("Job not started");
            } else if (!started) {
                logger->info("Other job in progress");
                ImGui::OpenPopup("Cannot start.");
            }
        }
    }
    // The modals are submitted in each frame, outside the click branch, since OpenPopup only marks
    // a popup as open. Each title has to equal the string passed to OpenPopup above.
    message_modal("Local backend missing", "The active local backend is missing.",
                  "Please open the settings, and select an available backend.");
    message_modal("No files selected", "You did not select any files to process.",
                  "Please select at least one file to process.");
    message_modal("Cannot start.", "Another job is in progress.", "Please wait for it to finish.");
    if (ImGui::BeginPopupModal("Settings not usable", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted("These settings cannot give a collection:");
        // The window sizes itself to its contents, so without a wrap position a long message would
        // stretch it. At a font size of 16 the text wraps at 560 pixels.
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
        ImGui::TextUnformatted(ps.start_error.c_str());
        ImGui::PopTextWrapPos();
        ui_trace::value("refusal", ps.start_error);
        if (ImGui::Button("OK")) ImGui::CloseCurrentPopup();
        ui_trace::mark("refusal-ok");
        ImGui::EndPopup();
    }
    if (ImGui::BeginPopupModal("Job not started")) {
        ImGui::TextUnformatted("The job could not be started:");
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
        // Unformatted, because an exception's text may contain percent signs that a format call
        // would try to interpret.
        ImGui::TextUnformatted(ps.start_error.c_str());
        ImGui::PopTextWrapPos();
        if (ImGui::Button("OK")) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
}

}  // namespace zelvane

/*
 * Shows how the processing job is doing: a line or more per stage, the total time, a closing
 * message chosen by the job's state, and the abort dialog. show_job_progress takes one progress
 * view from the engine per frame and passes it to draw_job_progress, which reports back whether
 * the user asked for a stop. The stage texts live in the panel state and are rewritten only once
 * their stage is reached, so a line without new figures keeps its last words. The first frame
 * after a job ends also marks the job's files and has the plot's colours renewed.
 */
#include <imgui.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "central/panels/panel_state.hpp"
#include "central/zel_central.hpp"
#include "data/file_naming.hpp"
#include "engine/engine.hpp"
#include "gui/support/imgui_utils.hpp"
#include "gui/support/redraw.hpp"
#include "gui/support/ui_trace.hpp"

namespace zelvane {

namespace {

// A wrap position of 0 means the right edge of the window or column. The text is drawn
// unformatted, so a percent sign in a path or an error message is harmless.
void wrapped(const std::string& text) {
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
}

// Wrapped at the column's edge: the Status column is narrow at the default window size.
void coloured_line(const ImVec4& colour, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    wrapped(text);
    ImGui::PopStyleColor();
}

// "label value", wrapped, with the value offered for copying: a right click on the line opens a
// menu whose item puts the value on the clipboard.
void copyable_line(const char* id, const std::string& label, const std::string& value) {
    // The id names both the popup and the trace mark, so it must differ between the lines of a
    // window. The hover tests below refer to the last item drawn, which has to be this text.
    wrapped(label + value);
    ui_trace::mark(id);
    if (ImGui::IsItemHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) ImGui::OpenPopup(id);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Right-click to copy");
    if (ImGui::BeginPopup(id)) {
        if (ImGui::MenuItem("Copy")) ImGui::SetClipboardText(value.c_str());
        ui_trace::mark(std::string(id) + "-copy");
        ImGui::EndPopup();
    }
}

// The job's files as the next sign-in would show them: downloaded when complete on disk, used by
// an earlier job once the job left collection details behind.
void mark_job_files(const ODAFileSet& files, const std::filesystem::path& download_dir, const std::string& prep_dir,
                    const std::string& public_dir, const std::string& collection_id) {
    std::error_code ec;
    // Without a collection ID nothing can have been used. Details in the prep directory are enough
    // by themselves; in the public directory the ".uuid" file must lie beside them, the same
    // condition populate_oda_objects sets there.
    const bool used = !collection_id.empty() && (std::filesystem::exists(zdc_path(prep_dir, collection_id), ec) ||
                                                 (std::filesystem::exists(zdc_path(public_dir, collection_id), ec) &&
                                                  std::filesystem::exists(uuid_path(public_dir, collection_id), ec)));
    for (const auto& f : files) {
        // The set is const but holds pointers, so the mark goes to the record itself and shows
        // wherever that record is shared.
        if (used) f->in_previous_job = true;
        // A missing file sets ec and is left unmarked; the next successful call clears ec again.
        // The size must match exactly, so a download that stopped at 3 of 5 GB does not count as
        // downloaded.
        const auto size = std::filesystem::file_size(download_dir / f->file_name(), ec);
        if (!ec && size == f->size_bytes) f->downloaded = true;
    }
}

// Percent done of a stage for its line; stage ONE counts work against the whole area of the job.
double stage_percent(const StageFigures& progress, double total_area, bool area_based) {
    // For an area-based stage a value of 250 in a total of 1000 gives 25. Other stages already
    // report percent and pass through. A total of 0, as before the area is known, gives 0 instead
    // of a division by zero.
    const double value = progress.value;
    if (!area_based) return value;
    return total_area > 0.0 ? 100.0 * value / total_area : 0.0;
}

}  // namespace

void ZelCentral::show_job_progress() {
    // All lines of this frame come from this one view, so the stage and its figures are not read
    // at different moments.
    const ProgressView view = engine.frame_progress();
    const bool running = engine.is_running();
    // A job that has just ended leaves its files downloaded or used: their colours change now,
    // not at the next sign-in.
    PanelState& ps = panel_state();
    // True only in the first frame that finds the job ended, so the disk is checked once per job
    // and not at each redraw.
    if (ps.job_was_running && !running) {
        mark_job_files(engine.get_job_files(), engine.job_download_dir(), view.prep_dir, view.public_dir,
                       view.collection_id);
        ps.fill_kinds_stale = true;
    }
    // Must follow the test above, which compares this frame with the one before.
    ps.job_was_running = running;
    if (draw_job_progress(view, running)) engine.request_stop(StopReason::USER_REQUEST);
}

// Returns true only in the frame in which "Request Stop" is pressed. The engine is not called from
// here; the caller passes the request on.
bool ZelCentral::draw_job_progress(const ProgressView& v, bool running) {
    PanelState& ps = panel_state();
    const JobState state = v.state;
    ui_trace::value("job_state", job_state_name(state));
    // A running job changes the lines by itself.
    if (running) redraw::request();
    // Before the first job there are no stage figures to draw, and returning false asks for no
    // stop.
    if (state == JobState::NOT_STARTED) {
        copyable_line("output-dir", "Output Directory: ", data_dir_text);
        ImGui::TextUnformatted("No job started");
        return false;
    }
    const std::string& prep_dir = v.prep_dir;
    const std::string& public_dir = v.public_dir;
    const std::string& collection_id = v.collection_id;
    const std::string& error_msg = v.error_msg;
    const std::string& error_cause = v.error_cause;
    const std::size_t job_files = v.job_files;
    copyable_line("prep-dir", "Prep Directory: ", prep_dir);
    copyable_line("public-dir", "Public Directory: ", public_dir);
    copyable_line("collection-id", "Collection ID: ", collection_id);
    ui_trace::value("collection_id", collection_id);
    const JobStage stage = v.stage;

    // Downloads and their MD5 checks.
    {
        const StateIcon icon = engine_state_icon(v.state_for_stage(JobStage::DOWNLOAD));
        const auto file_count = static_cast<long>(v.download_file_count);
        if (v.transfers.empty()) {
            // Only files that are complete and verified count, not every file the attempt tried.
            coloured_line(icon.colour, fmt::format(" {} Download: {} of {} files downloaded", icon.glyph,
                                                   v.verified_files, file_count));
        } else {
            // One line per transfer under way. A percent that is not finite, such as 0 divided by
            // 0, is printed as 0.
            for (const TransferFigures& t : v.transfers) {
                const double percent = t.percent;
                coloured_line(icon.colour, fmt::format(" {} Download: {:1.3f}% (file {} of {}) {} ETA {}", icon.glyph,
                                                       std::isfinite(percent) ? percent : 0.0, t.file_number,
                                                       file_count, format_rate(t.rate), format_transfer_eta(t.eta)));
            }
        }

        ImVec4 colour = status_blue;
        std::string line;
        if (v.files.empty()) {
            line = " \xef\x81\xa8 Verify MD5: waiting for downloads to complete";
        } else {
            // Nothing spins once the download stage is over (done, stopped or failed).
            const Md5Line& md5 = v.md5;
            // A failure takes precedence over a check still going on, so the line turns red even
            // while other files are being verified.
            if (md5.failed) {
                colour = red_colour;
            } else if (md5.checking) {
                colour = green_colour;
            }
            // Read once, so that the leading icon and each file being checked show the same phase
            // of the spinner.
            const std::string spinner(1, imgui_utils::spinner_char());
            line = fmt::format(" {} {}", md5.busy ? spinner : "\xef\x81\xa8", " Verify MD5: ");
            // One character per mark, in order: a match, a running check and a waiting file appear
            // as a check mark, the spinner and a dot.
            for (const Md5Mark m : md5.marks) {
                switch (m) {
                    case Md5Mark::WAITING: line += "."; break;
                    case Md5Mark::CHECKING: line += spinner; break;
                    case Md5Mark::MATCH: line += "\xef\x80\x8c"; break;     // U+F00C check
                    case Md5Mark::MISMATCH: line += "\xef\x80\x8d"; break;  // U+F00D cross
                }
            }
        }
        coloured_line(colour, line);
    }

    {
        const StateIcon icon = engine_state_icon(v.state_for_stage(JobStage::PREP));
        // The comparison relies on JobStage being declared in the order in which the stages run.
        // The index counts from 0, so the first of 12 files reads "file 1 of 12".
        if (stage >= JobStage::PREP) {
            ps.prep_text = fmt::format("file {} of {}", v.prep_file_index + 1, job_files);
        }
        coloured_line(icon.colour, fmt::format(" {} Prep: {}", icon.glyph, ps.prep_text));
    }

    const double total_area = v.total_area;
    // Gathers what differs between the three numbered stages, so that one loop draws them all. The
    // pointers lead into the view and the panel state and are used only within this call.
    struct StageLine {
        JobStage stage;
        const StageFigures* progress;
        std::string* text;
        const char* label;
        bool area_based;
    };
    const StageLine lines[] = {{JobStage::ONE, &v.stage_one, &ps.stage_one_text, "Stage 1", true},
                               {JobStage::TWO, &v.stage_two, &ps.stage_two_text, "Stage 2", false},
                               {JobStage::THREE, &v.stage_three, &ps.stage_three_text, "Stage 3", false}};
    for (const StageLine& l : lines) {
        const JobState s = v.state_for_stage(l.stage);
        // A stage not yet reached leaves its text alone. Once it is reached the line is rebuilt
        // each frame, also after later stages have begun, so its final figures stay on show.
        if (stage >= l.stage) {
            const double percent = stage_percent(*l.progress, total_area, l.area_based);
            const std::int64_t elapsed = l.progress->elapsed;
            *l.text = fmt::format("{:1.5f}%. {} checkpoints. {} T-{}", std::isfinite(percent) ? percent : 0.0,
                                  l.progress->checkpoints, format_hms(elapsed), format_eta(elapsed, percent));
        }
        const StateIcon icon = engine_state_icon(s);
        coloured_line(icon.colour, fmt::format(" {} {}: {}", icon.glyph, l.label, *l.text));
    }

    {
        const JobState s = v.state_for_stage(JobStage::FINALIZE);
        // Tested for equality, unlike the stages above: the text is renewed only while finalizing
        // is the current stage and otherwise keeps what it last said.
        if (stage == JobStage::FINALIZE) {
            ps.finalize_text = fmt::format("file {} of {}. {}", v.finalize_file_index + 1, v.finalize_file_count,
                                           format_hms(v.finalize_elapsed));
        }
        const StateIcon icon = engine_state_icon(s);
        coloured_line(icon.colour, fmt::format(" {} Finalize: {}", icon.glyph, ps.finalize_text));
    }

    ImGui::Text("Total Time: %s", format_hms(v.duration).c_str());

    switch (state) {
        case JobState::RUNNING: ImGui::TextUnformatted("Job running!"); break;
        case JobState::FAILED:
            ImGui::TextUnformatted("Job failed!");
            if (!error_msg.empty()) wrapped(error_msg);
            if (!error_cause.empty()) wrapped("Cause: " + error_cause);
            if (ui_trace::enabled()) {
                // The trace gets the message and its cause as one value, while the panel draws
                // them as separate paragraphs.
                ui_trace::value("job_error", error_msg + (error_cause.empty() ? "" : "\nCause: " + error_cause));
            }
            break;
        case JobState::STOPPED: ImGui::TextUnformatted("Job stopped!"); break;
        case JobState::COMPLETED: ImGui::TextUnformatted("Job complete!"); break;
        // The job's text, when there is one, says that a control could not be reached at all
        // (a network cut, no sign-in): not the maker's decision the state's own text speaks of.
        case JobState::PREVENT_VOV_DOWNLOADS:
            if (!error_msg.empty()) {
                wrapped(error_msg);
                break;
            }
            wrapped(
                "Bad news... no more downloads! Zelvane had to hit the stop button. Please look at the "
                "Zelvane announcements for the details.");
            break;
        case JobState::THROTTLE_VOV_DOWNLOADS:
            if (!error_msg.empty()) {
                wrapped(error_msg);
                break;
            }
            wrapped("Sorry, we're at the maximum number of concurrent downloads. Please try again later.");
            break;
        case JobState::LOW_DISK_SPACE:
            wrapped(
                "Sorry, you're running out of disk space. Please look at Tools -> View/Edit Configuration to "
                "check the status of your active local backend, and the Min Disk Space setting.");
            break;
        default: break;
    }

    bool stop = false;
    if (running) {
        // OpenPopup and BeginPopupModal find each other by this title at the same ID level, so
        // both strings must change together.
        if (ImGui::Button("Abort")) ImGui::OpenPopup("Abort?");
        ui_trace::mark("abort");
    }
    // Kept outside the test for a running job: a dialog left open when the job ends must still be
    // submitted once more in order to close itself.
    if (ImGui::BeginPopupModal("Abort?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        // A job that has ended meanwhile leaves nothing to abort.
        if (!running) ImGui::CloseCurrentPopup();
        ImGui::TextUnformatted("How do you want to abort?");
        if (ImGui::Button("Request Stop")) {
            stop = true;
            ImGui::CloseCurrentPopup();
        }
        ui_trace::mark("request-stop");
        ImGui::SameLine();
        // Ends the process at once: no destructors or exit handlers run, buffered output is not
        // flushed, and the job's threads are not waited for.
        if (ImGui::Button("Force Exit")) std::_Exit(0);
        ImGui::SameLine();
        if (ImGui::Button("Don't Abort")) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    return stop;
}

}  // namespace zelvane

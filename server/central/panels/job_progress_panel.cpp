#include <imgui.h>

#include <cstdlib>

#include <fmt/format.h>

#include "central/panels/panel_state.hpp"
#include "central/zel_central.hpp"
#include "engine/engine.hpp"
#include "gui/imgui_utils.hpp"
#include "gui/ui_trace.hpp"

namespace zelvane {

namespace {

void coloured_line(const ImVec4& colour, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopStyleColor();
}

void wrapped(const std::string& text) {
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
}

// Percent done of a stage for its line; stage ONE counts work against the whole area of the job.
double stage_percent(const StageProgress& progress, double total_area, bool area_based) {
    const double value = progress.value.load(std::memory_order_relaxed);
    if (!area_based) return value;
    return total_area > 0.0 ? 100.0 * value / total_area : 0.0;
}

}  // namespace

void ZelCentral::show_job_progress() {
    PanelState& ps = panel_state();
    Engine& e = engine;
    const JobState state = e.get_state();
    ui_trace::value("job_state", job_state_name(state));
    if (state == JobState::NOT_STARTED) {
        ImGui::Text("Output Directory: %s", data_dir_text.c_str());
        ImGui::TextUnformatted("No job started");
        return;
    }
    std::string prep_dir;
    std::string public_dir;
    std::string collection_id;
    std::string error_msg;
    std::size_t job_files = 0;
    {
        std::lock_guard lock(e.progress_mutex);
        prep_dir = e.prep_dir;
        public_dir = e.public_dir;
        collection_id = e.collection_id;
        error_msg = e.error_msg;
        job_files = e.job.files.size();
    }
    ImGui::Text("Prep Directory: %s", prep_dir.c_str());
    ImGui::Text("Public Directory: %s", public_dir.c_str());
    ImGui::Text("Collection ID: %s", collection_id.c_str());
    ui_trace::value("collection_id", collection_id);
    const JobStage stage = e.get_stage();

    // Downloads and their MD5 checks, read under the download records' mutex.
    {
        const JobState download_state = e.state_for_stage(JobStage::DOWNLOAD);
        const StateIcon icon = engine_state_icon(download_state);
        std::lock_guard lock(e.downloads.download_mutex);
        const auto file_count = static_cast<long>(e.downloads.file_count);
        if (e.downloads.transfers.empty()) {
            // Only files that are complete and verified count, not every file the attempt tried.
            coloured_line(icon.colour, fmt::format(" {} Download: {} of {} files downloaded", icon.glyph,
                                                   e.downloads.verified_count(), file_count));
        } else {
            for (const auto& t : e.downloads.transfers) {
                t->update_progress();
                const double percent = t->percent.load(std::memory_order_relaxed);
                coloured_line(icon.colour, fmt::format(" {} Download: {:1.3f}% (file {} of {}) {} ETA {}", icon.glyph,
                                                       std::isfinite(percent) ? percent : 0.0, t->file_number,
                                                       file_count, format_rate(t->rate.load(std::memory_order_relaxed)),
                                                       format_transfer_eta(t->eta.load(std::memory_order_relaxed))));
            }
        }

        ImVec4 colour = status_blue;
        std::string line;
        if (e.downloads.files.empty()) {
            line = " \xef\x81\xa8 Verify MD5: waiting for downloads to complete";
        } else {
            // Nothing spins once the download stage is over (done, stopped or failed).
            const Md5Line md5 = e.downloads.md5_line(download_state == JobState::RUNNING);
            if (md5.failed) {
                colour = red_colour;
            } else if (md5.checking) {
                colour = green_colour;
            }
            const std::string spinner(1, imgui_utils::spinner_char());
            line = fmt::format(" {} {}", md5.busy ? spinner : "\xef\x81\xa8", " Verify MD5: ");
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
        const StateIcon icon = engine_state_icon(e.state_for_stage(JobStage::PREP));
        if (stage >= JobStage::PREP) {
            ps.prep_text = fmt::format("file {} of {}", e.prep_progress.file_index.load(std::memory_order_relaxed) + 1,
                                       job_files);
        }
        coloured_line(icon.colour, fmt::format(" {} Prep: {}", icon.glyph, ps.prep_text));
    }

    const double total_area = e.prep_progress.total_area.load(std::memory_order_relaxed);
    struct StageLine {
        JobStage stage;
        StageProgress* progress;
        std::string* text;
        const char* label;
        bool area_based;
    };
    const StageLine lines[] = {{JobStage::ONE, &e.stage_one, &ps.stage_one_text, "Stage 1", true},
                               {JobStage::TWO, &e.stage_two, &ps.stage_two_text, "Stage 2", false},
                               {JobStage::THREE, &e.stage_three, &ps.stage_three_text, "Stage 3", false}};
    for (const StageLine& l : lines) {
        const JobState s = e.state_for_stage(l.stage);
        if (s == JobState::RUNNING) {
            l.progress->elapsed.store(seconds_since(static_cast<std::uint64_t>(l.progress->start_time.load())),
                                      std::memory_order_relaxed);
        }
        if (stage >= l.stage) {
            const double percent = stage_percent(*l.progress, total_area, l.area_based);
            const std::int64_t elapsed = l.progress->elapsed.load(std::memory_order_relaxed);
            *l.text = fmt::format("{:1.5f}%. {} checkpoints. {} T-{}", std::isfinite(percent) ? percent : 0.0,
                                  l.progress->checkpoints.load(std::memory_order_relaxed), format_hms(elapsed),
                                  format_eta(elapsed, percent));
        }
        const StateIcon icon = engine_state_icon(s);
        coloured_line(icon.colour, fmt::format(" {} {}: {}", icon.glyph, l.label, *l.text));
    }

    {
        const JobState s = e.state_for_stage(JobStage::FINALIZE);
        FinalizeProgress& f = e.finalize_progress;
        if (s == JobState::RUNNING) {
            f.elapsed.store(seconds_since(static_cast<std::uint64_t>(f.start_time.load())), std::memory_order_relaxed);
        }
        if (stage == JobStage::FINALIZE) {
            ps.finalize_text = fmt::format("file {} of {}. {}", f.file_index.load() + 1, f.file_count.load(),
                                           format_hms(f.elapsed.load()));
        }
        const StateIcon icon = engine_state_icon(s);
        coloured_line(icon.colour, fmt::format(" {} Finalize: {}", icon.glyph, ps.finalize_text));
    }

    if (state == JobState::RUNNING) {
        e.duration.store(seconds_since(static_cast<std::uint64_t>(e.start_time.load())), std::memory_order_relaxed);
    }
    ImGui::Text("Total Time: %s", format_hms(e.duration.load()).c_str());

    switch (state) {
        case JobState::RUNNING: ImGui::TextUnformatted("Job running!"); break;
        case JobState::FAILED:
            ImGui::TextUnformatted("Job failed!");
            if (!error_msg.empty()) wrapped(error_msg);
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

    if (e.is_running()) {
        if (ImGui::Button("Abort")) ImGui::OpenPopup("Abort?");
        ui_trace::mark("abort");
    }
    if (ImGui::BeginPopupModal("Abort?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        // A job that has ended meanwhile leaves nothing to abort.
        if (!e.is_running()) ImGui::CloseCurrentPopup();
        ImGui::TextUnformatted("How do you want to abort?");
        if (ImGui::Button("Request Stop")) {
            e.request_stop(StopReason::USER_REQUEST);
            ImGui::CloseCurrentPopup();
        }
        ui_trace::mark("request-stop");
        ImGui::SameLine();
        if (ImGui::Button("Force Exit")) std::_Exit(0);
        ImGui::SameLine();
        if (ImGui::Button("Don't Abort")) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
}

}  // namespace zelvane

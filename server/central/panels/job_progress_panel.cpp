#include <imgui.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "central/panels/panel_state.hpp"
#include "central/zel_central.hpp"
#include "data/file_naming.hpp"
#include "engine/engine.hpp"
#include "gui/imgui_utils.hpp"
#include "gui/redraw.hpp"
#include "gui/ui_trace.hpp"

namespace zelvane {

namespace {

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
    const bool used = !collection_id.empty() && (std::filesystem::exists(zdc_path(prep_dir, collection_id), ec) ||
                                                 (std::filesystem::exists(zdc_path(public_dir, collection_id), ec) &&
                                                  std::filesystem::exists(uuid_path(public_dir, collection_id), ec)));
    for (const auto& f : files) {
        if (used) f->in_previous_job = true;
        const auto size = std::filesystem::file_size(download_dir / f->file_name(), ec);
        if (!ec && size == f->size_bytes) f->downloaded = true;
    }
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
    const bool running = e.is_running();
    // A running job changes the lines by itself.
    if (running) redraw::request();
    if (state == JobState::NOT_STARTED) {
        copyable_line("output-dir", "Output Directory: ", data_dir_text);
        ImGui::TextUnformatted("No job started");
        return;
    }
    std::string prep_dir;
    std::string public_dir;
    std::string collection_id;
    std::string error_msg;
    std::string error_cause;
    std::size_t job_files = 0;
    ODAFileSet files;
    {
        std::lock_guard lock(e.progress_mutex);
        prep_dir = e.prep_dir;
        public_dir = e.public_dir;
        collection_id = e.collection_id;
        error_msg = e.error_msg;
        error_cause = e.error_cause;
        job_files = e.job.files.size();
        if (ps.job_was_running && !running) files = e.job.files;
    }
    if (ps.job_was_running && !running) {
        mark_job_files(files, e.job_download_dir(), prep_dir, public_dir, collection_id);
        ps.fill_kinds_stale = true;
    }
    ps.job_was_running = running;
    copyable_line("prep-dir", "Prep Directory: ", prep_dir);
    copyable_line("public-dir", "Public Directory: ", public_dir);
    copyable_line("collection-id", "Collection ID: ", collection_id);
    ui_trace::value("collection_id", collection_id);
    const JobStage stage = e.get_stage();

    // Downloads and their MD5 checks, read under the download records' mutex.
    {
        const StateIcon icon = engine_state_icon(e.state_for_stage(JobStage::DOWNLOAD));
        std::lock_guard lock(e.downloads.download_mutex);
        const auto file_count = static_cast<long>(e.downloads.file_count);
        if (e.downloads.transfers.empty()) {
            coloured_line(icon.colour, fmt::format(" {} Download: {} of {} files downloaded", icon.glyph,
                                                   e.downloads.files.size(), file_count));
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
            std::vector<std::string> markers(static_cast<std::size_t>(std::max<long>(file_count, 0)), ".");
            bool running = false;
            for (const DownloadFile& f : e.downloads.files) {
                if (f.file_number < 1 || f.file_number > markers.size()) continue;
                std::string& m = markers[f.file_number - 1];
                if (f.md5_progress >= 100.0) {
                    const bool ok = md5_equal(f.md5_actual, f.md5);
                    m = ok ? "\xef\x80\x8c" : "\xef\x80\x8d";  // U+F00C check, U+F00D cross
                    if (!ok) colour = red_colour;
                } else if (f.md5_progress > 0.0) {
                    m = std::string(1, imgui_utils::spinner_char());
                    running = true;
                    if (colour.x != red_colour.x || colour.y != red_colour.y) colour = green_colour;
                }
            }
            const bool busy = running || e.downloads.files.size() != e.downloads.file_count;
            const std::string glyph = busy ? std::string(1, imgui_utils::spinner_char()) : "\xef\x81\xa8";
            line = fmt::format(" {} {}", glyph, " Verify MD5: ");
            for (const std::string& m : markers) line += m;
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
            if (!error_cause.empty()) wrapped("Cause: " + error_cause);
            if (ui_trace::enabled()) {
                ui_trace::value("job_error", error_msg + (error_cause.empty() ? "" : "\nCause: " + error_cause));
            }
            break;
        case JobState::STOPPED: ImGui::TextUnformatted("Job stopped!"); break;
        case JobState::COMPLETED: ImGui::TextUnformatted("Job complete!"); break;
        case JobState::PREVENT_VOV_DOWNLOADS:
            wrapped(
                "Bad news... no more downloads! Zelvane had to hit the stop button. Please look at the "
                "Zelvane announcements for the details.");
            break;
        case JobState::THROTTLE_VOV_DOWNLOADS:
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

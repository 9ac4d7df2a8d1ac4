// One frame of the archive browser (ImGui without a back end): the object table, the settings,
// summary and status panels, the time x frequency plot and the file table, for an object of a
// million files, against the same frame for an object of a thousand files (the floor).
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "central/panels/panel_state.hpp"
#include "central/zel_central.hpp"
#include "config/config.hpp"
#include "config/logger_registry.hpp"
#include "gui/support/imgui_utils.hpp"

using namespace zelvane;

namespace {

std::shared_ptr<ODAObject> make_object(int bands, int times) {
    auto object = std::make_shared<ODAObject>();
    object->name = "VOYAGER-1";
    object->files = std::make_shared<ODAFileSet>();
    std::uint64_t index = 0;
    for (int b = 0; b < bands; ++b) {
        for (int t = 0; t < times; ++t) {
            auto f = std::make_shared<OpenDataArchiveFile>();
            f->index = index++;
            f->object = object->name;
            f->center_frequency = 8000.0 + 3.0 * b;
            f->bandwidth = 3.0;
            f->start_utc = 1700000000.0 + 60.0 * t;
            f->duration = 60.0;
            f->size_bytes = 1u << 30;
            f->utc_time = "2023-11-14T22:13:20";
            f->addable = (t % 3) != 0;
            f->update_bounds();
            object->files->insert(object->files->end(), f);
        }
    }
    object->num_files = object->files->size();
    return object;
}

// The program's GUI context, fonts and configuration in a share directory of the benchmark's own,
// and a browser whose one object is selected.
struct Browser {
    explicit Browser(int bands, int times) {
        share = std::filesystem::temp_directory_path() / ("zelvane-bench-frame-" + std::to_string(::getpid()));
        std::filesystem::create_directories(share / "engine_data");
        setenv("ZELVANE_SHARE", share.c_str(), 1);
        Config::create_instance();
        Config::get_config_struct()->server.zelvane_public.local = "require";
        imgui_utils::create_context("server");
        imgui_utils::load_fonts();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1400, 900);
        io.DeltaTime = 1.0f / 60.0f;
        io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
        for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
        unsigned char* pixels = nullptr;
        int w = 0;
        int h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        central = std::make_shared<ZelCentral>(nullptr);
        auto object = make_object(bands, times);
        {
            std::lock_guard lock(central->objects_mutex);
            central->oda_objects = std::make_shared<const ODAObjectList>(ODAObjectList{object});
        }
        std::lock_guard lock(central->selected_object_mutex);
        central->selected_object = object;
        central->plot_axis_flags = TimeFreqPlot::fit_once_flag;
    }
    ~Browser() {
        central.reset();
        panel_state().file_rows = FileRows{};
        panel_state().plot.set_items({});
        imgui_utils::destroy_context();
        Config::reset_instance();
        std::filesystem::remove_all(share);
    }
    void frame() {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("Zelvane", nullptr, 0x427);
        if (ImGui::BeginTable("main_table", 2, 0x787)) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            central->show_object_table();
            ImGui::TableNextColumn();
            central->show_object_info();
            ImGui::EndTable();
        }
        ImGui::End();
        ImGui::Render();
    }
    std::filesystem::path share;
    std::shared_ptr<ZelCentral> central;
};

void run(benchmark::State& state, int bands, int times, bool zoomed, bool panning = false) {
    Browser browser(bands, times);
    browser.frame();  // the rows and rectangles are gathered once, when the object is selected
    browser.frame();
    if (zoomed) {
        // A hundredth of the time span, a tenth of the way in: 156 files of each band.
        TimeFreqPlot::Limits l = panel_state().plot.limits();
        const double span = l.y_max - l.y_min;
        l.y_min += span * 0.1;
        l.y_max = l.y_min + span * 0.01;
        panel_state().plot.set_limits(l);
    }
    if (panning) {
        // The view moves every frame (a drag over the whole data): every frame culls and thins anew.
        TimeFreqPlot::Limits l = panel_state().plot.limits();
        const double step = (l.x_max - l.x_min) * 1e-4;
        int n = 0;
        for (auto _ : state) {
            TimeFreqPlot::Limits moved = l;
            moved.x_min += step * (n & 1);
            moved.x_max += step * (n & 1);
            panel_state().plot.set_limits(moved);
            ++n;
            browser.frame();
        }
    } else {
        for (auto _ : state) browser.frame();
    }

    state.counters["drawn"] = static_cast<double>(panel_state().plot.drawn());
    state.counters["files"] = static_cast<double>(bands) * times;
    state.counters["items"] = static_cast<double>(panel_state().plot.item_count());
}

void BM_FrameThousandFiles(benchmark::State& state) { run(state, 8, 125, false); }
void BM_FrameMillionFiles(benchmark::State& state) { run(state, 64, 15625, false); }
void BM_FrameMillionFilesZoomed(benchmark::State& state) { run(state, 64, 15625, true); }
void BM_FrameMillionFilesPanning(benchmark::State& state) { run(state, 64, 15625, false, true); }

}  // namespace

BENCHMARK(BM_FrameThousandFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameMillionFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameMillionFilesZoomed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameMillionFilesPanning)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    add_engine_logger_names();
    init_loggers();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    drop_all_loggers();
    return 0;
}

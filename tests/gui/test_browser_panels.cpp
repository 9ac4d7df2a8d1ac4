/*
 * Draws the browser's panels in frames without a window and checks the text they show, the state
 * that clicks leave behind and the popups that open. The fixture Panels ties a HeadlessGui to a
 * ZelCentral: publish() and select() put objects in place, frame() or progress_frame() draws them,
 * and click() plays mouse input over several frames. Positions for clicks come from the last drawn
 * frame, through the plot's to_screen or the marks in ui_trace, so a test draws before it asks for
 * them. The PanelTexts tests at the end call the formatting functions directly and need no frames.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "central/panels/panel_state.hpp"
#include "central/zel_central.hpp"
#include "engine/engine.hpp"
#include "gui/server.hpp"
#include "gui/support/ui_trace.hpp"
#include <filesystem>
#include "headless_gui.hpp"

namespace zelvane {
namespace {

// The same moment as the utc_time text in make_file, 2023-11-14 22:13:20 UTC.
constexpr double t0 = 1700000000.0;

// Each file is 60 s long and 3 MHz wide around `centre`, so files whose starts lie 60 s apart
// follow each other without a gap. A different `tbin` gives a file another sample rate.
ODAFilePtr make_file(std::uint64_t index, const std::string& object, double centre, double start, double tbin = 1e-6) {
    auto f = std::make_shared<OpenDataArchiveFile>();
    f->index = index;
    f->object = object;
    f->center_frequency = centre;
    f->bandwidth = 3.0;
    f->start_utc = start;
    f->duration = 60.0;
    f->tbin = tbin;
    f->size_bytes = 1000000;
    f->downlink_link = "http://127.0.0.1:1/" + object + "_" + std::to_string(index) + ".raw";
    f->utc_time = "2023-11-14T22:13:20";
    // Called last, when the frequency and time fields above have their values.
    f->update_bounds();
    return f;
}

// The object shares the files with the caller, so a test sees flags such as in_next_collection
// change on its own pointers. The set puts the files in its own order, which need not be the order
// of `files`.
std::shared_ptr<ODAObject> make_object(const std::string& name, const std::vector<ODAFilePtr>& files) {
    auto o = std::make_shared<ODAObject>();
    o->name = name;
    o->files = std::make_shared<ODAFileSet>(files.begin(), files.end());
    o->num_files = files.size();
    // Matches the size_bytes that make_file gives each file; change both together.
    o->total_bytes = files.size() * 1000000;
    return o;
}

// The browser's panels in frames without a window; the browser reads no list (its worker idles).
class Panels : public ::testing::Test {
protected:
    // The trace variable and the configuration have to be in place before ZelCentral is built; the
    // order of the members below sees to that.
    Panels()
        : trace_set(set_trace()),
          gui([](ConfigStruct& c) { c.server.zelvane_public.local = "require"; }),
          central(std::make_shared<ZelCentral>(nullptr)) {}

    // One frame of the browser's two columns; the text the frame shows.
    std::string frame() {
        std::string shown;
        gui.frame([&] {
            ImGui::LogToBuffer();
            if (ImGui::BeginTable("main_table", 2, 0x787)) {
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                central->show_object_table();
                ImGui::TableNextColumn();
                central->show_object_info();
                ImGui::EndTable();
            }
            // Copied before LogFinish, which empties the buffer.
            shown = ImGui::GetCurrentContext()->LogBuffer.c_str();
            ImGui::LogFinish();
        });
        return shown;
    }
    // One frame of the progress panel drawn from `view`; the text it shows.
    std::string progress_frame(const ProgressView& view, bool running) {
        // The view is filled by the test and not by a running engine, so states that are hard to
        // reach with a real job can be drawn directly.
        std::string shown;
        gui.frame([&] {
            ImGui::LogToBuffer();
            central->draw_job_progress(view, running);
            shown = ImGui::GetCurrentContext()->LogBuffer.c_str();
            ImGui::LogFinish();
        });
        return shown;
    }
    // Puts a new list in place of the old one under the lock; a list that is already published is
    // const and is not edited.
    void publish(const std::vector<std::shared_ptr<ODAObject>>& objects) {
        std::lock_guard lock(central->objects_mutex);
        central->oda_objects = std::make_shared<const ODAObjectList>(objects);
    }
    // Does by hand what a choice in the object table would lead to: the object is set, the plot is
    // asked to fit its axes once and each file may be added to the collection.
    void select(const std::shared_ptr<ODAObject>& object) {
        std::lock_guard lock(central->selected_object_mutex);
        central->selected_object = object;
        central->plot_axis_flags = TimeFreqPlot::fit_once_flag;
        for (const auto& f : *object->files) f->addable = true;
    }
    // ImGui finds clicks from the change of MouseDown between two frames, so the move, the press
    // and the release each get a frame of their own. Ctrl is held through all three and let go at
    // the end, so that it does not reach the next click.
    void click(ImVec2 at, bool ctrl = false) {
        gui.io().MousePos = at;
        gui.io().KeyCtrl = ctrl;
        frame();
        gui.io().MouseDown[0] = true;
        frame();
        gui.io().MouseDown[0] = false;
        frame();
        gui.io().KeyCtrl = false;
    }
    std::size_t collection_size() {
        std::lock_guard lock(central->next_collection_mutex);
        return central->next_collection.size();
    }
    // ImGui keeps a window's record after it closes, so finding the name is not enough. Active
    // tells whether the last frame drew it, so a closed popup still counts as open until another
    // frame has run.
    bool popup_open(const char* name) {
        ImGuiWindow* w = ImGui::FindWindowByName(name);
        return w != nullptr && w->Active;
    }

    // Marks of the panels' widgets (start button and others) are read from the window's trace.
    static bool set_trace() {
        // The return value exists only so that the constructor can call this while it initialises
        // trace_set.
        setenv("ZELVANE_UI_TRACE", trace_file.c_str(), 1);
        return true;
    }
    static inline const std::string trace_file =
        (std::filesystem::temp_directory_path() / "zelvane-panels-trace.json").string();

    // Members are built in this order and destroyed in reverse: the environment variable is set
    // first, and `central` goes before `gui` takes down the context and the configuration it was
    // built on.
    bool trace_set;
    test::HeadlessGui gui;
    std::shared_ptr<ZelCentral> central;
};

// Nothing has been published here, so the object table has no list to draw.
TEST_F(Panels, BeforeTheFirstListOnlyTheFailureText) {
    const std::string shown = frame();
    EXPECT_NE(shown.find("Open Data Archive object failed to populated"), std::string::npos) << shown;
}

TEST_F(Panels, CtrlClickOnThePlotAddsTheFirstFileUnderTheMouse) {
    // Two bands at the same times; files 0 and 10 overlap (the same rectangle).
    std::vector<ODAFilePtr> files;
    // Files 0 to 3 cover t0 to t0 + 240 s without gaps. File 10, which is files[4], gets exactly
    // the rectangle of file 0.
    for (int i = 0; i < 4; ++i) files.push_back(make_file(i, "VOYAGER", 8000.0, t0 + 60.0 * i));
    files.push_back(make_file(10, "VOYAGER", 8000.0, t0));
    const auto object = make_object("VOYAGER", files);
    publish({object});
    select(object);
    frame();
    frame();
    // Screen positions are taken only after the fit is done, since a change of the axes would move
    // each file away from a position worked out earlier.
    TimeFreqPlot& plot = panel_state().plot;
    ASSERT_EQ(plot.item_count(), 5u);
    EXPECT_EQ(central->plot_axis_flags, 0) << "the fit happens once";
    // The middle of file 0, 30 s into its 60 s and at its centre frequency, well away from the
    // edges.
    const ImVec2 first = plot.to_screen(8000.0, t0 + 30.0);
    click(first);
    EXPECT_EQ(collection_size(), 0u) << "a click without Ctrl changes nothing";
    click(first, true);
    ASSERT_EQ(collection_size(), 1u);
    EXPECT_TRUE(files[0]->in_next_collection);
    EXPECT_FALSE(files[4]->in_next_collection) << "only the first in set order";
    frame();
    EXPECT_EQ(panel_state().fill_kinds[0], FILL_SELECTED) << "the plot shows the new member as selected";
    // In set order file 10 (same start) stands between files 0 and 1: file 1 is no neighbour and
    // stays out; a second Ctrl+click on the first removes it.
    click(plot.to_screen(8000.0, t0 + 90.0), true);
    EXPECT_FALSE(files[1]->in_next_collection);
    EXPECT_EQ(collection_size(), 1u);
    click(first, true);
    EXPECT_FALSE(files[0]->in_next_collection);
}

// Covers two refusals: an empty collection, which the panel turns down itself, and an exception
// from the engine's set-up, which has to end in a popup with the reason.
TEST_F(Panels, StartRefusalsAndAStartThatThrows) {
    // Two files of one band whose sample rates differ: the engine cannot set the job up.
    const auto object = make_object("VOYAGER", {make_file(0, "VOYAGER", 8000.0, t0, 1e-6),
                                                make_file(1, "VOYAGER", 8000.0, t0 + 60.0, 2e-6)});
    publish({object});
    select(object);
    central->local_backend.enable = true;
    frame();
    float x = 0;
    float y = 0;
    // The mark is missing, and centre_of returns false, when the last frame did not draw the
    // button.
    ASSERT_TRUE(ui_trace::centre_of("start-job", x, y));
    click(ImVec2(x, y));
    EXPECT_TRUE(popup_open("No files selected"));
    EXPECT_EQ(central->engine.get_state(), JobState::NOT_STARTED) << "the engine is not asked";
    gui.io().KeyCtrl = false;
    // Close the modal (Escape does not close modals): a fresh context state is not needed, the
    // popup is closed by the panel's OK.
    ImGui::ClosePopupsOverWindow(nullptr, false);
    frame();

    const ImVec2 file_0 = panel_state().plot.to_screen(8000.0, t0 + 30.0);
    const ImVec2 file_1 = panel_state().plot.to_screen(8000.0, t0 + 90.0);
    // File 1 starts at t0 + 60 s, where file 0 ends, so here it is a neighbour and the second
    // Ctrl+click adds it.
    click(file_0, true);
    click(file_1, true);
    ASSERT_EQ(collection_size(), 2u);
    // The second attempt proves that a failed start leaves the engine and the collection usable.
    // The button is looked up again each time, as its place may have changed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_TRUE(ui_trace::centre_of("start-job", x, y));
        click(ImVec2(x, y));
        EXPECT_TRUE(popup_open("Job not started")) << attempt;
        EXPECT_NE(panel_state().start_error.find("Sample rate"), std::string::npos) << panel_state().start_error;
        EXPECT_FALSE(central->engine.is_running());
        EXPECT_FALSE(popup_open("Cannot start.")) << "the engine stays ready for the next start";
        ImGui::ClosePopupsOverWindow(nullptr, false);
        frame();
    }
}

TEST_F(Panels, Md5LineMarksEachFile) {
    // The line as the engine makes it from its download records: file 1 checked, file 2 not yet
    // there, file 3 being checked.
    DownloadManager d;
    // Three files are announced but only two have records, which is how file 2 comes to be not yet
    // there.
    d.file_count = 3;
    d.files.resize(2);
    d.files[0].file_number = 1;
    d.files[0].state = DownloadFileState::SUCCESS;
    d.files[0].md5 = d.files[0].md5_actual = "abc";
    d.files[0].md5_progress = 100.0;
    d.files[1].file_number = 3;
    d.files[1].md5_progress = 1.0;
    ProgressView view;
    view.state = JobState::RUNNING;
    view.stage = JobStage::DOWNLOAD;
    view.download_file_count = 3;
    view.files = {FileCheck{1, 100.0, true}, FileCheck{3, 1.0, false}};
    view.verified_files = d.verified_count();
    view.md5 = d.md5_line(true);
    std::string shown = progress_frame(view, true);
    const std::size_t at = shown.find("Verify MD5: ");
    ASSERT_NE(at, std::string::npos) << shown;
    // The label is 12 bytes long. The five bytes after it are the check glyph (3 bytes in UTF-8),
    // a dot for file 2 and one spinner character for file 3.
    const std::string markers = shown.substr(at + 12, 5);
    EXPECT_EQ(markers.substr(0, 4), "\xef\x80\x8c.") << markers;
    EXPECT_NE(std::string("|/-\\").find(markers[4]), std::string::npos) << markers;
    EXPECT_NE(shown.find("Download: 1 of 3 files downloaded"), std::string::npos) << shown;

    // Stopped while a check ran: nothing spins any more, and only the verified file counts.
    d.files.emplace_back();
    // File 2 is appended behind file 3, so the records are not sorted by file number. Its failed
    // download is marked with a dot like a file that has not arrived.
    d.files.back().file_number = 2;
    d.files.back().state = DownloadFileState::CURL_ERROR;
    view.state = JobState::STOPPED;
    view.verified_files = d.verified_count();
    view.md5 = d.md5_line(false);
    const std::string stopped = progress_frame(view, false);
    const std::size_t line = stopped.find("Verify MD5: ");
    ASSERT_NE(line, std::string::npos) << stopped;
    // The 22 bytes are the minus glyph (3), two spaces (2), the label (12), the check glyph (3)
    // and two dots (2); the first five stand before the label, hence the -5.
    EXPECT_EQ(stopped.substr(line - 5, 22), "\xef\x81\xa8  Verify MD5: \xef\x80\x8c..")
        << "the minus glyph, no spinner";
    EXPECT_NE(stopped.find("Download: 1 of 3 files downloaded"), std::string::npos) << stopped;
}

// The permission switch that could not be reached is not shown as the maker's stop.
TEST_F(Panels, AControlThatCouldNotBeReachedShowsTheCause) {
    ProgressView view;
    view.state = JobState::PREVENT_VOV_DOWNLOADS;
    EXPECT_NE(progress_frame(view, false).find("Bad news... no more downloads!"), std::string::npos);
    // The state stays the same, so error_msg alone decides which of the two texts appears.
    view.error_msg = "The download permission switch could not be reached (timed out), so ...";
    const std::string shown = progress_frame(view, false);
    EXPECT_EQ(shown.find("Bad news"), std::string::npos) << shown;
    EXPECT_NE(shown.find("could not be reached (timed out)"), std::string::npos) << shown;
}

// "Abort?" closes by itself once the job has ended: there is nothing left to abort.
TEST_F(Panels, TheAbortPopupClosesWhenTheJobEnds) {
    // The mouse steps are spelled out with progress_frame because click() draws the browser's
    // columns, where the abort button and its popup are not drawn.
    ProgressView view;
    view.state = JobState::RUNNING;
    progress_frame(view, true);
    float x = 0;
    float y = 0;
    ASSERT_TRUE(ui_trace::centre_of("abort", x, y));
    gui.io().MousePos = ImVec2(x, y);
    progress_frame(view, true);
    gui.io().MouseDown[0] = true;
    progress_frame(view, true);
    gui.io().MouseDown[0] = false;
    progress_frame(view, true);
    EXPECT_TRUE(popup_open("Abort?"));
    progress_frame(view, true);
    EXPECT_TRUE(popup_open("Abort?")) << "it stays while the job runs";
    view.state = JobState::COMPLETED;
    progress_frame(view, false);
    // A popup that closes itself while being drawn still counts as active in that frame, so its
    // absence can be checked only after a second one.
    progress_frame(view, false);
    EXPECT_FALSE(popup_open("Abort?"));
}

TEST_F(Panels, AnExceptionInAPanelShowsUnexpectedErrorAndFramesGoOn) {
    setenv("ZELVANE_UI_TRACE", trace_file.c_str(), 1);
    Server server{Server::NoWindow{}};
    int frames_with_error = 0;
    // The throw leaves a table, a style colour, a child window and an ID open. The server has to
    // unwind them all, or the End and Render calls of the surrounding frame would meet unbalanced
    // stacks.
    server.set_frame_hook([&] {
        if (ImGui::BeginTable("broken", 2)) {
            ImGui::TableNextColumn();
            ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 0, 0, 255));
            ImGui::BeginChild("inner", ImVec2(50, 50), true);
            ImGui::PushID(7);
            throw std::runtime_error("panel failed");
        }
    });
    for (int i = 0; i < 4; ++i) {
        gui.frame([&] { server.draw_frame_contents(); });
        if (popup_open("Unexpected Error")) ++frames_with_error;
    }
    // The hook throws in each of the four frames; one frame is allowed for the popup to appear.
    EXPECT_GE(frames_with_error, 3);
    EXPECT_EQ(ImGui::GetCurrentContext()->CurrentWindowStack.Size, 0);
}

TEST_F(Panels, ConfigurationErrorsComeFirstFromTwoCharacters) {
    Server server{Server::NoWindow{}};
    // Texts of 0, 1 and 12 characters: the first two are too short to count as errors and leave
    // the normal first screen.
    const std::pair<std::string, std::string> cases[] = {{"", "eula"},
                                                         {"x", "eula"},
                                                         {"* bad value\n", "config-errors"}};
    for (const auto& [text, screen] : cases) {
        Config::error_text = text;
        std::string shown;
        gui.frame([&] {
            server.draw_frame_contents();
            shown = ui_trace::current_screen();
        });
        EXPECT_EQ(shown, screen) << "error text [" << text << "]";
    }
    // error_text is static and would otherwise carry over into later tests. The loop uses EXPECT
    // and not ASSERT, so a failed case still gets here.
    Config::error_text.clear();
}

// Hours are not wrapped into days: 360000 s is 100 hours. An ETA scales the elapsed time by what
// is left: 60 s at 25 percent leaves 60 * 75 / 25 = 180 s. Rates come in bytes and are shown in
// bits, so 1500000 becomes 12.0 Mbps. Zero, NaN or a tiny percentage gives no usable time and
// shows N/A.
TEST(PanelTexts, TimesRatesAndTheirLimits) {
    EXPECT_EQ(format_hms(3725), "01:02:05");
    EXPECT_EQ(format_hms(360000), "100:00:00");
    EXPECT_EQ(format_eta(60, 25.0), "00:03:00");
    EXPECT_EQ(format_eta(60, 0.0), "N/A");
    EXPECT_EQ(format_eta(60, std::nan("")), "N/A");
    EXPECT_EQ(format_eta(60, 1e-300), "N/A");
    EXPECT_EQ(format_rate(1500000.0), "12.0 Mbps");
    EXPECT_EQ(format_rate(100.0), "800 bps");
    EXPECT_EQ(format_rate(std::numeric_limits<double>::infinity()), "0.00 bps");
    EXPECT_EQ(format_transfer_eta(-1.0), "\xe2\x80\x94");
    EXPECT_EQ(format_transfer_eta(std::nan("")), "\xe2\x80\x94");
    EXPECT_EQ(format_transfer_eta(3725.0), "1h 2m 5s");
    EXPECT_EQ(format_transfer_eta(125.0), "2m 5s");
    EXPECT_EQ(format_transfer_eta(5.2), "5s");
    EXPECT_EQ(engine_state_icon(JobState::COMPLETED).glyph, "\xef\x82\x91");
    // A value outside the enumeration still gets a glyph.
    EXPECT_EQ(engine_state_icon(static_cast<JobState>(42)).glyph, "?");
}

TEST(PanelTexts, TheCollectionSizeTurnsRedAboveNinetyPercentOfTheFreeSpace) {
    const auto is = [](ImVec4 a, ImVec4 b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; };
    // Exactly 90 percent is still green, and 9.001 of 10 is just over. With no free space at all,
    // a collection of any size above zero is red.
    EXPECT_TRUE(is(collection_size_colour(9.0, 10.0), green_colour));
    EXPECT_TRUE(is(collection_size_colour(0.0, 10.0), green_colour));
    EXPECT_TRUE(is(collection_size_colour(9.001, 10.0), red_colour));
    EXPECT_TRUE(is(collection_size_colour(1.0, 0.0), red_colour));
}

TEST(PanelTexts, PlotReadOut) {
    OpenDataArchiveFile f;
    f.downlink_link = "http://archive.example/data/blc00_guppi_1.raw";
    // The file name is the part of the link after its last slash. Without a file that part of the
    // line is dropped, and a time that is not a number shows as a dash.
    EXPECT_EQ(plot_readout(1400.25, 1700000000.5, &f),
              "Time (UTC): 2023-11-14 22:13:20.500   Frequency: 1400.250 MHz   File: blc00_guppi_1.raw");
    EXPECT_EQ(plot_readout(8420.0, 1700000000.0, nullptr),
              "Time (UTC): 2023-11-14 22:13:20.000   Frequency: 8420.000 MHz");
    EXPECT_EQ(plot_readout(1.0, std::nan(""), nullptr), "Time (UTC): -   Frequency: 1.000 MHz");
}

}  // namespace
}  // namespace zelvane

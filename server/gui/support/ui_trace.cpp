/*
 * Gathers what the window shows during a frame in one JSON object and writes it out when it
 * differs from the last text written. The recording calls and the queries share that object
 * through trace(), and end_frame empties it, so centre_of and current_screen see only what was
 * recorded since the last end_frame.
 */
#include "gui/support/ui_trace.hpp"

#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

namespace zelvane::ui_trace {

namespace {

struct Trace {
    std::string path;
    nlohmann::json frame = nlohmann::json::object();
    std::string last_written;
};

// The variable is read once, on the first call; changing it later has no effect.
Trace& trace() {
    static Trace t = [] {
        Trace made;
        const char* path = std::getenv("ZELVANE_UI_TRACE");
        if (path != nullptr) made.path = path;
        return made;
    }();
    return t;
}

}  // namespace

bool enabled() { return !trace().path.empty(); }

void screen(const std::string& name) {
    if (!enabled()) return;
    trace().frame["screen"] = name;
}

// Must come right after the widget, since ImGui reports the rectangle of the last item.
void mark(const std::string& name) {
    if (!enabled()) return;
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    trace().frame["items"][name] = {min.x, min.y, max.x, max.y};
}

void rect(const std::string& name, float x0, float y0, float x1, float y1) {
    if (!enabled()) return;
    trace().frame["items"][name] = {x0, y0, x1, y1};
}

void value(const std::string& name, const std::string& text) {
    if (!enabled()) return;
    trace().frame["values"][name] = text;
}

bool centre_of(const std::string& name, float& x, float& y) {
    if (!enabled()) return false;
    const nlohmann::json& items = trace().frame["items"];
    // With nothing marked yet the entry is null, so its type is tested before the lookup.
    if (!items.is_object() || !items.contains(name)) return false;
    const auto& r = items[name];
    x = (r[0].get<float>() + r[2].get<float>()) / 2.0f;
    y = (r[1].get<float>() + r[3].get<float>()) / 2.0f;
    return true;
}

std::string current_screen() {
    if (!enabled()) return {};
    const nlohmann::json& f = trace().frame;
    return f.contains("screen") && f["screen"].is_string() ? f["screen"].get<std::string>() : std::string{};
}

void end_frame() {
    if (!enabled()) return;
    Trace& t = trace();
    const std::string text = t.frame.dump(1);
    // Emptied before the early returns, so nothing carries over into the next frame.
    t.frame = nlohmann::json::object();
    if (text == t.last_written) return;
    // Written whole and renamed, so a reader never sees half a record.
    const std::string tmp = t.path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), t.path.c_str()) != 0) return;
    // Set only after the rename succeeds, so a failed write is tried again next frame.
    t.last_written = text;
}

}  // namespace zelvane::ui_trace

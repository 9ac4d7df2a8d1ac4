#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "config/config.hpp"
#include "gui/support/imgui_utils.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::test {

// The GUI library without a window or renderer: a share directory and configuration of its own, the
// program's context, fonts and markdown style, and frames of a fixed length.
class HeadlessGui {
public:
    explicit HeadlessGui(const std::function<void(ConfigStruct&)>& adjust = {}) {
        setenv("ZELVANE_SHARE", share.str().c_str(), 1);
        Config::create_instance();
        if (adjust) adjust(*Config::get_config_struct());
        imgui_utils::create_context("server");
        imgui_utils::load_fonts();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;  // tests leave no layout file behind
        io.DisplaySize = ImVec2(1280.0f, 800.0f);
        io.DeltaTime = 1.0f / 20.0f;
        // Large draw lists are split as the OpenGL back end allows.
        io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
        // Keyboard navigation needs a key map, as a platform back end would give.
        for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
        unsigned char* pixels = nullptr;
        int w = 0;
        int h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~HeadlessGui() {
        imgui_utils::destroy_context();
        Config::reset_instance();
        unsetenv("ZELVANE_SHARE");
    }
    HeadlessGui(const HeadlessGui&) = delete;
    HeadlessGui& operator=(const HeadlessGui&) = delete;

    // One frame with `body` drawn inside a full-size window.
    void frame(const std::function<void()>& body) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration);
        body();
        ImGui::End();
        ImGui::Render();
    }

    ImGuiIO& io() { return ImGui::GetIO(); }

    TempDir share;
};

}  // namespace zelvane::test

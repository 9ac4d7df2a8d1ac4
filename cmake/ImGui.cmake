# Dear ImGui from Debian (1.86, one viewport) with its GLFW and OpenGL 3 back ends. Only the window
# (server/gui) and the browser's panels (server/central/panels) link it.
include_guard(GLOBAL)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
find_package(glfw3 3.3 REQUIRED)
find_package(OpenGL REQUIRED COMPONENTS OpenGL)
find_package(Freetype REQUIRED)
# libimgui.a holds the FreeType builder but imgui.pc does not list FreeType: it must follow the archive.
# The archive also holds the compiled GLFW and OpenGL 3 back ends; only their headers are added here.
add_library(zel_imgui INTERFACE)
target_include_directories(zel_imgui SYSTEM INTERFACE /usr/include/imgui /usr/include/imgui/backends)
target_link_libraries(zel_imgui INTERFACE PkgConfig::IMGUI Freetype::Freetype glfw OpenGL::OpenGL ${CMAKE_DL_LIBS})

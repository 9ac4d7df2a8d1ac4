#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui/imgui.h>

#include "gui/widgets.hpp"

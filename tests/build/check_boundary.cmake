# Runs the boundary fixture: clean (configures, on its own small tree and on the project's), with
# the data model or a stage linking Dear ImGui, and with a file of the engine's side including a
# header of Dear ImGui, GLFW or OpenGL, directly or through a header of the tree (each must fail,
# naming the path). The fixture is configured with the outer build's generator, which is known to
# be installed.
cmake_minimum_required(VERSION 3.25)
set(cases
    "clean||"
    "tree||"
    "helpers||"
    "imgui||"
    "include|engine/engine.cpp|<imgui/imgui.h>"
    "include|data/record.hpp|<imgui.h>"
    "include|engine/engine.hpp|<GLFW/glfw3.h>"
    "include|engine/engine.cpp|<GL/gl.h>"
    "include|data/record.hpp|\"gui/widgets.hpp\"")
set(n 0)
foreach(c IN LISTS cases)
  math(EXPR n "${n} + 1")
  string(REPLACE "|" ";" fields "${c}")
  list(GET fields 0 kind)
  list(GET fields 1 file)
  list(GET fields 2 header)
  set(args -DZEL_ROOT=${ZEL_ROOT})
  set(expect "")
  if(kind STREQUAL "tree")
    list(APPEND args -DSOURCES=tree)
  elseif(kind STREQUAL "helpers")
    list(APPEND args -DLINK=helpers)
    set(expect "zel_data -> zel_gui_support")
  elseif(kind STREQUAL "imgui")
    list(APPEND args -DLINK=imgui)
    set(expect "zel_engine must not link PkgConfig::IMGUI")
  elseif(kind STREQUAL "include")
    list(APPEND args "-DINCLUDE=${file}|${header}")
    set(expect "server/${file}: #include")
  endif()
  set(dir ${WORK_DIR}/${n}-${kind})
  file(REMOVE_RECURSE ${dir})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${ZEL_ROOT}/tests/build/boundary_fixture -B ${dir} -G ${GENERATOR}
                          -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} ${args}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect STREQUAL "")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${c}: a clean tree was refused:\n${err}")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "${c}: was not refused")
  elseif(NOT err MATCHES "${expect}")
    message(FATAL_ERROR "${c}: the refusal does not name the path (${expect}):\n${err}")
  endif()
endforeach()

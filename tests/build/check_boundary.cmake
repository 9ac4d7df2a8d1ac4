# Runs the boundary fixture three ways: clean (configures), and with the data model or a stage
# reaching Dear ImGui (each must fail, naming the path).
foreach(link IN ITEMS none helpers imgui)
  set(dir ${WORK_DIR}/${link})
  file(REMOVE_RECURSE ${dir})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${ZEL_ROOT}/tests/build/boundary_fixture -B ${dir}
                          -DZEL_ROOT=${ZEL_ROOT} -DLINK=${link}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(link STREQUAL "none")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "clean link graph refused:\n${err}")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "a link to Dear ImGui (${link}) was not refused")
  elseif(link STREQUAL "helpers" AND NOT err MATCHES "zel_data -> zel_gui_support")
    message(FATAL_ERROR "the refusal does not name the path:\n${err}")
  elseif(link STREQUAL "imgui" AND NOT err MATCHES "zel_engine must not link PkgConfig::IMGUI")
    message(FATAL_ERROR "the refusal does not name the library:\n${err}")
  endif()
endforeach()

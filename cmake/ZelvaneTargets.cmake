# Helpers shared by every directory of the project.

function(zel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ZELVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/WindowIncludes.cmake)
set(ZEL_WINDOW_INCLUDES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/WindowIncludes.cmake)

# zel_subsystem(NAME DEPS ...): the library zel_NAME from every .cpp below the calling directory
# (except main.cpp). Headers are included as "NAME/file.hpp" from the server/ root.
function(zel_subsystem name)
  cmake_parse_arguments(Z "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(ex IN LISTS Z_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    add_library(zel_${name} STATIC ${srcs})
    target_include_directories(zel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/server)
    target_link_libraries(zel_${name} PUBLIC ${Z_DEPS})
    zel_warnings(zel_${name})
  else()
    add_library(zel_${name} INTERFACE)
    target_include_directories(zel_${name} INTERFACE ${PROJECT_SOURCE_DIR}/server)
    target_link_libraries(zel_${name} INTERFACE ${Z_DEPS})
  endif()
endfunction()

# zel_test(NAME SOURCES... [LABELS ...] [PROPERTIES ...]): one GoogleTest executable, its cases
# discovered by CTest.
function(zel_test name)
  cmake_parse_arguments(Z "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${Z_SOURCES})
  if(NOT Z_LIBS)
    set(Z_LIBS zel_all)
  endif()
  target_link_libraries(${name} PRIVATE ${Z_LIBS} zel_test_support GTest::gtest)
  zel_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES TIMEOUT 600 ${Z_PROPERTIES})
endfunction()

# zel_forbid_links(FORBIDDEN <regex> TARGETS <target>...): the configure step fails when the link
# closure of one of the targets (what it links, and what those link, through every level) holds a
# library whose name matches the regex. Targets that do not exist (yet) are skipped.
function(zel_forbid_links)
  cmake_parse_arguments(Z "" "FORBIDDEN" "TARGETS" ${ARGN})
  foreach(root IN LISTS Z_TARGETS)
    if(NOT TARGET ${root})
      continue()
    endif()
    set(seen "")
    set(queue ${root})
    set("via_${root}" "${root}")
    while(queue)
      list(POP_FRONT queue t)
      if(t IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${t})
      if(NOT t STREQUAL root AND t MATCHES "${Z_FORBIDDEN}")
        message(FATAL_ERROR "${root} must not link ${t} (${via_${t}}): only the window (server/gui) and "
                            "the browser's panels (server/central/panels) may link Dear ImGui")
      endif()
      if(NOT TARGET ${t})
        continue()
      endif()
      get_target_property(aliased ${t} ALIASED_TARGET)
      set(deps "")
      if(aliased)
        list(APPEND deps ${aliased})
      endif()
      get_target_property(type ${t} TYPE)
      set(props INTERFACE_LINK_LIBRARIES)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        list(APPEND props LINK_LIBRARIES)
      endif()
      foreach(p IN LISTS props)
        get_target_property(more ${t} ${p})
        if(more)
          list(APPEND deps ${more})
        endif()
      endforeach()
      foreach(d IN LISTS deps)
        # A static library's private dependencies appear as $<LINK_ONLY:name>.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
        if(NOT d OR d IN_LIST seen)
          continue()
        endif()
        if(NOT DEFINED "via_${d}")
          set("via_${d}" "${via_${t}} -> ${d}")
        endif()
        list(APPEND queue ${d})
      endforeach()
    endwhile()
  endforeach()
endfunction()

# The window's boundary: the engine, the stages, the data model and the browser's query worker
# never link Dear ImGui, GLFW or the window's own libraries, and no source of server/ outside the
# window's folders includes their headers (ZEL_WINDOW_SOURCES: another tree to check).
function(zel_check_window_boundary)
  zel_forbid_links(
    FORBIDDEN "[Ii][Mm][Gg][Uu][Ii]|[Gg][Ll][Ff][Ww]|^zel_gui|panels"
    TARGETS zel_engine zel_tile_store zel_level_0 zel_level_n zel_data zel_config zel_cloud zel_auth zel_archive
            zel_central zel_strings)
  set(root ${PROJECT_SOURCE_DIR}/server)
  if(ZEL_WINDOW_SOURCES)
    set(root ${ZEL_WINDOW_SOURCES})
  endif()
  zel_check_window_includes(${root} server)
  # Checked again by every build in which a source of the tree changed, so an include added after
  # the configure step is refused as well.
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${root}/*.cpp ${root}/*.hpp ${root}/*.h)
  set(stamp ${CMAKE_BINARY_DIR}/window_includes.stamp)
  add_custom_command(OUTPUT ${stamp}
                     COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DLABEL=server -P ${ZEL_WINDOW_INCLUDES_SCRIPT}
                     COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
                     DEPENDS ${sources} ${ZEL_WINDOW_INCLUDES_SCRIPT}
                     COMMENT "Checking the window's boundary for includes" VERBATIM)
  add_custom_target(window_includes ALL DEPENDS ${stamp})
endfunction()

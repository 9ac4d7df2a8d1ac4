# Helpers shared by every directory of the project.

function(zel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ZELVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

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

# Third-party libraries, all from Debian packages (scripts/setup.sh installs them).

# The cache of what scripts/setup.sh fetches (icon fonts, moto's virtual environment), by the same
# rule as the set-up: ZELVANE_CACHE, else $XDG_CACHE_HOME/zelvane, else ~/.cache/zelvane.
if(NOT "$ENV{ZELVANE_CACHE}" STREQUAL "")
  set(ZELVANE_CACHE_DIR "$ENV{ZELVANE_CACHE}")
elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(ZELVANE_CACHE_DIR "$ENV{XDG_CACHE_HOME}/zelvane")
else()
  set(ZELVANE_CACHE_DIR "$ENV{HOME}/.cache/zelvane")
endif()
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt 9 REQUIRED CONFIG)
find_package(spdlog 1.10 REQUIRED CONFIG)
find_package(yaml-cpp 0.7 REQUIRED CONFIG)
find_package(cxxopts 3 REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED CONFIG)
find_package(CURL 7.88 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(FlatBuffers 2.0 REQUIRED CONFIG)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)

# OpenCV: only the core, imgproc and imgcodecs development packages are installed, which ship no
# CMake config, so the three libraries are imported by hand (as system headers).
find_path(OpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(m core imgproc imgcodecs)
  find_library(OpenCV_${m}_LIB opencv_${m} REQUIRED)
  add_library(opencv::${m} SHARED IMPORTED)
  set_target_properties(opencv::${m} PROPERTIES IMPORTED_LOCATION ${OpenCV_${m}_LIB}
                                                INTERFACE_INCLUDE_DIRECTORIES ${OpenCV_INCLUDE_DIR})
endforeach()

# BLAKE3 from its C sources in librust-blake3-dev (assembly back ends, run-time CPU dispatch).
file(GLOB BLAKE3_C_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
if(NOT BLAKE3_C_DIRS)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/setup.sh)")
endif()
list(GET BLAKE3_C_DIRS 0 BLAKE3_C_DIR)
add_library(blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c ${BLAKE3_C_DIR}/blake3_dispatch.c ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)

if(ZELVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZELVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

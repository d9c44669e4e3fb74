# Helpers shared by every package and test folder.
#
# tallowfen_package(NAME LAYER <layer> [DEPS ...]) makes the static library tallowfen_<NAME> from
# the .cc files of the calling folder (not its subfolders). Include paths are rooted at src/. The
# layer (base, framework, system, app; see layers.cmake) bounds what it may link and include.
# tallowfen_test(NAME [DEPS ...]) makes the gtest binary <NAME>_test from the .cc files of the
# calling folder, linked with the shared test support (tests/testing), and registers it with ctest.

# One precompiled header, reused by every target so that it is compiled once.
add_library(tallowfen_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch.cc")
# Same usage requirements as tallowfen_base, which every target links, so the header is valid
# for all of them.
target_link_libraries(tallowfen_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt Threads::Threads
                      date::date date::date-tz)
target_precompile_headers(tallowfen_pch PRIVATE "${PROJECT_SOURCE_DIR}/cmake/pch.h")

include("${CMAKE_CURRENT_LIST_DIR}/layers.cmake")

function(tallowfen_package name)
  cmake_parse_arguments(ARG "" "LAYER" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  file(GLOB headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  set(target "tallowfen_${name}")
  tallowfen_layer_register(TARGET ${target} LAYER "${ARG_LAYER}" DIR "${CMAKE_CURRENT_SOURCE_DIR}"
                           FILES ${sources} ${headers} DEPS ${ARG_DEPS})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(${target} REUSE_FROM tallowfen_pch)
endfunction()

function(tallowfen_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;ENV" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(target "${name}_test")
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} tallowfen_testing GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_precompile_headers(${target} REUSE_FROM tallowfen_pch)
  # Test code is compiled for build speed: -O1 costs a third less than -O2 for these files
  # (gtest and fixtures are mostly template instantiation), and the code under test keeps -O2.
  # The sanitizer builds compile everything at -O1 already. (Not -O0: the shared precompiled
  # header is built optimised and would not be used.)
  if(NOT TALLOWFEN_SANITIZE AND NOT TALLOWFEN_TSAN AND
     (CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" OR CMAKE_BUILD_TYPE STREQUAL "Release"))
    target_compile_options(${target} PRIVATE -O1)
  endif()
  add_test(NAME ${name} COMMAND ${target})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "VQ_SQLITE_VEC_PATH=${TALLOWFEN_SQLITE_VEC_PATH};TALLOWFEN_BINARY_DIR=${PROJECT_BINARY_DIR};${ARG_ENV}")
endfunction()
include("${CMAKE_CURRENT_LIST_DIR}/embed.cmake")

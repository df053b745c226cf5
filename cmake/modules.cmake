# Test code is compiled once and run briefly: -Og builds a fifth faster than
# -O1 (and half as fast again as -O2) and keeps every check the same. (-O0
# saves nothing over -Og: the test units' time is in parsing and templates,
# and their objects grow several times over.)
function(bc_test_program_options target)
  # Marks test code for the link interfaces that give test programs more
  # (platform/shell/CMakeLists.txt).
  set_property(TARGET ${target} PROPERTY BC_TEST_PROGRAM ON)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -Og)
  endif()
endfunction()

# A precompiled header serves only units with its macros and its code model
# (-fPIC or -fPIE): every unit that reuses one gets the two macros that some
# libraries bring and others not.
function(bc_pch_common_options target)
  target_compile_definitions(${target} PRIVATE FMT_SHARED)
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

function(bc_test_pch_options target)
  bc_test_program_options(${target})
  bc_pch_common_options(${target})
endfunction()

# The headers most units include (the standard library, fmt, nlohmann, and
# util's failure, JSON and log headers, each in half to nine tenths of the
# units) are parsed once per build instead of once per unit: the test programs reuse one
# precompiled set with GoogleTest added, the libraries another, each built
# with the flags its users share. (With them precompiled GCC 12 inlines
# differently at -O2 and may report false -Warray-bounds on a std::string
# moved into a container: restructure such a call site, e.g. build the
# string in place or keep the insert out of line, as Failure::context does.)
option(BC_PRECOMPILED_HEADERS "Libraries and test programs reuse precompiled common headers" ON)
if(BC_PRECOMPILED_HEADERS)
  set(bc_common_headers <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem>
      <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread> <utility>
      <vector> <fmt/format.h> <nlohmann/json.hpp> <array> <deque> <expected> <span> <tuple>
      <unordered_map> <variant> <shared_mutex> <typeindex>)
  # Named through the include folder, not by their full path, so that the
  # precompiled header's text (which ccache hashes) is the same in every clone.
  list(APPEND bc_common_headers <util/failure.hpp> <util/json.hpp> <util/json_record.hpp> <util/json_sample.hpp>
       <util/json_describe.hpp> <util/json_text.hpp> <util/log.hpp>)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pch/tests.cpp CONTENT "int main() { return 0; }\n")
  add_executable(bc_test_headers ${PROJECT_BINARY_DIR}/pch/tests.cpp)
  target_link_libraries(bc_test_headers PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gmock)
  target_include_directories(bc_test_headers PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_precompile_headers(bc_test_headers PRIVATE ${bc_common_headers} <gtest/gtest.h>)
  bc_test_pch_options(bc_test_headers)

  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pch/libraries.cpp CONTENT "namespace {}\n")
  add_library(bc_library_headers STATIC ${PROJECT_BINARY_DIR}/pch/libraries.cpp)
  target_link_libraries(bc_library_headers PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_include_directories(bc_library_headers PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_precompile_headers(bc_library_headers PRIVATE ${bc_common_headers})
  bc_pch_common_options(bc_library_headers)
endif()

# A test program reuses the test programs' precompiled headers (and gets
# their options).
function(bc_test_program_pch target)
  if(BC_PRECOMPILED_HEADERS)
    bc_test_pch_options(${target})
    target_precompile_headers(${target} REUSE_FROM bc_test_headers)
  else()
    bc_test_program_options(${target})
  endif()
endfunction()

# A library of the application reuses the libraries' precompiled headers.
function(bc_library_pch target)
  if(BC_PRECOMPILED_HEADERS)
    bc_pch_common_options(${target})
    target_precompile_headers(${target} REUSE_FROM bc_library_headers)
  endif()
endfunction()

# One static library per source folder, with its tests beside the code.
#
#   bc_module(NAME <lib> [DEPS <targets...>] [TEST_DEPS <targets...>]
#             [TEST_PROPERTIES <ctest properties...>])
#
# Sources are the folder's *.cpp files; files ending in _test.cpp form the
# folder's GoogleTest program <lib>_tests, registered with CTest.
function(bc_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  set(target bc_${M_NAME})
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
    # A testing folder's library (peers, fakes, test servers) is test code,
    # compiled as the test programs are (position-independent as an
    # executable, which is all that links it), with their precompiled headers.
    if(M_NAME MATCHES "(^|_)testing(_|$)")
      set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${target} PRIVATE -fPIE)
      # The macro GoogleTest's targets give the programs, which the headers hold.
      target_compile_definitions(${target} PRIVATE GTEST_HAS_PTHREAD=1)
      bc_test_program_pch(${target})
    else()
      bc_library_pch(${target})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()

  if(test_sources)
    add_executable(${target}_tests ${test_sources})
    target_link_libraries(${target}_tests PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock bc_test_main)
    bc_test_program_pch(${target}_tests)
    # Every test's database is thrown away: its server need not wait on the disk.
    set_property(TARGET ${target}_tests PROPERTY BC_TEST_PROPERTIES
                 ENVIRONMENT BRINDLECOURT_DB_RELAXED_DURABILITY=1 ${M_TEST_PROPERTIES})
    # Registered when the folder's CMakeLists.txt ends, so that what it adds
    # after bc_module (bc_tests_use_vector_module) reaches every test.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL bc_discover_tests ${target}_tests)")
  endif()
endfunction()

function(bc_discover_tests program)
  get_property(properties TARGET ${program} PROPERTY BC_TEST_PROPERTIES)
  gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# The tests of <lib> start real database servers with the freshly built vector
# module, found through BC_TEST_VECTOR_MODULE_DIR. Their servers copy one
# cluster that the first of them makes in BC_TEST_CLUSTER_TEMPLATE_DIR, once
# per build folder, instead of running initdb in every test process.
#
#   bc_tests_use_vector_module(<lib> [SHARED_SERVER])
#
# SHARED_SERVER: under CTest the program's test processes share one server
# (a fixture starts it before the first and stops it after the last), each
# test still in a database of its own; a test process then costs a CREATE
# DATABASE instead of a cluster copy and a server start. Only for programs
# whose tests change nothing outside their database (no roles, no server
# settings, no stopping the server).
#
# Called in the program's folder, before its tests are listed, also from a
# folder read before the database folders: what needs the built module then
# waits until the whole tree is read.
option(BC_TEST_SHARED_DB_SERVERS "Test programs marked SHARED_SERVER share one server under CTest" ON)

function(bc_tests_use_vector_module lib)
  cmake_parse_arguments(V "SHARED_SERVER" "" "" ${ARGN})
  if(NOT TARGET ${lib}_tests)
    return()
  endif()
  # Their servers (plugins/db/connection/testing_server.hpp).
  target_link_libraries(${lib}_tests PRIVATE bc_plugins_db_connection_testing)
  set(shared OFF)
  if(V_SHARED_SERVER AND BC_TEST_SHARED_DB_SERVERS)
    set(shared ON)
    # The tests' properties are read when the folder ends.
    set_property(TARGET ${lib}_tests APPEND PROPERTY BC_TEST_PROPERTIES
                 FIXTURES_REQUIRED ${lib}_db_server
                 ENVIRONMENT_MODIFICATION BC_TEST_DB_SERVER=set:${PROJECT_BINARY_DIR}/test-servers/${lib})
  endif()
  get_property(module_known GLOBAL PROPERTY BC_VECTOR_MODULE_DIR SET)
  if(module_known)
    bc_tests_link_vector_module(${lib} ${shared})
  else()
    # (EVAL: a deferred call reads its arguments' variables when it runs.)
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \"${PROJECT_SOURCE_DIR}\"
                                 CALL bc_tests_link_vector_module ${lib} ${shared})")
  endif()
endfunction()

function(bc_tests_link_vector_module lib shared)
  get_property(module_dir GLOBAL PROPERTY BC_VECTOR_MODULE_DIR)
  add_dependencies(${lib}_tests bc_vector_module)
  target_compile_definitions(${lib}_tests PRIVATE BC_TEST_VECTOR_MODULE_DIR="${module_dir}"
                             BC_TEST_CLUSTER_TEMPLATE_DIR="${PROJECT_BINARY_DIR}/test-cluster")
  if(shared)
    bc_tests_start_db_server(${lib} "${module_dir}")
  endif()
endfunction()

# The fixture that starts and stops <lib>'s shared server.
function(bc_tests_start_db_server lib module_dir)
  # bc_test_db_server: src/plugins/db/connection/testing_server.cc
  add_dependencies(${lib}_tests bc_test_db_server)
  set(fixture ${lib}_db_server)
  set(record ${PROJECT_BINARY_DIR}/test-servers/${lib})
  add_test(NAME ${fixture}.start
           COMMAND bc_test_db_server start ${record} ${module_dir} ${PROJECT_BINARY_DIR}/test-cluster)
  add_test(NAME ${fixture}.stop COMMAND bc_test_db_server stop ${record})
  set_tests_properties(${fixture}.start PROPERTIES FIXTURES_SETUP ${fixture} TIMEOUT 120)
  set_tests_properties(${fixture}.stop PROPERTIES FIXTURES_CLEANUP ${fixture} TIMEOUT 120)
endfunction()

# Tests of <program> that take every Chromium slot (BC_CHROMIUM_TEST_PROPERTIES
# gives each one): those whose pages must be drawn on time, which a loaded
# machine with other Chromium tests beside them does not promise. Run by
# ctest after the program's tests are listed.
#
#   bc_chromium_tests_alone(<program> <test names...>)
function(bc_chromium_tests_alone program)
  # With one slot every Chromium test runs alone already.
  if(NOT TARGET ${program} OR bc_chromium_slots LESS 2)
    return()
  endif()
  # ctest adds the groups a later set_tests_properties names to those the
  # test has (its one slot), and groups may share the one "chromium" entry:
  # one more group of all the other slots.
  math(EXPR others "${bc_chromium_slots} - 1")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${program}_alone.cmake)
  set(body "")
  foreach(name IN LISTS ARGN)
    # (No IN_LIST: ctest reads this without the project's policies.)
    string(APPEND body "list(FIND ${program}_TESTS \"${name}\" at)\n"
                       "if(NOT at EQUAL -1)\n"
                       "  set_tests_properties(\"${name}\" PROPERTIES RESOURCE_GROUPS chromium:${others})\n"
                       "endif()\n")
  endforeach()
  file(GENERATE OUTPUT ${script} CONTENT "${body}")
  cmake_language(EVAL CODE "cmake_language(DEFER CALL set_property DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})")
endfunction()

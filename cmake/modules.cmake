# Test code is compiled once and run briefly: -Og builds a fifth faster than
# -O1 (and half as fast again as -O2) and keeps every check the same.
function(bc_test_program_options target)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -Og)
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
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()

  if(test_sources)
    add_executable(${target}_tests ${test_sources})
    target_link_libraries(${target}_tests PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock bc_test_main)
    bc_test_program_options(${target}_tests)
    # Every test's database is thrown away: its server need not wait on the disk.
    # No test opens the application window on the developer's display (the
    # window's own tests start one under their own Xvfb).
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT BRINDLECOURT_DB_RELAXED_DURABILITY=1
                         ENVIRONMENT_MODIFICATION BRINDLECOURT_NO_WINDOW=set:1 ${M_TEST_PROPERTIES})
  endif()
endfunction()

# The tests of <lib> start real database servers with the freshly built vector
# module, found through BC_TEST_VECTOR_MODULE_DIR. Their servers copy one
# cluster that the first of them makes in BC_TEST_CLUSTER_TEMPLATE_DIR, once
# per build folder, instead of running initdb in every test process.
function(bc_tests_use_vector_module lib)
  if(TARGET ${lib}_tests)
    get_property(module_dir GLOBAL PROPERTY BC_VECTOR_MODULE_DIR)
    add_dependencies(${lib}_tests bc_vector_module)
    target_compile_definitions(${lib}_tests PRIVATE BC_TEST_VECTOR_MODULE_DIR="${module_dir}"
                               BC_TEST_CLUSTER_TEMPLATE_DIR="${PROJECT_BINARY_DIR}/test-cluster")
  endif()
endfunction()

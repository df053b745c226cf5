# GoogleTest's header defines inline the constructors that make its four
# string matchers (std::string and std::string_view, by value and by
# reference) from a matcher implementation, and GCC instantiates their whole
# matcher machinery in every unit that includes gtest.h, used or not: a third
# of a second of each test unit. The build includes a copy of the installed
# gtest-matchers.h, made at configure time, in which those six constructors
# are only declared; bc_gtest_matchers (tools/test_main/gtest_matchers.cpp)
# defines them once, with the same bodies, for every program that links
# GoogleTest. Should the installed header not read as expected, the build
# uses it as it is.
set(bc_gtest_matchers_header "")
get_target_property(bc_gtest_include_dirs GTest::gtest INTERFACE_INCLUDE_DIRECTORIES)
foreach(dir IN LISTS bc_gtest_include_dirs)
  if(NOT bc_gtest_matchers_header AND EXISTS "${dir}/gtest/gtest-matchers.h")
    set(bc_gtest_matchers_header "${dir}/gtest/gtest-matchers.h")
  endif()
endforeach()

# Each constructor as the header defines it, and as the copy declares it.
set(bc_gtest_ctor_1 "const MatcherInterface<const std::string&>* impl)\n      : internal::MatcherBase<const std::string&>(impl) {}\n")
set(bc_gtest_ctor_2 "const MatcherInterface<const std::string&>* impl)\n      : internal::MatcherBase<std::string>(impl) {}\n")
set(bc_gtest_ctor_3 "const MatcherInterface<std::string>* impl)\n      : internal::MatcherBase<std::string>(impl) {}\n")
set(bc_gtest_ctor_4 "const MatcherInterface<const internal::StringView&>* impl)\n      : internal::MatcherBase<const internal::StringView&>(impl) {}\n")
set(bc_gtest_ctor_5 "const MatcherInterface<const internal::StringView&>* impl)\n      : internal::MatcherBase<internal::StringView>(impl) {}\n")
set(bc_gtest_ctor_6 "const MatcherInterface<internal::StringView>* impl)\n      : internal::MatcherBase<internal::StringView>(impl) {}\n")
set(bc_gtest_declaration_1 "const MatcherInterface<const std::string&>* impl);\n")
set(bc_gtest_declaration_2 "const MatcherInterface<const std::string&>* impl);\n")
set(bc_gtest_declaration_3 "const MatcherInterface<std::string>* impl);\n")
set(bc_gtest_declaration_4 "const MatcherInterface<const internal::StringView&>* impl);\n")
set(bc_gtest_declaration_5 "const MatcherInterface<const internal::StringView&>* impl);\n")
set(bc_gtest_declaration_6 "const MatcherInterface<internal::StringView>* impl);\n")
set(bc_gtest_guard "#define GOOGLETEST_INCLUDE_GTEST_GTEST_MATCHERS_H_\n")

set(bc_gtest_copy_dir ${PROJECT_BINARY_DIR}/gtest-include)
set(bc_gtest_matchers_copied OFF)
if(bc_gtest_matchers_header)
  file(READ "${bc_gtest_matchers_header}" bc_gtest_text)
  string(FIND "${bc_gtest_text}" "${bc_gtest_guard}" at)
  if(NOT at EQUAL -1)
    set(bc_gtest_matchers_copied ON)
  endif()
  # Each constructor must be there exactly once (ctor_2 and ctor_3 begin
  # alike but differ in their base).
  foreach(i 1 2 3 4 5 6)
    string(FIND "${bc_gtest_text}" "${bc_gtest_ctor_${i}}" first)
    string(FIND "${bc_gtest_text}" "${bc_gtest_ctor_${i}}" last REVERSE)
    if(first EQUAL -1 OR NOT first EQUAL last)
      set(bc_gtest_matchers_copied OFF)
    else()
      string(REPLACE "${bc_gtest_ctor_${i}}" "${bc_gtest_declaration_${i}}" bc_gtest_text "${bc_gtest_text}")
    endif()
  endforeach()
endif()
if(bc_gtest_matchers_copied)
  # Marked, so that gtest_matchers.cpp defines the constructors only for the copy.
  string(REPLACE "${bc_gtest_guard}" "${bc_gtest_guard}#define BC_GTEST_MATCHER_CTORS_OUT_OF_LINE 1\n" bc_gtest_text
                 "${bc_gtest_text}")
  # Written only when it changes: a new date would rebuild every test unit.
  file(MAKE_DIRECTORY ${bc_gtest_copy_dir}/gtest)
  file(WRITE ${bc_gtest_copy_dir}/gtest-matchers.h.new "${bc_gtest_text}")
  file(COPY_FILE ${bc_gtest_copy_dir}/gtest-matchers.h.new ${bc_gtest_copy_dir}/gtest/gtest-matchers.h ONLY_IF_DIFFERENT)
  # Found before the installed one: gtest.h names it "gtest/gtest-matchers.h",
  # which is not beside gtest.h, so the search folders decide.
  include_directories(BEFORE SYSTEM ${bc_gtest_copy_dir})
  add_library(bc_gtest_matchers STATIC ${PROJECT_SOURCE_DIR}/tools/test_main/gtest_matchers.cpp)
  target_link_libraries(bc_gtest_matchers PUBLIC GTest::gtest)
  # Every program that links GoogleTest gets the definitions.
  set_property(TARGET GTest::gtest APPEND PROPERTY INTERFACE_LINK_LIBRARIES bc_gtest_matchers)
else()
  file(REMOVE ${bc_gtest_copy_dir}/gtest/gtest-matchers.h)
  message(STATUS "gtest/gtest-matchers.h is used as installed: its matcher constructors did not read as expected")
endif()

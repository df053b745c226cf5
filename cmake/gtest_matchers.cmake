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

bc_header_copy(bc_gtest_matchers_copied HEADER "${bc_gtest_matchers_header}" INTO ${PROJECT_BINARY_DIR}/gtest-include
               AS gtest/gtest-matchers.h GUARD "${bc_gtest_guard}" MARKER BC_GTEST_MATCHER_CTORS_OUT_OF_LINE
               PAIRS bc_gtest_ctor_1 bc_gtest_declaration_1 bc_gtest_ctor_2 bc_gtest_declaration_2 bc_gtest_ctor_3
                     bc_gtest_declaration_3 bc_gtest_ctor_4 bc_gtest_declaration_4 bc_gtest_ctor_5 bc_gtest_declaration_5
                     bc_gtest_ctor_6 bc_gtest_declaration_6)
# (The copy is found before the installed one: gtest.h names it
# "gtest/gtest-matchers.h", which is not beside gtest.h, so the search
# folders decide.)
if(bc_gtest_matchers_copied)
  add_library(bc_gtest_matchers STATIC ${PROJECT_SOURCE_DIR}/tools/test_main/gtest_matchers.cpp)
  target_link_libraries(bc_gtest_matchers PUBLIC GTest::gtest)
  # Every program that links GoogleTest gets the definitions.
  set_property(TARGET GTest::gtest APPEND PROPERTY INTERFACE_LINK_LIBRARIES bc_gtest_matchers)
else()
  message(STATUS "gtest/gtest-matchers.h is used as installed: its matcher constructors did not read as expected")
endif()

# nlohmann's json.hpp defines its two string literal operators inline, and
# GCC instantiates what an inline body names in every unit that includes the
# header, used or not: here the whole parser and lexer, about a second of
# compile time in each of the build's units. The build includes a copy of the
# installed header, made at configure time, in which the two operators are
# only declared; util/json.cpp defines them once. Should the installed header
# not read as expected, the build uses it as it is.
get_target_property(bc_json_include_dirs nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
set(bc_json_header "")
foreach(dir IN LISTS bc_json_include_dirs)
  if(NOT bc_json_header AND EXISTS "${dir}/nlohmann/json.hpp")
    set(bc_json_header "${dir}/nlohmann/json.hpp")
  endif()
endforeach()

# Each body and its declaration (not lists: the bodies hold semicolons).
set(bc_json_body_1
    "inline nlohmann::json operator \"\" _json(const char* s, std::size_t n)\n{\n    return nlohmann::json::parse(s, s + n);\n}\n")
set(bc_json_declaration_1 "nlohmann::json operator \"\" _json(const char* s, std::size_t n);\n")
set(bc_json_body_2
    "inline nlohmann::json::json_pointer operator \"\" _json_pointer(const char* s, std::size_t n)\n{\n    return nlohmann::json::json_pointer(std::string(s, n));\n}\n")
set(bc_json_declaration_2 "nlohmann::json::json_pointer operator \"\" _json_pointer(const char* s, std::size_t n);\n")

set(bc_json_copy_dir ${PROJECT_BINARY_DIR}/json-include)
set(bc_json_copied OFF)
if(bc_json_header)
  file(READ "${bc_json_header}" bc_json_text)
  set(bc_json_copied ON)
  foreach(i 1 2)
    string(FIND "${bc_json_text}" "${bc_json_body_${i}}" at)
    if(at EQUAL -1)
      set(bc_json_copied OFF)
    else()
      string(REPLACE "${bc_json_body_${i}}" "${bc_json_declaration_${i}}" bc_json_text "${bc_json_text}")
    endif()
  endforeach()
endif()
if(bc_json_copied)
  # Marked, so that util/json.cpp defines the operators only for the copy.
  string(REPLACE "#define INCLUDE_NLOHMANN_JSON_HPP_\n"
                 "#define INCLUDE_NLOHMANN_JSON_HPP_\n#define BC_JSON_LITERALS_OUT_OF_LINE 1\n" bc_json_text
                 "${bc_json_text}")
  # Written only when it changes: a new date would rebuild every unit.
  file(MAKE_DIRECTORY ${bc_json_copy_dir}/nlohmann)
  file(WRITE ${bc_json_copy_dir}/json.hpp.new "${bc_json_text}")
  file(COPY_FILE ${bc_json_copy_dir}/json.hpp.new ${bc_json_copy_dir}/nlohmann/json.hpp ONLY_IF_DIFFERENT)
  # Searched before the system folders, and quiet as the original is.
  include_directories(BEFORE SYSTEM ${bc_json_copy_dir})
else()
  file(REMOVE ${bc_json_copy_dir}/nlohmann/json.hpp)
  message(STATUS "nlohmann/json.hpp is used as installed: its literal operators did not read as expected")
endif()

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

bc_header_copy(bc_json_copied HEADER "${bc_json_header}" INTO ${PROJECT_BINARY_DIR}/json-include AS nlohmann/json.hpp
               GUARD "#define INCLUDE_NLOHMANN_JSON_HPP_\n" MARKER BC_JSON_LITERALS_OUT_OF_LINE
               PAIRS bc_json_body_1 bc_json_declaration_1 bc_json_body_2 bc_json_declaration_2)
if(NOT bc_json_copied)
  message(STATUS "nlohmann/json.hpp is used as installed: its literal operators did not read as expected")
endif()

# Joins the messenger page script's files (sorted by name) inside one
# self-invoking function, into one .js file (checked by `node --check`, run
# by the node tests and embedded in the executable).
#
#   cmake -DJS_DIR=<dir> -DJOINED=<.js> -P join_script.cmake

foreach(var JS_DIR JOINED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "join_script.cmake: ${var} is not set")
  endif()
endforeach()

file(GLOB parts "${JS_DIR}/*.js")
list(SORT parts)
set(joined "(function () {\n\"use strict\";\n")
foreach(part IN LISTS parts)
  file(READ "${part}" text)
  string(APPEND joined "${text}\n")
endforeach()
string(APPEND joined "})();")

set(old "")
if(EXISTS "${JOINED}")
  file(READ "${JOINED}" old)
endif()
if(NOT old STREQUAL joined)
  file(WRITE "${JOINED}" "${joined}")
endif()

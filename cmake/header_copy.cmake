# A copy of an installed header with exact texts replaced, made at configure
# time and searched before the system folders; with a marker macro defined
# after its include guard, so that our sources know the copy is in use.
#
#   bc_header_copy(<result var> HEADER <installed path> INTO <folder> AS <path under folder>
#                  GUARD <the guard's #define line> MARKER <macro> PAIRS <from var> <to var> ...)
#
# PAIRS names variables, not texts (texts with semicolons would split into
# lists). Each `from` text must be in the header exactly once; otherwise, or
# without the header, no copy is made, the installed header is used as it is,
# and <result var> is OFF.
function(bc_header_copy result)
  cmake_parse_arguments(C "" "HEADER;INTO;AS;GUARD;MARKER" "PAIRS" ${ARGN})
  set(copied OFF)
  if(C_HEADER AND EXISTS "${C_HEADER}")
    file(READ "${C_HEADER}" text)
    string(FIND "${text}" "${C_GUARD}" at)
    if(NOT at EQUAL -1)
      set(copied ON)
    endif()
    set(pairs ${C_PAIRS})
    while(pairs)
      list(POP_FRONT pairs from to)
      string(FIND "${text}" "${${from}}" first)
      string(FIND "${text}" "${${from}}" last REVERSE)
      if(first EQUAL -1 OR NOT first EQUAL last)
        set(copied OFF)
      else()
        string(REPLACE "${${from}}" "${${to}}" text "${text}")
      endif()
    endwhile()
  endif()
  if(copied)
    string(REPLACE "${C_GUARD}" "${C_GUARD}#define ${C_MARKER} 1\n" text "${text}")
    # Written only when it changes: a new date would rebuild every unit.
    get_filename_component(folder "${C_INTO}/${C_AS}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(WRITE "${C_INTO}/${C_AS}.new" "${text}")
    file(COPY_FILE "${C_INTO}/${C_AS}.new" "${C_INTO}/${C_AS}" ONLY_IF_DIFFERENT)
    # Searched before the system folders, and quiet as the original is.
    include_directories(BEFORE SYSTEM "${C_INTO}")
  else()
    file(REMOVE "${C_INTO}/${C_AS}")
  endif()
  set(${result} ${copied} PARENT_SCOPE)
endfunction()

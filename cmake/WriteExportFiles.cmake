cmake_minimum_required(VERSION 3.25)
# From a preprocessed export list (RAW): the linker version script (MAP), the
# sorted list of exported names (NAMES) and the header that declares the
# implementations (API_H: namespace NS, types from the public header HEADER).
include(${CMAKE_CURRENT_LIST_DIR}/ExportEntries.cmake)
kel_export_entries(${RAW} entries)

set(all_names "")
set(declarations "")
foreach(entry IN LISTS entries)
  kel_export_names("${entry}" names)
  list(APPEND all_names ${names})
  kel_export_is_entry_point("${entry}" is_entry_point)
  if(is_entry_point)
    kel_export_field("${entry}" 1 ret)
    kel_export_field("${entry}" 2 name)
    kel_export_field("${entry}" 3 params)
    string(APPEND declarations "${ret} ${name}${params};\n")
  endif()
endforeach()
list(REMOVE_DUPLICATES all_names)
list(SORT all_names)

set(map "{\n  global:\n")
foreach(name IN LISTS all_names)
  string(APPEND map "    ${name};\n")
endforeach()
string(APPEND map "  local: *;\n};\n")
file(WRITE ${MAP} "${map}")
string(REPLACE ";" "\n" lines "${all_names}")
file(WRITE ${NAMES} "${lines}\n")

file(WRITE ${API_H} "// Generated from ${LIST}: the implementations of the exports
// (${NS}::<name>), which the exported C symbols call and the families may
// call as callers do.
#pragma once
#include <cstdint>

#include \"${HEADER}\"

namespace ${NS} {
${declarations}}  // namespace ${NS}
")

# Export lists.
#
# A library names every exported function once, in an X-macro list (see
# platform/include/kelexport.h for the entry kinds). From that one list come
# the C definitions of the plain, `_` and `VB` names (exports.cpp includes the
# list), and, through the preprocessor's view of it (kelexport_entries.h):
# the linker version script (only listed names are exported), the generated
# api.h that declares the implementations, and the export check, which
# compares each entry's arguments with its parameters and the built library's
# symbols with the list.
set(KEL_EXPORTS_DIR ${CMAKE_CURRENT_LIST_DIR})

# kel_export_entries_file(<list file> <out file>): preprocesses the list.
function(kel_export_entries_file list out)
  get_filename_component(list_abs ${list} ABSOLUTE)
  set(header ${KEL_EXPORTS_DIR}/../platform/include/kelexport_entries.h)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_C_COMPILER} -E -P -x c -include ${header} ${list_abs} -o ${out}
    DEPENDS ${list_abs} ${header}
    COMMENT "Export list ${list}")
endfunction()

# kel_export_list(<target> <list file>)
# The target's public header is <target>.h and its implementations live in
# namespace <target>::api.
function(kel_export_list target list)
  get_filename_component(list_abs ${list} ABSOLUTE)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}_exports)
  set(entries ${gen}.entries)
  set(map ${gen}.map)
  set(names ${gen}.txt)
  set(api_h ${gen}/api.h)
  file(RELATIVE_PATH list_rel ${PROJECT_SOURCE_DIR} ${list_abs})
  kel_export_entries_file(${list} ${entries})
  add_custom_command(
    OUTPUT ${map} ${names} ${api_h}
    COMMAND ${CMAKE_COMMAND} -DRAW=${entries} -DMAP=${map} -DNAMES=${names} -DAPI_H=${api_h}
            -DLIST=${list_rel} -DNS=${target}::api -DHEADER=${target}.h
            -P ${KEL_EXPORTS_DIR}/WriteExportFiles.cmake
    DEPENDS ${entries} ${KEL_EXPORTS_DIR}/WriteExportFiles.cmake
            ${KEL_EXPORTS_DIR}/ExportEntries.cmake
    COMMENT "Export files of ${target}")
  add_custom_target(${target}_export_list DEPENDS ${map} ${names} ${api_h})
  add_dependencies(${target} ${target}_export_list)
  target_sources(${target} PRIVATE ${api_h})
  target_include_directories(${target} PRIVATE ${gen})
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${map} -Wl,-Bsymbolic -Wl,--no-undefined)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  if(BUILD_TESTING)
    add_test(NAME ${target}.exports
      COMMAND ${CMAKE_COMMAND} -DENTRIES=${entries} -DLIB=$<TARGET_FILE:${target}>
              -DNAMES=${names} -P ${KEL_EXPORTS_DIR}/CheckExports.cmake)
  endif()
endfunction()

# kel_library_version(<target>)
# A library programs link: lib<name>.so.1.0.0 with the SONAME lib<name>.so.1,
# which a program records and the platform loads by name ("Kelbus.dll" maps to
# libkelbus.so.1), and the link lib<name>.so for linking. Modules loaded only
# by name (the WinUSB and SetupAPI stand-ins, driver modules) keep their one
# file name, lib<name>.so.
function(kel_library_version target)
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION}
                                             SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()

# kel_add_library(<name> [DESCRIPTION <text>])
# One of the system's shared libraries: <name>/src/*.cpp over the platform,
# its public header <name>/include/<name>.h, its export list
# <name>/src/exports.inc. It installs as the package of its name with the
# first letter raised (kelbus: Kelbus, target Kelbus::kelbus; kelbus.pc),
# whose users also link the platform (GetLastError). The names of the
# libraries are listed in <build>/kel_libraries.txt.
function(kel_add_library name)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  add_library(${name} SHARED ${sources})
  kel_library_version(${name})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${dir}/include> PRIVATE ${dir}/src)
  target_link_libraries(${name} PRIVATE kelplatform Threads::Threads
                        INTERFACE $<INSTALL_INTERFACE:Kelplatform::kelplatform>)
  kel_warnings(${name})
  kel_export_list(${name} ${dir}/src/exports.inc)

  string(SUBSTRING ${name} 0 1 first)
  string(SUBSTRING ${name} 1 -1 rest)
  string(TOUPPER ${first} first)
  if(NOT ARG_DESCRIPTION)
    set(ARG_DESCRIPTION "${first}${rest} library")
  endif()
  kel_install_package(${name} PACKAGE ${first}${rest} HEADER ${dir}/include/${name}.h
    DESCRIPTION "${ARG_DESCRIPTION}" DEPENDS Kelplatform PC_REQUIRES kelplatform)
  set_property(GLOBAL APPEND PROPERTY KEL_LIBRARIES ${name})
  get_property(names GLOBAL PROPERTY KEL_LIBRARIES)
  list(JOIN names "\n" lines)
  file(WRITE ${CMAKE_BINARY_DIR}/kel_libraries.txt "${lines}\n")
endfunction()

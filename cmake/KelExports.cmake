# Export lists.
#
# A library names every exported function once, in an X-macro list (see
# platform/include/kelexport.h for the entry kinds). From that one list come
# the C definitions of the plain, `_` and `VB` names (exports.cpp includes the
# list), the linker version script (only listed names are exported) and a
# plain name list that the export test compares with the built library.
#
# kel_export_list(<target> <list file>)
set(KEL_EXPORTS_DIR ${CMAKE_CURRENT_LIST_DIR})
function(kel_export_list target list)
  get_filename_component(list_abs ${list} ABSOLUTE)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}_exports)
  set(map ${gen}.map)
  set(names ${gen}.txt)
  add_custom_command(
    OUTPUT ${map} ${names}
    COMMAND ${CMAKE_C_COMPILER} -E -P -x c -DKEL_EXPORT_MODE_MAP
            -I${KEL_EXPORTS_DIR}/../platform/include -include kelexport_names.h
            ${list_abs} -o ${gen}.raw
    COMMAND ${CMAKE_COMMAND} -DRAW=${gen}.raw -DMAP=${map} -DNAMES=${names}
            -P ${KEL_EXPORTS_DIR}/WriteVersionScript.cmake
    DEPENDS ${list_abs} ${KEL_EXPORTS_DIR}/WriteVersionScript.cmake
            ${KEL_EXPORTS_DIR}/../platform/include/kelexport_names.h
    COMMENT "Export list of ${target}")
  add_custom_target(${target}_export_list DEPENDS ${map} ${names})
  add_dependencies(${target} ${target}_export_list)
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${map} -Wl,-Bsymbolic -Wl,--no-undefined)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  if(BUILD_TESTING)
    add_test(NAME ${target}.exports
      COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${target}> -DNAMES=${names}
              -P ${KEL_EXPORTS_DIR}/CheckExports.cmake)
  endif()
endfunction()

# kel_add_library(<name>)
# One of the system's shared libraries: <name>/src/*.cpp over the platform,
# its public header <name>/include/<name>.h, its export list
# <name>/src/exports.inc, installed with the header.
function(kel_add_library name)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  add_library(${name} SHARED ${sources})
  target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir}/src)
  target_link_libraries(${name} PRIVATE kelplatform Threads::Threads)
  kel_warnings(${name})
  kel_export_list(${name} ${dir}/src/exports.inc)
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${dir}/include/${name}.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endfunction()

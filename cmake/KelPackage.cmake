# Installed packages. A library installs with its public C header, a
# pkg-config file (<lib>.pc) and a CMake package (find_package(<Package>)
# gives the imported target <Package>::<lib>), all relocatable: the files
# find each other from where they were installed.
#
# kel_install_package(<target> PACKAGE <Package> [HEADER <file>]
#                     [DESCRIPTION <text>] [DEPENDS <Package>...]
#                     [USES <Package>...] [PC_REQUIRES <pc name>...])
#   DEPENDS: packages of this project the targets need (found beside it
#   first); USES: other packages they need (Threads); PC_REQUIRES:
#   pkg-config packages its users link as well.
include(CMakePackageConfigHelpers)
set(KEL_PACKAGE_TEMPLATES ${CMAKE_CURRENT_LIST_DIR}/package)

function(kel_install_package target)
  cmake_parse_arguments(ARG "" "PACKAGE;HEADER;DESCRIPTION" "DEPENDS;USES;PC_REQUIRES" ${ARGN})
  set(package ${ARG_PACKAGE})
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${package})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/package)

  install(TARGETS ${target} EXPORT ${package}Targets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(ARG_HEADER)
    install(FILES ${ARG_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  endif()
  install(EXPORT ${package}Targets NAMESPACE ${package}:: DESTINATION ${cmake_dir})

  set(KEL_PACKAGE ${package})
  set(KEL_DEPENDENCIES "")
  foreach(dependency IN LISTS ARG_USES)
    string(APPEND KEL_DEPENDENCIES "find_dependency(${dependency})\n")
  endforeach()
  foreach(dependency IN LISTS ARG_DEPENDS)
    string(APPEND KEL_DEPENDENCIES
           "find_dependency(${dependency} HINTS \"\${PACKAGE_PREFIX_DIR}\")\n")
  endforeach()
  configure_package_config_file(${KEL_PACKAGE_TEMPLATES}/Config.cmake.in
    ${out}/${package}Config.cmake INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${out}/${package}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${out}/${package}Config.cmake ${out}/${package}ConfigVersion.cmake
          DESTINATION ${cmake_dir})

  # The .pc file names its prefix from its own place: ${pcfiledir}/../..
  file(RELATIVE_PATH KEL_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" KEL_PC_PREFIX ${KEL_PC_PREFIX})
  set(KEL_PC_NAME ${target})
  set(KEL_PC_DESCRIPTION ${ARG_DESCRIPTION})
  list(JOIN ARG_PC_REQUIRES " " KEL_PC_REQUIRES)
  configure_file(${KEL_PACKAGE_TEMPLATES}/library.pc.in ${out}/${target}.pc @ONLY)
  install(FILES ${out}/${target}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# The window programs: Qt 6 Widgets.
#
# kel_add_program(<name> SOURCES <files...> [LIBS <targets...>])
#   A program of the system, installed beside the libraries.
# kel_add_qtest(<name> SOURCES <files...> [LIBS <targets...>])
#   A QtTest program run by ctest on the offscreen platform; its ctest name is
#   <name> with "_tests" replaced by ".qtest" (settings_tests -> settings.qtest).
#   Window grabs go to the folder in KEL_GRAB_DIR (<build>/grabs).
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
set(KEL_GRAB_DIR ${CMAKE_BINARY_DIR}/grabs)

function(kel_add_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON AUTORCC ON)
  target_link_libraries(${name} PRIVATE Qt6::Widgets ${ARG_LIBS})
  kel_warnings(${name})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

function(kel_add_qtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON AUTORCC ON)
  target_link_libraries(${name} PRIVATE Qt6::Widgets Qt6::Test ${ARG_LIBS})
  kel_warnings(${name})
  string(REGEX REPLACE "_tests?$" "" prefix ${name})
  file(MAKE_DIRECTORY ${KEL_GRAB_DIR})
  add_test(NAME ${prefix}.qtest COMMAND ${name})
  set_tests_properties(${prefix}.qtest PROPERTIES TIMEOUT 300
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KEL_GRAB_DIR=${KEL_GRAB_DIR};LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/qt_leaks.supp")
endfunction()

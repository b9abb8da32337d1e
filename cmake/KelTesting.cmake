# kel_add_gtest(<name> SOURCES <files...> LIBS <targets...>)
# Each test case runs in its own process, so every case starts from a freshly
# loaded library (the libraries scan their devices once, at load). The ctest
# names carry the library's prefix: kelbus_tests gives "kelbus.<Suite>.<Case>".
# Every test program also sees the shared test support (platform/tests/support:
# result codes by name in failures).
#
# KEL_GTEST_SOURCES names a GoogleTest source tree (Debian's googletest
# package: /usr/src/googletest) to build with the project's own flags instead
# of the installed libraries, for a build whose target the installed ones do
# not fit (the 32-bit build).
set(KEL_GTEST_SOURCES "" CACHE PATH "GoogleTest sources to build instead of the installed GoogleTest")
if(KEL_GTEST_SOURCES)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # It names its targets GTest::gtest, GTest::gmock, ... as the installed package does.
  add_subdirectory(${KEL_GTEST_SOURCES} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)
set(KEL_TEST_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/../platform/tests/support)
function(kel_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kel_warnings(${name})
  target_include_directories(${name} PRIVATE ${KEL_TEST_SUPPORT_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  string(REGEX REPLACE "_tests?$" "" prefix ${name})
  gtest_discover_tests(${name} TEST_PREFIX "${prefix}." DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)
endfunction()

# kel_add_probe(<name> SOURCE <C file> LIB <library> KELSIM <text> EXPECT <regex>)
# A C program that links one library as a program does and prints what it
# found, run by ctest as "<library>.<name>" in a process of its own with the
# simulated hardware named in KELSIM ($<SEMICOLON> between devices); the test
# passes when the output matches EXPECT.
function(kel_add_probe name)
  cmake_parse_arguments(ARG "" "SOURCE;LIB;KELSIM;EXPECT" "" ${ARGN})
  add_executable(${name} ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARG_LIB})
  kel_warnings(${name})
  # The platform loads the simulated machine at run time.
  add_dependencies(${name} kelsim)
  add_test(NAME ${ARG_LIB}.${name}
    COMMAND ${CMAKE_COMMAND} -E env "KELSIM=${ARG_KELSIM}" $<TARGET_FILE:${name}>)
  set_tests_properties(${ARG_LIB}.${name} PROPERTIES PASS_REGULAR_EXPRESSION "${ARG_EXPECT}")
endfunction()

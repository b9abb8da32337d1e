# kel_add_gtest(<name> SOURCES <files...> LIBS <targets...>)
# Each test case runs in its own process, so every case starts from a freshly
# loaded library (the libraries scan their devices once, at load). The ctest
# names carry the library's prefix: kelbus_tests gives "kelbus.<Suite>.<Case>".
# Every test program also sees the shared test support (platform/tests/support:
# result codes by name in failures).
find_package(GTest REQUIRED)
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

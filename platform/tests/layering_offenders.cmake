# The layering check on a small tree of offenders: it must report each of
# them, and pass over the sockets of a library allowed them and over words
# that are only common names.
# NEEDY is a built binary that needs more than the platform at run time,
# CLEAN one that needs the platform alone.
# cmake -DWORK=<folder> -DCHECK=<layering.cmake> -DNEEDY=<binary> -DCLEAN=<binary>
#       -P layering_offenders.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/platform/src/loader.cpp "const char* kModule = \"libkelsim.so\";\n")
file(WRITE ${WORK}/platform/include/win/clean.h
  "// The simulated machine (kelsim) is found at run time.\n#pragma once\n")
file(WRITE ${WORK}/kelbad/src/memory.cpp
  "#include <unistd.h>\nlong Pages() { return sysconf(_SC_PHYS_PAGES); }\n")
file(WRITE ${WORK}/kelbad/src/pages.cpp "long Page() { return sysconf(_SC_PAGESIZE); }\n")
file(WRITE ${WORK}/kelbad/src/save.cpp
  "int Save(const char* n) { return ::open(n, 0); }\nint flags = O_WRONLY;\n")
file(WRITE ${WORK}/kelbad/src/words.cpp "void Words() { send(1); close(); read(); }\n")
file(WRITE ${WORK}/kelbad/include/kelbad.h "#include <sys/stat.h>\n")
file(WRITE ${WORK}/kelbad/tests/bad_test.cpp "#include <unistd.h>\n")
file(WRITE ${WORK}/kelbad/src/borrow.cpp
  "#include \"kelsock/src/sock.h\"\n#include \"../../kelsock/src/wire.h\"\n"
  "#include \"kelsock/include/kelsock.h\"\n// #include \"kelsock/src/note.h\"\n")
file(WRITE ${WORK}/kelbad/CMakeLists.txt
  "add_library(kelbad SHARED src/memory.cpp ${PROJECT_SOURCE_DIR}/kelsock/src/sock.cpp)\n"
  "# Not kelsock/src/sock.cpp any more.\n")
file(WRITE ${WORK}/kelsock/CMakeLists.txt
  "target_include_directories(kelsock PRIVATE src)\nset(sources kelsock/src)\n")
file(WRITE ${WORK}/kelsock/src/sock.h "#include \"kelsock/src/wire.h\"\n")
file(WRITE ${WORK}/kelsock/src/sock.cpp
  "#include <sys/socket.h>\n#include <dlfcn.h>\nint Open() { return ::socket(2, 1, 0); }\n"
  "void Close(int s) { ::close(s); }\n")

execute_process(
  COMMAND ${CMAKE_COMMAND} -DPLATFORM_DIR=${WORK}/platform
          "-DLIBRARY_DIRS=${WORK}/kelbad;${WORK}/kelsock" -DSOCKETS=${WORK}/kelsock
          -DEXEMPT=kelbad/src/memory.cpp:sysconf "-DLIBRARY_BINARIES=${NEEDY};${CLEAN}"
          -P ${CHECK}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# CMake folds long messages onto several lines.
string(REGEX REPLACE "[ \t\r\n]+" " " err "${err}")

set(wrong "")
if(rc EQUAL 0)
  list(APPEND wrong "the check passed a tree of offenders")
endif()
set(reported
  "platform/src/loader.cpp names the simulator"
  "kelbad/src/memory.cpp reaches Linux past the platform (unistd.h)"
  "kelbad/src/pages.cpp reaches Linux past the platform (sysconf)"
  "kelbad/src/save.cpp reaches Linux past the platform (::open)"
  "kelbad/src/save.cpp reaches Linux past the platform (O_WRONLY)"
  "kelbad/include/kelbad.h reaches Linux past the platform (sys/stat.h)"
  "kelsock/src/sock.cpp reaches Linux past the platform (dlfcn.h)"
  "kelbad/src/borrow.cpp includes another library's private header (kelsock/src/sock.h)"
  "kelbad/src/borrow.cpp includes another library's private header (kelsock/src/wire.h)"
  "kelbad/CMakeLists.txt builds from another library's private folder (kelsock/src)"
  "${NEEDY} needs more than the platform")
foreach(offence IN LISTS reported)
  string(FIND "${err}" "${offence}" at)
  if(at EQUAL -1)
    list(APPEND wrong "not reported: ${offence}")
  endif()
endforeach()
set(passed "clean.h" "words.cpp" "bad_test.cpp" "(sys/socket.h)" "(::socket)" "(::close)"
  "memory.cpp reaches Linux past the platform (sysconf)" "kelsock.h" "note.h"
  "kelsock/src/sock.h includes" "kelsock/CMakeLists.txt" "${CLEAN}")
foreach(allowed IN LISTS passed)
  string(FIND "${err}" "${allowed}" at)
  if(NOT at EQUAL -1)
    list(APPEND wrong "reported, though allowed: ${allowed}")
  endif()
endforeach()
if(wrong)
  list(JOIN wrong "\n" wrong)
  message(FATAL_ERROR "${wrong}\nThe check said:\n${err}")
endif()
message(STATUS "every offender reported, and nothing allowed")

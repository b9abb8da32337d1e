# The layers, checked on the sources and the built libraries.
#
# The platform is what the libraries call in place of Windows; the simulated
# machine is a driver module it finds at run time. No source in any folder of
# the platform names the simulator (an include, its namespace, its file), and
# no platform library links it.
#
# The libraries reach Linux only through the platform: their sources include
# no POSIX header and name no POSIX call, type or flag. Kelnet's sockets are
# the exception: they are the Windows Sockets calls of the system, made on
# POSIX sockets, so the socket headers and calls are allowed in the
# libraries named in SOCKETS (with ssize_t, what a socket call returns).
# No library links the simulator or another Kel library: what a library
# needs at run time is the platform and the C and C++ runtimes alone (the
# code it shares with the others is a static library).
#
# Each library folder holds only what is its own: no library includes
# another's private header (a path into <library>/src) or compiles another's
# source (its CMakeLists.txt names no other library's src/).
#
# cmake [-DPLATFORM_DIR=<dir>] [-DPLATFORM_BINARIES=<lib;...>]
#       [-DLIBRARY_DIRS=<dir;...>] [-DLIBRARY_BINARIES=<lib;...>]
#       [-DSOCKETS=<dir;...>] [-DEXEMPT=<file:name;...>] -P layering.cmake
# LIBRARY_DIRS are library folders (their src/ and include/ are read).
# EXEMPT names a library source, from its library's folder on
# (kelbus/src/x.cpp), and one POSIX name it may still use.
cmake_minimum_required(VERSION 3.25)

set(source_globs *.h *.hpp *.c *.cc *.cpp *.inc)

function(sources_of dir out)
  set(globs "")
  foreach(glob IN LISTS source_globs)
    list(APPEND globs ${dir}/${glob})
  endforeach()
  file(GLOB_RECURSE found ${globs})
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The lines of a file, comment lines left out.
function(code_lines source out)
  file(STRINGS ${source} lines)
  list(FILTER lines EXCLUDE REGEX "^[ \t]*(//|/?\\*)")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# The libraries `library` needs at run time (readelf's NEEDED entries).
function(needed_by library out)
  execute_process(COMMAND readelf -d ${library} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "readelf failed on ${library}")
  endif()
  string(REGEX MATCHALL "NEEDED[^\n]*\\[[^]\n]*\\]" entries "${dynamic}")
  set(names "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE ".*\\[([^]]*)\\]" "\\1" name "${entry}")
    list(APPEND names ${name})
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(check_needed library pattern what)
  needed_by(${library} needed)
  foreach(name IN LISTS needed)
    if(name MATCHES "${pattern}")
      message(SEND_ERROR "${library} links ${what}: ${name}")
    endif()
  endforeach()
endfunction()

# The runtimes every library may need beside the platform (the sanitizers'
# in their builds).
set(runtimes "^(lib(c|m|dl|rt|pthread|stdc\\+\\+|gcc_s|asan|ubsan|tsan)\\.so|ld-linux[-a-z0-9_.]*\\.so)")

function(check_needs_only_platform library)
  needed_by(${library} needed)
  foreach(name IN LISTS needed)
    if(NOT name MATCHES "^libkelplatform\\.so" AND NOT name MATCHES "${runtimes}")
      message(SEND_ERROR "${library} needs more than the platform: ${name}")
    endif()
  endforeach()
endfunction()

# ---- The platform never names the simulator ----------------------------------

if(PLATFORM_DIR)
  sources_of(${PLATFORM_DIR} sources)
  foreach(source IN LISTS sources)
    code_lines(${source} lines)
    foreach(line IN LISTS lines)
      string(TOLOWER "${line}" lower)
      if(lower MATCHES "kelsim")
        message(SEND_ERROR "${source} names the simulator: ${line}")
      endif()
    endforeach()
  endforeach()
endif()
foreach(library IN LISTS PLATFORM_BINARIES)
  check_needed(${library} "kelsim" "the simulator")
endforeach()

# ---- The libraries reach Linux through the platform --------------------------

set(posix_headers
  "unistd|fcntl|dlfcn|pthread|poll|signal|dirent|termios|netdb|sched|semaphore|spawn|syslog"
  "|aio|mqueue|grp|pwd|utime|glob|fnmatch|wordexp|ftw|libgen"
  "|sys/[a-z_/]+|arpa/[a-z_/]+|netinet/[a-z_/]+|net/[a-z_/]+|linux/[a-z_/]+|asm/[a-z_/]+")
string(JOIN "" posix_headers ${posix_headers})
set(socket_headers "sys/socket|netinet/in|netinet/tcp|arpa/inet|netdb|poll|unistd")

# Names only POSIX gives: calls, the types and flags that go with them.
set(posix_names
  "sysconf|_SC_[A-Z0-9_]+|fstat|lstat|fstatat|openat|fcntl|ioctl|mmap|munmap|mprotect"
  "|fork|vfork|execl|execlp|execle|execv|execvp|execve|waitpid|getpid|gettid|syscall"
  "|usleep|nanosleep|dlopen|dlsym|dlclose|dladdr|pthread_[a-z_]+|sem_[a-z_]+|clock_gettime"
  "|process_vm_readv|process_vm_writev|sched_[a-z_]+|sigaction|opendir|readdir|closedir"
  "|O_[A-Z]+|S_IS[A-Z]+|ssize_t|off_t|mode_t|pid_t")
string(JOIN "" posix_names ${posix_names})
# Calls whose names are common words, caught where the code asks for the
# global one.
set(posix_calls "open|close|read|write|pread|pwrite|lseek|unlink|rename|mkdir|rmdir|pipe|dup"
  "|dup2|kill|sleep|stat|select|poll|socket|connect|send|recv|shutdown|bind|listen|accept"
  "|setsockopt|getsockopt")
string(JOIN "" posix_calls ${posix_calls})
set(socket_calls "close|poll|socket|connect|send|recv|shutdown|setsockopt|getsockopt")
set(socket_names "ssize_t")

# The folder names of the other libraries, as an alternation.
function(others_of dir out)
  get_filename_component(own ${dir} NAME)
  set(names "")
  foreach(other IN LISTS LIBRARY_DIRS)
    get_filename_component(name ${other} NAME)
    if(NOT name STREQUAL own)
      list(APPEND names ${name})
    endif()
  endforeach()
  list(JOIN names "|" names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# An include of a header from another library's private folder, by its
# path from the project ("kelbus/src/x.h") or relative ("../../kelbus/src/x.h").
function(check_private_include dir source line)
  others_of(${dir} others)
  if(others STREQUAL "")
    return()
  endif()
  if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*/)?(${others})/src/([^\">]+)[\">]")
    message(SEND_ERROR
      "${source} includes another library's private header (${CMAKE_MATCH_2}/src/${CMAKE_MATCH_3}): ${line}")
  endif()
endfunction()

# A library's build names no other library's src/: it compiles none of
# their sources and puts none of their private folders on its include path.
function(check_build dir)
  if(NOT EXISTS ${dir}/CMakeLists.txt)
    return()
  endif()
  others_of(${dir} others)
  if(others STREQUAL "")
    return()
  endif()
  file(STRINGS ${dir}/CMakeLists.txt lines)
  list(FILTER lines EXCLUDE REGEX "^[ \t]*#")
  foreach(line IN LISTS lines)
    if(line MATCHES "(^|[^A-Za-z0-9_])(${others})/src([^A-Za-z0-9_]|$)")
      message(SEND_ERROR
        "${dir}/CMakeLists.txt builds from another library's private folder (${CMAKE_MATCH_2}/src): ${line}")
    endif()
  endforeach()
endfunction()

# A library folder's own code: src/ and include/, not its tests.
function(check_library dir sockets)
  sources_of(${dir}/src src)
  sources_of(${dir}/include include)
  foreach(source IN LISTS src include)
    code_lines(${source} lines)
    foreach(line IN LISTS lines)
      set(found "")
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<(${posix_headers})\\.h>")
        set(found "${CMAKE_MATCH_1}.h")
        if(sockets AND found MATCHES "^(${socket_headers})\\.h$")
          set(found "")
        endif()
      elseif(line MATCHES "(^|[^A-Za-z0-9_])(${posix_names})([^A-Za-z0-9_]|$)")
        set(found "${CMAKE_MATCH_2}")
        if(sockets AND found MATCHES "^(${socket_names})$")
          set(found "")
        endif()
      elseif(line MATCHES "(^|[^A-Za-z0-9_:])::(${posix_calls})[ \t]*\\(")
        set(found "::${CMAKE_MATCH_2}")
        if(sockets AND CMAKE_MATCH_2 MATCHES "^(${socket_calls})$")
          set(found "")
        endif()
      endif()
      if(found STREQUAL "")
        check_private_include(${dir} ${source} "${line}")
        continue()
      endif()
      file(RELATIVE_PATH shown ${dir}/.. ${source})
      if("${shown}:${found}" IN_LIST EXEMPT)
        continue()
      endif()
      message(SEND_ERROR "${source} reaches Linux past the platform (${found}): ${line}")
    endforeach()
  endforeach()
endfunction()

list(REMOVE_ITEM LIBRARY_DIRS "")
list(REMOVE_ITEM LIBRARY_BINARIES "")
list(REMOVE_ITEM PLATFORM_BINARIES "")
foreach(dir IN LISTS LIBRARY_DIRS)
  set(sockets FALSE)
  if(dir IN_LIST SOCKETS)
    set(sockets TRUE)
  endif()
  check_library(${dir} ${sockets})
  check_build(${dir})
endforeach()
foreach(library IN LISTS LIBRARY_BINARIES)
  check_needed(${library} "kelsim|libkel(bus|guard|port|net)" "the simulator or another library")
  check_needs_only_platform(${library})
endforeach()

message(STATUS "layers kept: ${PLATFORM_DIR} ${LIBRARY_DIRS}")

# The platform is what the libraries call in place of Windows; the simulated
# machine is a driver module it loads at run time. The platform's sources
# must never include the simulator's headers, and its libraries must never
# link the simulator.
# cmake -DSOURCE_DIR=<platform folder> -DLIBRARIES=<lib;...> -P layering.cmake
file(GLOB_RECURSE sources ${SOURCE_DIR}/include/* ${SOURCE_DIR}/src/*)
foreach(source IN LISTS sources)
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]kelsim")
  if(includes)
    message(SEND_ERROR "${source} includes the simulator: ${includes}")
  endif()
endforeach()
foreach(library IN LISTS LIBRARIES)
  execute_process(COMMAND readelf -d ${library} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "readelf failed on ${library}")
  endif()
  string(REGEX MATCHALL "NEEDED[^\n]*" needed "${dynamic}")
  foreach(entry IN LISTS needed)
    if(entry MATCHES "kelsim")
      message(SEND_ERROR "${library} links the simulator: ${entry}")
    endif()
  endforeach()
endforeach()
message(STATUS "${SOURCE_DIR}: no include of the simulator, no link to it")

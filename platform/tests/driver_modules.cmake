# The platform enters the driver modules of its own folder and no others.
# cmake -DWORK=<folder> -DPLATFORM=<the platform library;its SONAME link> -DPROBE=<modules_probe>
#       -DMODULES=<found;noentry;stray> -DHERE=<module> -P driver_modules.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/lib ${WORK}/cwd)
file(COPY ${PLATFORM} ${PROBE} ${MODULES} DESTINATION ${WORK}/lib)
file(CREATE_LINK libfound_drv.so ${WORK}/lib/liblink_drv.so SYMBOLIC)
file(COPY ${HERE} DESTINATION ${WORK}/cwd)
get_filename_component(probe ${PROBE} NAME)

execute_process(COMMAND ${WORK}/lib/${probe} FOUND STRAY HERE NOENTRY
  WORKING_DIRECTORY ${WORK}/cwd RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# Name order: the found module is entered, its link passed over, the module
# without an entry point closed again; the stray library and the module in
# the current directory are never opened.
set(expected [=[found loaded
found entered
noentry loaded
noentry closed
interfaces: 1
\\.\FOUND: opened
\\.\STRAY: error 2
\\.\HERE: error 2
\\.\NOENTRY: error 2
found closed
]=])
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "the probe (exit ${rc}) printed:\n${out}${err}\nexpected:\n${expected}")
endif()
message(STATUS "${out}")

# Kelnet: request/reply round trip against kelnet-device, started by the
# benchmark in a process of its own.
if(TARGET kelnet AND TARGET kelnet-device)
  kel_add_bench(kelnet_roundtrip SOURCES ${CMAKE_CURRENT_LIST_DIR}/kelnet_roundtrip.cpp
                LIBS kelnet)
  target_compile_definitions(kelnet_roundtrip PRIVATE
                             KELNET_DEVICE_PATH="$<TARGET_FILE:kelnet-device>")
  add_dependencies(kelnet_roundtrip kelnet-device)
endif()

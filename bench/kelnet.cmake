# Kelnet: request/reply round trip against the simulated Ethernet device.
if(TARGET kelnet AND TARGET kelsim_net)
  kel_add_bench(kelnet_roundtrip SOURCES ${CMAKE_CURRENT_LIST_DIR}/kelnet_roundtrip.cpp
                LIBS kelnet kelsim_net)
endif()

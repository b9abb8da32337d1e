# Kelbus benchmarks, run against the simulated boards.
kel_add_bench(kelbus_adc_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kelbus_adc.cpp
              LIBS kelbus kelsim kelplatform)
kel_add_bench(kelbus_cont_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kelbus_cont.cpp
              LIBS kelbus kelsim kelplatform)

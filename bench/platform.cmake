# Platform benchmarks: the registry file at scale.
kel_add_bench(platform_registry_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_registry.cpp
              LIBS kelplatform)

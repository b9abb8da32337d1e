# Uninstall: the walks over deep trees, through the program's own walk, in
# the sandbox folder of its tests (uninstall/tests/sandbox.h).
if(TARGET uninstall_core)
  kel_add_bench(uninstall_walk_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/uninstall_walk.cpp
                LIBS uninstall_core)
  target_include_directories(uninstall_walk_bench PRIVATE ${PROJECT_SOURCE_DIR}/uninstall/tests)
endif()

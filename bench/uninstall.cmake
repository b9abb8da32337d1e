# Uninstall: a removal run over many packages, through the program's own
# removal code, in the sandbox folder of its tests (uninstall/tests/sandbox.h).
if(TARGET uninstall_core)
  kel_add_bench(uninstall_removal_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/uninstall_removal.cpp
                LIBS uninstall_core)
  target_include_directories(uninstall_removal_bench PRIVATE ${PROJECT_SOURCE_DIR}/uninstall/tests)
endif()

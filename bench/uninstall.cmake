# Uninstall: a removal run over many packages, through the program's own
# removal code, against a registry file and folders in a temporary folder.
if(TARGET uninstall_core)
  kel_add_bench(uninstall_removal_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/uninstall_removal.cpp
                LIBS uninstall_core)
endif()

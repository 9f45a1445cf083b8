# The ctest that reads the exported symbols of every library the install
# step installs (both backends where built): none may be named like the CUDA
# runtime's, since the real runtime can share the process with them.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND OR NOT CMAKE_NM)
  message(STATUS "python3 or nm not found: the exported-symbol test is not registered")
  return()
endif()
set(m31_installed_files "")
foreach(lib ${m31_installed_libs})
  list(APPEND m31_installed_files $<TARGET_FILE:${lib}>)
endforeach()
add_test(NAME exported_symbols_are_our_own
         COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/check_exported_symbols.py ${CMAKE_NM}
                 ${m31_installed_files})

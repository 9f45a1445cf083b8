# The installed headers as a user meets them: each compiled alone with strict
# warnings, as C and as C++, by the build's compilers and by the other family
# (clang beside gcc, gcc beside clang) where it is installed, and none defines
# a macro it does not document (tests/check_public_headers.py). Where the CUDA
# runtime's headers are found, hasher.hpp is also compiled beside them.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(STATUS "python3 not found: the public header check is not registered")
  return()
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  find_program(M31_OTHER_CC gcc)
  find_program(M31_OTHER_CXX g++)
else()
  find_program(M31_OTHER_CC clang)
  find_program(M31_OTHER_CXX clang++)
endif()
set(m31_compilers --compiler ${CMAKE_C_COMPILER}:${CMAKE_CXX_COMPILER})
if(M31_OTHER_CC AND M31_OTHER_CXX)
  list(APPEND m31_compilers --compiler ${M31_OTHER_CC}:${M31_OTHER_CXX})
endif()
find_path(M31_CUDA_RUNTIME_INCLUDE cuda_runtime.h HINTS ${CUDAToolkit_INCLUDE_DIRS} /usr/local/cuda/include)
set(m31_cuda_include)
if(M31_CUDA_RUNTIME_INCLUDE)
  set(m31_cuda_include --cuda-include ${M31_CUDA_RUNTIME_INCLUDE})
endif()
add_test(NAME public_headers
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/check_public_headers.py
    --include ${PROJECT_SOURCE_DIR}/include --include ${M31_GENERATED_INCLUDE_DIR} ${m31_compilers} ${m31_cuda_include})
set_tests_properties(public_headers PROPERTIES LABELS ${M31_BACKEND})

# The SIMD paths of the cpu block bodies (cmake/registry.cmake reads their
# list and flags from src/engine/poseidon2/cpu/simd_paths.h): src/cpu/bodies.cpp
# compiled once per path, with the path's flags. They follow the backend's own
# (-march=native with M31_NATIVE), so they also switch off what the path must
# not use. The first path is always built, without its flags where the
# compiler refuses them (only x86 compilers know -mno-avx); a later path whose
# flags the compiler refuses is compiled as missing (M31_SIMD_PATH_UNAVAILABLE).
include(CheckCXXCompilerFlag)
include(${CMAKE_CURRENT_LIST_DIR}/registry.cmake)

set(M31_SIMD_PATHS "")  # the paths this build has
list(GET M31_SIMD_PATH_LIST 0 first)
foreach(path ${M31_SIMD_PATH_LIST})
  string(REPLACE ";" " " flags "${M31_SIMD_PATH_FLAGS_${path}}")
  check_cxx_compiler_flag("${flags}" M31_CXX_HAS_SIMD_FLAGS_${path})
  if(M31_CXX_HAS_SIMD_FLAGS_${path} OR path STREQUAL first)
    list(APPEND M31_SIMD_PATHS ${path})
  endif()
endforeach()

# clang's function sanitizer (in -fsanitize=undefined) keeps an out-of-line
# copy of every function inlined at each use, which every path's object would
# then define; the paths' units go without it. (src/cpu/bodies.cpp checks at
# compile time that each body has its kernel's signature.)
set(M31_SIMD_SANITIZER_FLAGS "")
if(M31_SANITIZE STREQUAL "address")
  check_cxx_compiler_flag("-fno-sanitize=function" M31_CXX_HAS_NO_SANITIZE_FUNCTION)
  if(M31_CXX_HAS_NO_SANITIZE_FUNCTION)
    set(M31_SIMD_SANITIZER_FLAGS -fno-sanitize=function)
  endif()
endif()

# One object library per path, all compiling src/cpu/bodies.cpp; their
# objects go into the library, and the ctest below reads them with the
# library's other objects. Returns the library's sources minus bodies.cpp,
# plus those objects.
function(m31_simd_sources out_var)
  set(source ${PROJECT_SOURCE_DIR}/src/cpu/bodies.cpp)
  set(sources ${ARGN})
  list(REMOVE_ITEM sources ${source})
  set(objects "")
  foreach(path ${M31_SIMD_PATH_LIST})
    set(target m31_simd_${path}${M31_SUFFIX})
    add_library(${target} OBJECT ${source})
    m31_backend_target(${target})
    target_compile_definitions(${target} PRIVATE M31_SIMD_PATH=${path})
    target_compile_options(${target} PRIVATE ${M31_SIMD_SANITIZER_FLAGS})
    if(M31_CXX_HAS_SIMD_FLAGS_${path})
      target_compile_options(${target} PRIVATE ${M31_SIMD_PATH_FLAGS_${path}})
      if("-mavx512f" IN_LIST M31_SIMD_PATH_FLAGS_${path})
        target_compile_options(${target} PRIVATE ${M31_AVX512_WARNING_FLAGS})
      endif()
    elseif(NOT path IN_LIST M31_SIMD_PATHS)
      target_compile_definitions(${target} PRIVATE M31_SIMD_PATH_UNAVAILABLE=1)
    endif()
    set_target_properties(${target} PROPERTIES
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON POSITION_INDEPENDENT_CODE ON)
    list(APPEND objects $<TARGET_OBJECTS:${target}>)
  endforeach()
  set(${out_var} ${sources} ${objects} PARENT_SCOPE)
endfunction()

# Each path's object must define nothing the linker could merge with a
# definition elsewhere in the library (tests/cpu/check_simd_objects.py), in
# every build type.
function(m31_simd_object_test)
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT Python3_FOUND OR NOT CMAKE_NM)
    message(STATUS "simd_objects_share_no_symbols left out: it needs python3 and nm")
    return()
  endif()
  set(paths "")
  foreach(path ${M31_SIMD_PATH_LIST})
    list(APPEND paths --path ${path} $<TARGET_OBJECTS:m31_simd_${path}${M31_SUFFIX}>)
  endforeach()
  add_test(NAME simd_objects_share_no_symbols
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/cpu/check_simd_objects.py --nm ${CMAKE_NM}
                   ${paths} --others $<TARGET_OBJECTS:${M31_LIB}>
           COMMAND_EXPAND_LISTS)
  set_tests_properties(simd_objects_share_no_symbols PROPERTIES LABELS cpu)
endfunction()

# The block-body and SIMD path suites once per path the build has; a path
# this CPU lacks is refused with a message, which skips its entries.
function(m31_simd_tests)
  foreach(path ${M31_SIMD_PATHS})
    foreach(suite test_block_bodies test_simd_paths)
      add_test(NAME ${suite}_${path} COMMAND ${suite})
      set_tests_properties(${suite}_${path} PROPERTIES LABELS cpu ENVIRONMENT M31_SIMD=${path}
                           SKIP_REGULAR_EXPRESSION "does not support that instruction set")
    endforeach()
  endforeach()
  # A value that names no path: every kernel launch is refused with the
  # library's argument error, and the process goes on. The suite skips its
  # cases without a refused M31_SIMD; here they must run and pass.
  add_test(NAME simd_refuses_an_unknown_path COMMAND test_simd_paths --gtest_filter=RefusedSimdPath.*)
  set_tests_properties(simd_refuses_an_unknown_path PROPERTIES LABELS cpu ENVIRONMENT M31_SIMD=sse9
                       PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [1-9]" FAIL_REGULAR_EXPRESSION "SKIPPED|FAILED")
  # valgrind runs no AVX-512 and says so through CPUID: under it the suite
  # sees a CPU without the widest path, where the choice must fall back
  # without running any of that path's code.
  find_program(M31_VALGRIND valgrind DOC "valgrind, for the SIMD path suite on a CPU without AVX-512")
  if(M31_VALGRIND AND M31_SANITIZE STREQUAL "")
    add_test(NAME simd_paths_under_valgrind
             COMMAND ${M31_VALGRIND} -q --error-exitcode=9 $<TARGET_FILE:test_simd_paths> --gtest_filter=SimdPaths.*)
    set_tests_properties(simd_paths_under_valgrind PROPERTIES LABELS cpu)
  endif()
  m31_simd_object_test()
endfunction()

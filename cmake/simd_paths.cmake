# Target flags of the per-path translation units of the cpu block bodies
# (src/cpu/bodies_<path>.cpp, see src/engine/poseidon2/cpu/simd_paths.h). Each
# path's flags follow the backend's own (-march=native with M31_NATIVE), so
# they also switch off what the path must not use.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag("-mavx2" M31_CXX_HAS_AVX2)
check_cxx_compiler_flag("-mavx512f -mavx512bw -mavx512dq -mavx512vl" M31_CXX_HAS_AVX512)
check_cxx_compiler_flag("-mno-avx" M31_CXX_HAS_NO_AVX)

set(M31_SIMD_PATHS portable)
# Only x86 compilers know the flag; elsewhere the portable path is the build's own.
set(M31_SIMD_FLAGS_portable "")
if(M31_CXX_HAS_NO_AVX)
  set(M31_SIMD_FLAGS_portable -mno-avx)
endif()
if(M31_CXX_HAS_AVX2)
  list(APPEND M31_SIMD_PATHS avx2)
  set(M31_SIMD_FLAGS_avx2 -mavx2 -mno-avx512f)
endif()
if(M31_CXX_HAS_AVX512)
  list(APPEND M31_SIMD_PATHS avx512)
  set(M31_SIMD_FLAGS_avx512 -mavx2 -mavx512f -mavx512bw -mavx512dq -mavx512vl)
  list(APPEND M31_SIMD_FLAGS_avx512 ${M31_AVX512_WARNING_FLAGS})
endif()

# The per-path bodies as one object library (its objects go into the
# library, and the ctest below reads them); the library's sources minus them.
function(m31_simd_sources out_var)
  set(sources ${ARGN})
  set(objects "")
  foreach(path portable avx2 avx512)
    set(source ${PROJECT_SOURCE_DIR}/src/cpu/bodies_${path}.cpp)
    list(REMOVE_ITEM sources ${source})
    if(path IN_LIST M31_SIMD_PATHS)
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "${M31_SIMD_FLAGS_${path}}")
      list(APPEND objects ${source})
    endif()
  endforeach()
  add_library(m31_simd_bodies${M31_SUFFIX} OBJECT ${objects})
  m31_backend_target(m31_simd_bodies${M31_SUFFIX})
  set_target_properties(m31_simd_bodies${M31_SUFFIX} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON POSITION_INDEPENDENT_CODE ON)
  if(BUILD_TESTING)
    find_package(Python3 COMPONENTS Interpreter)
    # Sanitizer builds add instrumentation symbols of their own.
    if(Python3_FOUND AND CMAKE_NM AND M31_SANITIZE STREQUAL "")
      add_test(NAME simd_objects_share_no_symbols
               COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/cpu/check_simd_objects.py ${CMAKE_NM}
                       $<TARGET_OBJECTS:m31_simd_bodies${M31_SUFFIX}>
               COMMAND_EXPAND_LISTS)
      set_tests_properties(simd_objects_share_no_symbols PROPERTIES LABELS cpu)
    endif()
  endif()
  list(APPEND sources $<TARGET_OBJECTS:m31_simd_bodies${M31_SUFFIX}>)
  set(${out_var} ${sources} PARENT_SCOPE)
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
  add_test(NAME simd_refuses_an_unknown_path COMMAND test_simd_paths)
  set_tests_properties(simd_refuses_an_unknown_path PROPERTIES LABELS cpu ENVIRONMENT M31_SIMD=sse9
                       PASS_REGULAR_EXPRESSION "M31_SIMD=sse9: expected portable, avx2 or avx512")
endfunction()

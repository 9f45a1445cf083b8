# Targets of one backend. Included from backends/<name>/CMakeLists.txt with
# M31_BACKEND (cpu or cuda) and M31_SUFFIX set; every artifact name carries
# the suffix so both backends build side by side. A test variant of a backend
# (backends/cpu-native) also sets M31_TEST_NAMES: then only those suites and
# the library are built, and nothing is installed.

# Marks sources as CUDA for the cuda backend (source properties are per
# directory, so each backend directory sets its own).
function(m31_backend_sources)
  if(M31_BACKEND STREQUAL "cuda")
    set_source_files_properties(${ARGN} PROPERTIES LANGUAGE CUDA)
  endif()
endfunction()

# Links a target of this backend to its runtime and applies the common flags.
function(m31_backend_target target)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<BUILD_INTERFACE:${M31_GENERATED_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # The engine's headers are the library's own and its tests': never installed.
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/engine)
  if(M31_BACKEND STREQUAL "cuda")
    target_link_libraries(${target} PUBLIC CUDA::cudart)
    target_compile_definitions(${target} PUBLIC M31_BACKEND_CUDA=1)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:--expt-relaxed-constexpr>)
  else()
    target_link_libraries(${target} PUBLIC cpu_runtime)
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${M31_CPU_ARCH_FLAGS}>")
  endif()
endfunction()

set(M31_LIB m31_poseidon2${M31_SUFFIX})
file(GLOB M31_LIB_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*/*.cpp)
# src/cpu holds the cpu backend's SIMD paths of the block bodies.
if(M31_BACKEND STREQUAL "cpu")
  include(${PROJECT_SOURCE_DIR}/cmake/simd_paths.cmake)
  m31_simd_sources(M31_LIB_SOURCES ${M31_LIB_SOURCES})
else()
  list(FILTER M31_LIB_SOURCES EXCLUDE REGEX "/src/cpu/")
endif()
if(M31_LIB_SOURCES)
  m31_backend_sources(${M31_LIB_SOURCES})
  add_library(${M31_LIB} SHARED ${M31_LIB_SOURCES})
  m31_backend_target(${M31_LIB})
  set_target_properties(${M31_LIB} PROPERTIES
    CXX_VISIBILITY_PRESET hidden CUDA_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  target_compile_definitions(${M31_LIB} PRIVATE M31_BUILDING_LIBRARY=1)
  # Consumers compile the headers as C++17 at least, whatever standard they ask for.
  target_compile_features(${M31_LIB} PUBLIC cxx_std_17)
  # add_subdirectory users link the names of the installed package (m31::poseidon2).
  if(NOT DEFINED M31_TEST_NAMES)
    add_library(m31::poseidon2${M31_SUFFIX} ALIAS ${M31_LIB})
  endif()
endif()

# One GoogleTest executable per file: tests/*.cpp build for both backends,
# tests/cpu/*.cpp only for the cpu backend (they use the cpu runtime hooks).
function(m31_add_test source)
  get_filename_component(name ${source} NAME_WE)
  set(exe ${name}${M31_SUFFIX})
  m31_backend_sources(${source})
  add_executable(${exe} ${source})
  m31_backend_target(${exe})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${exe} PRIVATE M31_TEST_VECTORS="${PROJECT_SOURCE_DIR}/tests/vectors")
  if(TARGET ${M31_LIB})
    target_link_libraries(${exe} PRIVATE ${M31_LIB})
  endif()
  target_link_libraries(${exe} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${exe} COMMAND ${exe})
  set_tests_properties(${exe} PROPERTIES LABELS ${M31_BACKEND})
  # Multi-threaded suites also run under ThreadSanitizer, selected by this label.
  if(name MATCHES "^test_concurrency")
    set_tests_properties(${exe} PROPERTIES LABELS "${M31_BACKEND};concurrency")
  endif()
  # A child that hangs after a fork must fail the run, not block it.
  if(name MATCHES "^test_fork")
    set_tests_properties(${exe} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

if(BUILD_TESTING AND NOT DEFINED M31_TEST_NAMES)
  include(${PROJECT_SOURCE_DIR}/cmake/header_check.cmake)
  if(M31_BACKEND STREQUAL "cpu")
    include(${PROJECT_SOURCE_DIR}/cmake/public_header_check.cmake)
  endif()
endif()

file(GLOB M31_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*.cpp)
if(M31_BACKEND STREQUAL "cpu")
  file(GLOB M31_CPU_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/cpu/*.cpp)
  list(APPEND M31_TESTS ${M31_CPU_TESTS})
endif()
if(BUILD_TESTING)
  foreach(t ${M31_TESTS})
    get_filename_component(name ${t} NAME_WE)
    if(NOT DEFINED M31_TEST_NAMES OR name IN_LIST M31_TEST_NAMES)
      m31_add_test(${t})
    endif()
  endforeach()
  if(M31_BACKEND STREQUAL "cpu" AND NOT DEFINED M31_TEST_NAMES)
    m31_simd_tests()
  endif()
endif()
if(DEFINED M31_TEST_NAMES)
  return()
endif()

if(EXISTS ${PROJECT_SOURCE_DIR}/bench/targets.cmake)
  include(${PROJECT_SOURCE_DIR}/bench/targets.cmake)
endif()

# The C interface seen from outside: a C program and a Python ctypes script,
# each using only include/m31_poseidon2/m31_poseidon2.h and the shared library. cpu backend
# only, since they hash on the device.
if(M31_BACKEND STREQUAL "cpu" AND BUILD_TESTING AND TARGET ${M31_LIB})
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/c ${CMAKE_CURRENT_BINARY_DIR}/tests-c)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/python ${CMAKE_CURRENT_BINARY_DIR}/tests-python)
endif()

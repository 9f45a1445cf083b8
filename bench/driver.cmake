# The benchmark driver test_m31 of one backend. It needs only the library, so
# it is built whether or not the Google Benchmark executables are.

# The reference digests of the 1024-state batch, compiled into the driver:
# one decimal value a line in the vectors file, one initialiser a line here.
set(M31_BENCH_DIGESTS_FILE ${PROJECT_SOURCE_DIR}/tests/vectors/bench_1024.txt)
set(M31_BENCH_GENERATED ${PROJECT_BINARY_DIR}/generated)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${M31_BENCH_DIGESTS_FILE})
file(STRINGS ${M31_BENCH_DIGESTS_FILE} m31_bench_digests REGEX "^[0-9]+$")
list(LENGTH m31_bench_digests m31_bench_digest_count)
if(NOT m31_bench_digest_count EQUAL 1024)
  message(FATAL_ERROR "${M31_BENCH_DIGESTS_FILE}: expected 1024 digests, found ${m31_bench_digest_count}")
endif()
list(JOIN m31_bench_digests "u,\n" m31_bench_digests)
file(CONFIGURE OUTPUT ${M31_BENCH_GENERATED}/bench_1024_digests.inc CONTENT "${m31_bench_digests}u,\n")

# The run lives in a library of its own so tests can call it in process.
set(M31_DRIVER_LIB m31_driver${M31_SUFFIX})
m31_backend_sources(${PROJECT_SOURCE_DIR}/bench/driver.cpp ${PROJECT_SOURCE_DIR}/bench/test_m31.cpp)
add_library(${M31_DRIVER_LIB} STATIC ${PROJECT_SOURCE_DIR}/bench/driver.cpp)
m31_backend_target(${M31_DRIVER_LIB})
target_include_directories(${M31_DRIVER_LIB} PUBLIC ${PROJECT_SOURCE_DIR}/bench PRIVATE ${M31_BENCH_GENERATED})
target_link_libraries(${M31_DRIVER_LIB} PUBLIC ${M31_LIB})

set(M31_DRIVER test_m31${M31_SUFFIX})
add_executable(${M31_DRIVER} ${PROJECT_SOURCE_DIR}/bench/test_m31.cpp)
target_link_libraries(${M31_DRIVER} PRIVATE ${M31_DRIVER_LIB})
# One place for both backends' drivers: <build>/bench/test_m31, test_m31_cuda.
set_target_properties(${M31_DRIVER} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)

# tests/test_driver.cpp runs the built driver as a child process.
set(m31_driver_test test_driver${M31_SUFFIX})
if(TARGET ${m31_driver_test})
  target_compile_definitions(${m31_driver_test} PRIVATE M31_DRIVER_PATH="$<TARGET_FILE:${M31_DRIVER}>")
  add_dependencies(${m31_driver_test} ${M31_DRIVER})
endif()
# tests/cpu/test_driver_failures.cpp calls the run in process.
if(TARGET test_driver_failures${M31_SUFFIX})
  target_link_libraries(test_driver_failures${M31_SUFFIX} PRIVATE ${M31_DRIVER_LIB})
endif()

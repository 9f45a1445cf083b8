# Benchmarks of one backend, included from cmake/targets.cmake with
# M31_BACKEND and M31_SUFFIX set. One Google Benchmark executable per entry.
include(${CMAKE_CURRENT_LIST_DIR}/driver.cmake)

if(NOT M31_BUILD_BENCHMARKS OR (M31_BACKEND STREQUAL "cuda" AND NOT M31_BUILD_CUDA_BENCHMARKS))
  return()
endif()

function(m31_add_benchmark name)
  set(exe ${name}${M31_SUFFIX})
  set(source ${PROJECT_SOURCE_DIR}/bench/${name}.cpp)
  m31_backend_sources(${source})
  add_executable(${exe} ${source})
  m31_backend_target(${exe})
  # The tests' support headers (the device check) serve the benchmarks too.
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(TARGET ${M31_LIB})
    target_link_libraries(${exe} PRIVATE ${M31_LIB})
  endif()
  target_link_libraries(${exe} PRIVATE benchmark::benchmark Threads::Threads)
endfunction()

m31_add_benchmark(bench_permutation)
m31_add_benchmark(bench_tree)
m31_add_benchmark(bench_packed_permutation)
m31_add_benchmark(bench_challenger)
target_compile_definitions(bench_challenger${M31_SUFFIX}
                           PRIVATE M31_BENCH_VECTORS="${PROJECT_SOURCE_DIR}/tests/vectors")
# Its rows set the cpu device's worker count and per-thread path.
if(M31_BACKEND STREQUAL "cpu")
  m31_add_benchmark(bench_hash_many)
  m31_add_benchmark(bench_merkle)
  m31_add_benchmark(bench_peak_memory)
  m31_add_benchmark(bench_machine)
endif()

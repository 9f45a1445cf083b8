#!/usr/bin/env bash
# Builds every backend this machine can build and runs all tests: the normal
# build (cpu, plus cuda when nvcc is found), then the cpu backend again under
# AddressSanitizer + UndefinedBehaviorSanitizer, the multi-threaded suites
# under ThreadSanitizer, and a bounded run of the C interface fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
echo "cuda backend built: $(cat build/cuda-backend.txt)"
ctest --test-dir build --output-on-failure -j "$jobs"
# The install tree, its examples and the Python package.
JOBS="$jobs" bash scripts/test_install.sh build

# Sanitizer builds use -O1 with line tables only: full debug info at -O2 makes
# the permutation-heavy sources take many minutes each under the sanitizers.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
                 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1")
cmake -S . -B build-asan "${sanitizer_flags[@]}" -DM31_SANITIZE=address -DM31_CUDA=OFF \
  -DM31_BUILD_BENCHMARKS=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# ThreadSanitizer over what runs many host threads at once: the suites
# labelled `concurrency` and the cpu runtime's own tests. Only those targets
# are built.
tsan_labels='concurrency|cpu-runtime'
cmake -S . -B build-tsan "${sanitizer_flags[@]}" -DM31_SANITIZE=thread -DM31_CUDA=OFF \
  -DM31_BUILD_BENCHMARKS=OFF
mapfile -t tsan_targets < <(ctest --test-dir build-tsan -N -L "$tsan_labels" | sed -n 's/^ *Test *#[0-9]*: //p')
cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L "$tsan_labels"

# The SIMD paths of the cpu backend are compiled only for a target that has
# them; where this machine has AVX2, build natively and run the suites that
# compare the packed types and block bodies with the scalar code.
if grep -qw avx2 /proc/cpuinfo; then
  cmake -S . -B build-native -DCMAKE_BUILD_TYPE=Release -DM31_NATIVE=ON -DM31_CUDA=OFF -DM31_BUILD_BENCHMARKS=OFF
  cmake --build build-native -j "$jobs" --target test_packed_field test_packed_permutation test_block_bodies \
    test_external_parameter_sets test_batch_hashing test_matrix_hashing
  ctest --test-dir build-native --output-on-failure -j "$jobs" \
    -R '^(test_packed_field|test_packed_permutation|test_block_bodies|test_external_parameter_sets|test_batch_hashing|test_matrix_hashing)$'
fi

# The C interface fuzzer for a bounded time (clang + libFuzzer, ASan + UBSan):
# any crash, sanitizer report or wrong result fails the run.
FUZZ_SECONDS=${FUZZ_SECONDS:-60} JOBS="$jobs" bash fuzz/run.sh

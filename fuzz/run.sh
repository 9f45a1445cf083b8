#!/usr/bin/env bash
# Builds the C interface fuzzer (clang, AddressSanitizer + UndefinedBehavior-
# Sanitizer, cpu backend) and runs it from the committed seeds for a bounded
# time: FUZZ_SECONDS, 60 by default. Any finding fails the run and leaves the
# input that caused it in <build>/findings/. With --build-only it stops after
# the build; with M31_WERROR=ON a compiler warning fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/configure.sh
jobs=${JOBS:-$(nproc)}
seconds=${FUZZ_SECONDS:-60}
dir=${FUZZ_BUILD_DIR:-build-fuzz}

# Unoptimised: clang needs minutes per file to optimise the unrolled kernels of
# every width under the sanitizers, and each input hashes only a few states.
configure_tree "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DM31_SANITIZE=address -DM31_CUDA=OFF -DM31_BUILD_BENCHMARKS=OFF -DBUILD_TESTING=OFF -DM31_FUZZ=ON \
  -DM31_WERROR="${M31_WERROR:-OFF}"
cmake --build "$dir" -j "$jobs" --target fuzz_c_interface
[ "${1:-}" = --build-only ] && exit 0

# New inputs go to a scratch corpus, so the committed seeds stay as they are.
mkdir -p "$dir/corpus" "$dir/findings"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$dir/fuzz/fuzz_c_interface" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
  -artifact_prefix="$dir/findings/" "$dir/corpus" fuzz/corpus

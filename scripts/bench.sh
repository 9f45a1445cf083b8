#!/usr/bin/env bash
# usage: scripts/bench.sh [k] [m]
#
# Builds the benchmark driver test_m31 on the cpu backend in build-bench/ as
# users build the library (the SIMD path is chosen when it runs) and runs it
# with the arguments: 2^k width-16 states per batch (default 10), hashed 2^m
# times under the clock (default 5); build-bench/bench/test_m31 --help says
# more. What the build does goes to standard error, so standard output is the
# driver's alone. Environment: JOBS (parallel build jobs, default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/configure.sh
exit_on_help scripts/bench.sh "$@"
echo "bench.sh: building test_m31 in build-bench/" >&2
configure_tree build-bench -DCMAKE_BUILD_TYPE=Release -DM31_CUDA=OFF -DM31_NATIVE=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-$(nproc)}" --target test_m31 >&2
./build-bench/bench/test_m31 "$@"

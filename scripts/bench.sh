#!/usr/bin/env bash
# Builds the benchmark driver on the cpu backend as users build the library
# (the SIMD path is chosen when it runs), and runs it; arguments are
# passed on (log2 of the batch size, log2 of the iteration count). What the
# build does goes to standard error, so standard output is the driver's alone.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/configure.sh
echo "bench.sh: building test_m31 in build-bench/" >&2
configure_tree build-bench -DCMAKE_BUILD_TYPE=Release -DM31_CUDA=OFF -DM31_NATIVE=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-$(nproc)}" --target test_m31 >&2
./build-bench/bench/test_m31 "$@"

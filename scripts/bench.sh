#!/usr/bin/env bash
# Builds the benchmark driver on the cpu backend, tuned for this machine's
# instruction sets (it measures this machine), and runs it; arguments are
# passed on (log2 of the batch size, log2 of the iteration count).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DM31_CUDA=OFF -DM31_NATIVE=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-$(nproc)}" --target test_m31 >/dev/null
./build-bench/bench/test_m31 "$@"

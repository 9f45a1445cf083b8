#!/usr/bin/env bash
# One-core commit of a 65536 x 16 matrix by this library (plonky3 layout,
# Plonky3's permutation) and by Plonky3 (`p3-mmcs-* time`, its packed path),
# both pinned to the same core, one after the other and once more in reverse
# order; prints both rates and their ratio.
#   bench/merkle_vs_plonky3.sh PEER [BENCH_MERKLE] [CORE]
# PEER: the p3-mmcs-avx512 (or -avx2) binary; BENCH_MERKLE defaults to the
# native build's bench_merkle; CORE to 2.
set -euo pipefail
peer=${1:?usage: $0 PEER [BENCH_MERKLE] [CORE]}
bench=${2:-build-native/backends/cpu/bench_merkle}
core=${3:-2}

ours() {
  taskset -c "$core" "$bench" --benchmark_filter='commit/2\^16x16/plonky3/one_core' --benchmark_min_time=2 \
      --benchmark_format=csv 2>/dev/null | awk -F, '/commit/ { for (i = 1; i <= NF; ++i) if ($i ~ /^[0-9.e+]+$/) last = $i; print last }'
}
theirs() {
  taskset -c "$core" "$peer" time 2>/dev/null | sed -n 's/^packed.*-> \([0-9]*\) rows\/s (median).*/\1/p'
}

a=$(theirs); b=$(ours); c=$(ours); d=$(theirs)
awk -v a="$a" -v b="$b" -v c="$c" -v d="$d" 'BEGIN {
  p = (a + d) / 2; o = (b + c) / 2
  printf "Plonky3 packed commit, one core: %.0f rows/s (%s, %s)\n", p, a, d
  printf "this library, one core:         %.0f rows/s (%.0f, %.0f)\n", o, b, c
  printf "ratio: %.2f\n", o / p
}'

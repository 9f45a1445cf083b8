#!/usr/bin/env bash
# Candidates per second of grind by this library (bench_challenger) and by
# Plonky3 (`p3-challenger-* time`, its parallel grind) for bits 16, 20 and 24,
# on one core and on a set of cores, each pair run on the same cores, peer
# first and ours after, then once more in reverse order; prints both rates
# (the mean of the two runs) and their ratio.
#   bench/challenger_vs_plonky3.sh PEER [BENCH_CHALLENGER] [CORE] [CORES]
# PEER: p3-challenger-avx512 (or -avx2, beside M31_SIMD=avx2 for ours);
# BENCH_CHALLENGER defaults to build/backends/cpu/bench_challenger, CORE to 2,
# CORES (taskset's list form) to every CPU the script may run on.
set -euo pipefail
peer=${1:?usage: $0 PEER [BENCH_CHALLENGER] [CORE] [CORES]}
bench=${2:-build/backends/cpu/bench_challenger}
core=${3:-2}
cores=${4:-$(taskset -pc $$ | sed 's/.*: //')}

ours() {  # ours CPUS BITS: candidates per second
  taskset -c "$1" "$bench" --benchmark_filter="grind/bits:$2/" --benchmark_min_time=2 --benchmark_format=csv \
      2>/dev/null | awk -F, '/grind/ { print $NF }' | tr -d '"'
}
theirs() {  # theirs CPUS BITS: witnesses tried per second
  local threads
  threads=$(taskset -c "$1" nproc)
  taskset -c "$1" "$peer" time --bits "$2" --threads "$threads" --repeats 5 2>/dev/null |
      sed -n 's/.*median \([0-9.]*\) M witnesses tried\/s.*/\1e6/p'
}

for cpus in "$core" "$cores"; do
  for bits in 16 20 24; do
    a=$(theirs "$cpus" "$bits"); b=$(ours "$cpus" "$bits"); c=$(ours "$cpus" "$bits"); d=$(theirs "$cpus" "$bits")
    awk -v cpus="$cpus" -v bits="$bits" -v a="$a" -v b="$b" -v c="$c" -v d="$d" 'BEGIN {
      p = (a + d) / 2; o = (b + c) / 2
      printf "cpus %-8s bits %2d: Plonky3 %6.2f M/s (%.2f, %.2f)  ours %6.2f M/s (%.2f, %.2f)  ratio %.2f\n",
             cpus, bits, p / 1e6, a / 1e6, d / 1e6, o / 1e6, b / 1e6, c / 1e6, o / p
    }'
  done
done

#!/usr/bin/env bash
# usage: scripts/test.sh [cmake arguments for build/...]
#
# Builds every backend this machine can build and runs all tests, in phases:
#   main  build/       gcc: the cpu backend, the cuda backend when nvcc is found,
#                      and the SIMD suites compiled for this CPU where it has AVX2
#   install            the install tree of build/, its examples and the Python package
#   distributed        the install phase's wheel committing over a two-node Ray
#                      cluster in a loopback-only network namespace (needs root;
#                      Ray goes once into build-install/venv-ray)
#   asan  build-asan/  clang -O0: every cpu-backend test under AddressSanitizer
#                      and UndefinedBehaviorSanitizer
#   tsan  build-tsan/  gcc: the multi-threaded suites under ThreadSanitizer
#   fuzz  build-fuzz/  clang + libFuzzer: the C interface fuzzer for FUZZ_SECONDS (60)
# Every tree is configured with -DM31_WERROR=ON: a compiler warning fails it.
# Arguments go to the configuration of build/. Where the cuda backend is
# built, its machine code is only for the architectures the checks read
# (75-real;89-real, unless the arguments set CMAKE_CUDA_ARCHITECTURES), and
# cuobjdump and nvdisasm, which read it, are installed from PyPI into
# build/tools/cuda when missing; without them those checks skip.
# A failing phase does not stop the later ones. Each phase ends with a
# summary line and the last line adds them up: "N passed, N failed" over the
# ctest results of all phases, the fuzzer run counting as one test.
# Environment: JOBS (parallel jobs, default: all cores), FUZZ_SECONDS.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/configure.sh
exit_on_help scripts/test.sh "$@"
jobs=${JOBS:-$(nproc)}
# CMake finds nvcc there too; the cuda examples and tools look on PATH.
export PATH="$PATH:/usr/local/cuda/bin"
werror=(-DM31_WERROR=ON)
export M31_WERROR=ON  # for fuzz/run.sh, which configures its own tree
main_args=("${werror[@]}")
[[ " $* " == *" -DCMAKE_CUDA_ARCHITECTURES="* ]] || main_args+=("-DCMAKE_CUDA_ARCHITECTURES=75-real;89-real")
main_args+=("$@")

# Sanitizer builds use line tables only, and gcc -O1: full debug info at -O2
# makes the permutation-heavy sources take many minutes each under the
# sanitizers. clang builds them unoptimised: at -O1 it needs over ten minutes
# of CPU for each of them, at -O0 about one.
sanitizer_flags=(-DM31_CUDA=OFF -DM31_BUILD_BENCHMARKS=OFF "${werror[@]}")
gcc_o1=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1")
clang_o0=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug
          "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1")

# Counts of the running phase, added to by run_ctest.
phase_passed=0
phase_failed=0

# run_ctest DIR [ctest args...]: runs the tests of DIR and counts them. No
# test found counts as a failure: the phase was meant to run some.
run_ctest() {
  local dir=$1
  shift
  local log=$dir/ctest.log
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log"
  local counts
  counts=$(sed -nE 's/.* tests passed, ([0-9]+) tests? failed out of ([0-9]+)$/\1 \2/p' "$log" | tail -1)
  if [ -z "$counts" ]; then
    echo "test.sh: ctest in $dir ran no test" >&2
    phase_failed=$((phase_failed + 1))
    return 1
  fi
  local failed=${counts% *} total=${counts#* }
  phase_passed=$((phase_passed + total - failed))
  phase_failed=$((phase_failed + failed))
}

# The trees of the later phases are built in the background while the main
# phase builds and tests, at low priority and with half the jobs: each tree has
# a few sources of minutes, which then no longer wait for each other, and the
# cores the main phase leaves idle get work. A phase waits for its tree.
build_asan() {
  configure_tree build-asan "${clang_o0[@]}" "${sanitizer_flags[@]}" -DM31_SANITIZE=address &&
    cmake --build build-asan -j "$background_jobs"
}

# ThreadSanitizer covers what runs many host threads at once: the suites
# labelled `concurrency` and the cpu runtime's own tests. Only those targets
# are built.
tsan_labels='concurrency|cpu-runtime'
build_tsan() {
  local targets
  configure_tree build-tsan "${gcc_o1[@]}" "${sanitizer_flags[@]}" -DM31_SANITIZE=thread || return 1
  mapfile -t targets < <(ctest --test-dir build-tsan -N -L "$tsan_labels" | sed -n 's/^ *Test *#[0-9]*: //p')
  cmake --build build-tsan -j "$background_jobs" --target "${targets[@]}"
}

build_fuzz() {
  JOBS="$background_jobs" bash fuzz/run.sh --build-only
}

background_jobs=$(((jobs + 1) / 2))
logs=build-logs
start_background_builds() {
  rm -rf "$logs"
  mkdir -p "$logs"
  (
    renice -n 10 "$BASHPID" >/dev/null
    for name in asan tsan fuzz; do
      "build_$name" >"$logs/$name.log" 2>&1
      echo $? >"$logs/$name.status"
    done
  ) &
}

# await_build NAME: waits for the background build of NAME, shows its output
# and returns its status.
await_build() {
  while [ ! -f "$logs/$1.status" ]; do sleep 2; done
  cat "$logs/$1.log"
  return "$(cat "$logs/$1.status")"
}

# cuobjdump and nvdisasm come as wheels, installed with pip --target into the
# build folder (nothing system-wide), where CMake looks for them.
cuda_tools=build/tools/cuda
install_cuda_tools() {
  compgen -G "$cuda_tools/nvidia/*/bin/cuobjdump" >/dev/null &&
    compgen -G "$cuda_tools/nvidia/*/bin/nvdisasm" >/dev/null && return 0
  echo "test.sh: installing cuobjdump and nvdisasm into $cuda_tools"
  python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --target "$cuda_tools" \
    'nvidia-cuda-cuobjdump>=13,<14' 'nvidia-cuda-nvdisasm>=13,<14' ||
    { echo "test.sh: could not install them; the checks that read machine code skip" >&2; return 1; }
}

phase_main() {
  configure_tree build -DCMAKE_BUILD_TYPE=Release "${main_args[@]}" || return 1
  if [ "$(cat build/cuda-backend.txt)" = ON ] && install_cuda_tools; then
    # Configured again, so CMake finds the tools it missed the first time.
    cmake build >/dev/null || return 1
  fi
  cmake --build build -j "$jobs" || return 1
  echo "cuda backend built: $(cat build/cuda-backend.txt)"
  run_ctest build
}

# The install tree as a user meets it: installed into a temporary prefix,
# the examples built against it and the Python package; one test.
phase_install() {
  if JOBS="$jobs" bash scripts/test_install.sh build; then
    phase_passed=1
  else
    phase_failed=1
  fi
}

phase_asan() {
  await_build asan || return 1
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-asan
}

phase_tsan() {
  await_build tsan || return 1
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -L "$tsan_labels"
}

# The distributed tests in a virtual environment of their own that keeps Ray
# (about 270 MB, installed on the first run), with the install phase's wheel
# installed anew each run.
phase_distributed() {
  local venv=build-install/venv-ray log=build-install/distributed.log wheel
  wheel=$(compgen -G "build-install/dist/m31_poseidon2-*.whl" | head -1)
  [ -n "$wheel" ] || { echo "test.sh: no wheel in build-install/dist (the install phase builds it)" >&2; return 1; }
  [ "$(id -u)" = 0 ] || { echo "test.sh: the distributed phase needs root (a network namespace of its own)" >&2; return 1; }
  # The package's extras bring Ray, numpy and pytest.
  if ! "$venv/bin/python" -c 'import ray, numpy, pytest' 2>/dev/null; then
    python3 -m venv "$venv" && "$venv/bin/pip" install -q --disable-pip-version-check "$wheel[ray,test]" || return 1
  fi
  "$venv/bin/pip" install -q --disable-pip-version-check --force-reinstall --no-deps "$wheel" || return 1
  bash scripts/loopback_ray.sh "$venv/bin/python" -m pytest -q -p no:cacheprovider python/tests/test_distributed.py \
    2>&1 | tee "$log"
  # pytest's last line: "N passed, N failed, N errors in ...s"; no count is a failure.
  pytest_count() { sed -nE "s/.*\b([0-9]+) $1.*/\1/p" <<<"$(tail -1 "$log")"; }
  [ -n "$(pytest_count '(passed|failed|errors?)')" ] || { echo "test.sh: the distributed tests ran no test" >&2; return 1; }
  phase_passed=$(($(pytest_count passed) + 0))
  phase_failed=$(($(pytest_count failed) + $(pytest_count 'errors?') + 0))
}

# The C interface fuzzer for a bounded time: any crash, sanitizer report or
# wrong result fails the run, which counts as one test.
phase_fuzz() {
  await_build fuzz || return 1
  if FUZZ_SECONDS=${FUZZ_SECONDS:-60} JOBS="$jobs" bash fuzz/run.sh; then
    phase_passed=1
  else
    phase_failed=1
  fi
}

passed=0
failed=0
summaries=()
# run_phase NAME: runs phase_NAME and records its summary line. A phase that
# stopped before its tests (configure or build failed) counts one failure.
run_phase() {
  local name=$1 start=$SECONDS
  phase_passed=0
  phase_failed=0
  echo "=== test.sh: phase $name"
  if ! "phase_$name" && [ "$phase_failed" -eq 0 ]; then
    phase_failed=1
  fi
  local minutes=$(((SECONDS - start) / 60)) seconds=$(((SECONDS - start) % 60))
  summaries+=("$(printf 'phase %-5s %4d passed, %d failed (%dm%02ds)' "$name" "$phase_passed" "$phase_failed" \
    "$minutes" "$seconds")")
  echo "${summaries[-1]}"
  passed=$((passed + phase_passed))
  failed=$((failed + phase_failed))
}

start_background_builds
for phase in main install distributed asan tsan fuzz; do
  run_phase "$phase"
done
wait

echo
printf '%s\n' "${summaries[@]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

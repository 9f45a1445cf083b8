#!/usr/bin/env bash
# The installed library as a user meets it: installs a built tree (argument 1,
# default build/) into a temporary prefix, builds the examples against that
# prefix only (C through CMake and through pkg-config, C++ through
# find_package) and runs them, checks that a C++14 consumer gets C++17 and
# that a parent project can add the source tree with add_subdirectory and
# no option set, then builds the Python package with
# `pip install ./python` into a virtual environment under build-install/ and
# runs its tests and its example. Every example must print the first digest of
# the benchmark batch. Cuda-backend examples are built and linked only, since
# running them needs a GPU.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=build-install
jobs=${JOBS:-$(nproc)}
want="first digest: $(head -n 1 tests/vectors/bench_1024.txt)"
launchers=()
if command -v ccache >/dev/null; then
  launchers=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
echo "installed $build into $prefix"
# Only the public headers are installed: none of the engine's or the cpu runtime's.
[ -z "$(find "$prefix/include" -mindepth 1 -maxdepth 1 ! -name m31_poseidon2)" ] &&
  [ ! -e "$prefix/include/m31_poseidon2/cpu_runtime" ] || { echo "FAIL: private headers installed"; exit 1; }
for f in LICENSE LICENSE-MIT LICENSE-APACHE; do
  [ -f "$prefix/share/doc/m31_poseidon2/$f" ] || { echo "FAIL: $f not installed"; exit 1; }
done

check() {  # check <what> <command...>: runs it and compares its line with the reference
  local what=$1 got
  shift
  got=$("$@")
  echo "$what: $got"
  [ "$got" = "$want" ] || { echo "FAIL: $what printed '$got', expected '$want'"; exit 1; }
}

# configure_project <source> <build> [cmake args...]: configures a project
# against the prefix. A fresh folder each time: a kept cache would still point
# at an earlier prefix.
configure_project() {
  local source=$1 dir=$2
  shift 2
  rm -rf "$dir"
  cmake -S "$source" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launchers[@]}" \
    -DCMAKE_PREFIX_PATH="$prefix" "$@" >/dev/null
}
# example <dir> <backend>: examples/<dir> against the prefix.
example() {
  configure_project "examples/$1" "$out/$1-$2" -DM31_EXAMPLE_BACKEND="$2"
  cmake --build "$out/$1-$2" -j "$jobs" >/dev/null
}
mkdir -p "$out/pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"

example c cpu && check "C, CMake package" "$out/c-cpu/hash_batch"
make -s -B -C examples/c O="$PWD/$out/pkg-config" PKG=m31_poseidon2 >/dev/null
check "C, pkg-config" "$out/pkg-config/hash_batch"
example cpp cpu && check "C++, CMake package" "$out/cpp-cpu/hash_batch"
if [ -e "$prefix/lib/pkgconfig/m31_poseidon2_cuda.pc" ]; then
  example c cuda
  example cpp cuda
  make -s -B -C examples/c O="$PWD/$out/pkg-config" PKG=m31_poseidon2_cuda >/dev/null
  echo "cuda backend: C (CMake, pkg-config) and C++ examples built and linked"
fi

# A project that asks for C++14 compiles every installed header as C++17.
configure_project tests/consumers/cxx14 "$out/cxx14"
cmake --build "$out/cxx14" >/dev/null
echo "C++14 consumer: compiled as C++17"
# Without the test and benchmark frameworks, as far as CMake can tell
# (--no-warn-unused-cli: CMake would warn that nothing asked for them): the
# library configured with BUILD_TESTING=OFF alone, and a parent project with
# tests of its own that adds the source tree, of which only the library and
# the parent's program are built.
no_frameworks=(--no-warn-unused-cli -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
configure_project . "$out/no-tests" -DBUILD_TESTING=OFF "${no_frameworks[@]}"
echo "BUILD_TESTING=OFF: configured without GoogleTest and Google Benchmark"
configure_project tests/consumers/add_subdirectory "$out/add_subdirectory" -DM31_SOURCE_DIR="$PWD" \
  "${no_frameworks[@]}"
cmake --build "$out/add_subdirectory" -j "$jobs" --target hash_batch >/dev/null
check "C, add_subdirectory" "$out/add_subdirectory/hash_batch"

# The Python package from source; its build requirement comes from PyPI once,
# after which pip builds without network access.
[ -x "$out/venv/bin/python" ] || python3 -m venv "$out/venv"
"$out/venv/bin/pip" install -q "scikit-build-core>=0.10"
CMAKE_ARGS="${launchers[*]}" CMAKE_BUILD_PARALLEL_LEVEL="$jobs" \
  "$out/venv/bin/pip" install -q --no-build-isolation "./python[test]"
"$out/venv/bin/pytest" -q -p no:cacheprovider python/tests
check "Python" "$out/venv/bin/python" examples/python/hash_batch.py

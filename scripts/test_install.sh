#!/usr/bin/env bash
# The installed library as a user meets it: installs a built tree (argument 1,
# default build/) into a temporary prefix, builds the examples against that
# prefix only (C through CMake and through pkg-config, C++ through
# find_package) and runs them, checks that a C++14 consumer gets C++17 and
# that a parent project can add the source tree with add_subdirectory and
# no option set, then builds the Python package's sdist and
# wheel and installs each into a fresh virtual environment under
# build-install/, which runs the package's tests and its example. Every
# example must print the first digest of the benchmark batch. Cuda-backend
# examples are built and linked only, since running them needs a GPU.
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

# The Python package as users install it: an sdist and a wheel of the
# repository, each installed into a fresh virtual environment that then runs
# the package's tests and its example. The wheel is built by the compilers of
# the tested tree, so ccache has its objects; installing the sdist builds the
# library again from the sdist's own copy of the sources. The build
# requirement comes from PyPI, into each environment that builds; the builds
# themselves need no network access.
python_env() {  # python_env <dir>: a fresh virtual environment with the build requirement
  rm -rf "$1"
  python3 -m venv "$1"
  "$1/bin/pip" install -q --disable-pip-version-check "scikit-build-core>=0.10"
}
python_tests() {  # python_tests <dir> <what>: the package's tests and example in that environment
  "$1/bin/pytest" -q -p no:cacheprovider python/tests
  check "Python, $2" "$1/bin/python" examples/python/hash_batch.py
}
compilers=()
for lang in C CXX; do
  compiler=$(sed -n "s/^CMAKE_${lang}_COMPILER:[A-Z]*=//p" "$build/CMakeCache.txt")
  [ -z "$compiler" ] || compilers+=("-DCMAKE_${lang}_COMPILER=$compiler")
done
export CMAKE_ARGS="${launchers[*]} ${compilers[*]}" CMAKE_BUILD_PARALLEL_LEVEL="$jobs"
rm -rf "$out/dist"
python_env "$out/venv-build"
"$out/venv-build/bin/python" -c 'import sys, scikit_build_core.build as b; b.build_sdist(sys.argv[1])' "$out/dist"
"$out/venv-build/bin/pip" wheel -q --disable-pip-version-check --no-build-isolation --no-deps -w "$out/dist" .
sdist=$(echo "$out"/dist/m31_poseidon2-*.tar.gz)
wheel=$(echo "$out"/dist/m31_poseidon2-*.whl)
echo "built $sdist and $wheel"

python3 -m venv --clear "$out/venv-wheel"
"$out/venv-wheel/bin/pip" install -q --disable-pip-version-check "$wheel[test]"
python_tests "$out/venv-wheel" wheel
python_env "$out/venv-sdist"
"$out/venv-sdist/bin/pip" install -q --disable-pip-version-check --no-build-isolation "$sdist[test]"
python_tests "$out/venv-sdist" sdist

# Sourced by the build scripts.

# exit_on_help SCRIPT [args...]: with -h or --help first, prints the comment
# block at the top of SCRIPT (its usage, path from the repository's root) and
# exits with status 0.
exit_on_help() {
  local script=$1
  case "${2:-}" in
    -h | --help)
      sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$script"
      exit 0
      ;;
  esac
}

# configure_tree DIR [cmake args...]: configures the source tree into DIR with
# Ninja, through ccache when it is installed. A DIR configured earlier with
# another generator is reconfigured from scratch, since CMake refuses to
# switch the generator of a build folder.
configure_tree() {
  local dir=$1
  shift
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
              -DCMAKE_CUDA_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@"
}

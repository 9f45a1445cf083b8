# The library's lists, read from the C++ headers that hold them, for what the
# build derives from them:
#   M31_WIDTHS                the supported widths (src/engine/poseidon2/widths.h)
#   M31_KERNELS               the kernels, by their block bodies
#                             (src/engine/poseidon2/kernels/kernel_list.h)
#   M31_ALPHAS                the accepted S-box exponents, each with kernel
#                             instances of its own (src/engine/poseidon2/alphas.h)
#   M31_SIMD_PATH_LIST        the SIMD paths, worst to best, and for each path
#   M31_SIMD_PATH_FLAGS_<p>   the compiler flags of its unit
#                             (src/engine/poseidon2/cpu/simd_paths.h)
# A change to one of the headers reconfigures the build.
include_guard(DIRECTORY)

set(m31_engine ${PROJECT_SOURCE_DIR}/src/engine/poseidon2)

# The first match of `regex` in `file`, capture group 1; fails when there is none.
function(m31_read_list out_var file regex)
  file(READ ${file} text)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "${file}: no list matching ${regex}")
  endif()
  set(${out_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
endfunction()

m31_read_list(m31_text ${m31_engine}/widths.h "supported_widths\\[\\] = {([0-9, ]+)}")
string(REGEX REPLACE "[ ]*,[ ]*" ";" M31_WIDTHS "${m31_text}")

m31_read_list(m31_text ${m31_engine}/alphas.h "supported_alphas\\[\\] = {([0-9, ]+)}")
string(REGEX REPLACE "[ ]*,[ ]*" ";" M31_ALPHAS "${m31_text}")

m31_read_list(m31_text ${m31_engine}/kernels/kernel_list.h "using Kernels = KernelList<([A-Za-z0-9_, ]+)>")
string(REGEX REPLACE "[ ]*,[ ]*" ";" M31_KERNELS "${m31_text}")

# The entries X(<path>, "<flags>") of the macro's definition, which ends at
# the first blank line.
m31_read_list(m31_text ${m31_engine}/cpu/simd_paths.h "#define M31_SIMD_PATHS\\(X\\)(.*)")
string(FIND "${m31_text}" "\n\n" m31_end)
string(SUBSTRING "${m31_text}" 0 ${m31_end} m31_text)
string(REGEX MATCHALL "X\\([a-z0-9_]+, \"[^\"]*\"\\)" m31_entries "${m31_text}")
set(M31_SIMD_PATH_LIST "")
foreach(entry ${m31_entries})
  string(REGEX MATCH "X\\(([a-z0-9_]+), \"([^\"]*)\"\\)" _ "${entry}")
  list(APPEND M31_SIMD_PATH_LIST ${CMAKE_MATCH_1})
  separate_arguments(M31_SIMD_PATH_FLAGS_${CMAKE_MATCH_1} UNIX_COMMAND "${CMAKE_MATCH_2}")
endforeach()
if(NOT M31_SIMD_PATH_LIST)
  message(FATAL_ERROR "${m31_engine}/cpu/simd_paths.h: no SIMD path in M31_SIMD_PATHS")
endif()
unset(m31_text)
unset(m31_entries)
unset(m31_end)

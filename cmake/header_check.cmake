# Every engine header compiles on its own: one generated translation unit per
# header, including only that header, built into an object library of this
# backend. The host compiler checks every header; a header that needs an
# instruction set names its flag in its #error line ("needs a target with ...
# (-mavx2 ...") and is checked with that flag. nvcc checks the kernels, the
# headers both compilers build; poseidon2/cpu/ is never seen by nvcc. The
# installed headers have a stricter check of their own (public_header_check.cmake).
include(CheckCXXCompilerFlag)

set(m31_engine ${PROJECT_SOURCE_DIR}/src/engine)
file(GLOB_RECURSE M31_ENGINE_HEADERS CONFIGURE_DEPENDS RELATIVE ${m31_engine} ${m31_engine}/*.h)
set(M31_HEADER_TUS)
foreach(header ${M31_ENGINE_HEADERS})
  if(M31_BACKEND STREQUAL "cuda" AND NOT header MATCHES "^poseidon2/kernels/")
    continue()
  endif()
  string(MAKE_C_IDENTIFIER ${header} id)
  set(tu ${CMAKE_CURRENT_BINARY_DIR}/header_check/${id}.cpp)
  file(CONFIGURE OUTPUT ${tu} CONTENT "#include \"${header}\"\n" @ONLY)
  file(STRINGS ${m31_engine}/${header} isa_line REGEX "needs a target with .*\\(-m[a-z0-9-]+")
  if(isa_line)
    string(REGEX REPLACE ".*\\((-m[a-z0-9-]+).*" "\\1" isa_flag "${isa_line}")
    string(MAKE_C_IDENTIFIER "M31_CXX_HAS${isa_flag}" has_flag)
    check_cxx_compiler_flag(${isa_flag} ${has_flag})
    if(NOT ${has_flag})
      continue()
    endif()
    set_source_files_properties(${tu} PROPERTIES COMPILE_OPTIONS ${isa_flag})
  endif()
  list(APPEND M31_HEADER_TUS ${tu})
endforeach()
m31_backend_sources(${M31_HEADER_TUS})
add_library(header_check${M31_SUFFIX} OBJECT ${M31_HEADER_TUS})
m31_backend_target(header_check${M31_SUFFIX})

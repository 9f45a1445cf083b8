# The version header, generated from the project version into the build
# tree's include folder (which the library's targets put on their include
# path) and installed beside the other public headers.
set(M31_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${M31_GENERATED_INCLUDE_DIR}/m31_poseidon2/version.h @ONLY)

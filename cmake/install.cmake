# What `cmake --install` puts under the prefix, in two components:
#   runtime      the shared libraries with their versioned sonames, and the license
#   development  headers, the unversioned library links, the CMake package
#                and one pkg-config file per backend
# Headers go to <prefix>/include/m31_poseidon2, included as
# <m31_poseidon2/...>; the engine and the cpu runtime's headers stay private.
include(CMakePackageConfigHelpers)

set(M31_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/m31_poseidon2)
set(M31_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Before 1.0 a minor release may change the binary interface, so the soname
# carries major.minor (libm31_poseidon2.so.0.1).
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(M31_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(M31_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

set(m31_installed_libs cpu_runtime m31_poseidon2)
set_target_properties(m31_poseidon2 PROPERTIES EXPORT_NAME poseidon2)
if(TARGET m31_poseidon2_cuda)
  list(APPEND m31_installed_libs m31_poseidon2_cuda)
  set_target_properties(m31_poseidon2_cuda PROPERTIES EXPORT_NAME poseidon2_cuda)
endif()
# The library finds libcpu_runtime next to itself wherever the prefix is:
# programs linked with --as-needed (and ctypes) load only the library, which
# then loads its runtime through its own DT_NEEDED entry and this RUNPATH.
set_target_properties(${m31_installed_libs} PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${M31_SOVERSION} INSTALL_RPATH "$ORIGIN")

install(TARGETS ${m31_installed_libs} EXPORT m31_poseidon2_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)

install(DIRECTORY include/m31_poseidon2 DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES ${M31_GENERATED_INCLUDE_DIR}/m31_poseidon2/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/m31_poseidon2 COMPONENT development)
# The license travels with the libraries: <prefix>/share/doc/m31_poseidon2.
install(FILES LICENSE LICENSE-MIT LICENSE-APACHE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

install(EXPORT m31_poseidon2_targets NAMESPACE m31:: FILE m31_poseidon2Targets.cmake
  DESTINATION ${M31_CMAKE_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/m31_poseidon2Config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/m31_poseidon2Config.cmake INSTALL_DESTINATION ${M31_CMAKE_PACKAGE_DIR})
# Same rule as the soname: before 1.0 only the same minor version is compatible.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(m31_compatibility SameMinorVersion)
else()
  set(m31_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/m31_poseidon2ConfigVersion.cmake
  COMPATIBILITY ${m31_compatibility})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/m31_poseidon2Config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/m31_poseidon2ConfigVersion.cmake
  DESTINATION ${M31_CMAKE_PACKAGE_DIR} COMPONENT development)

# pkg-config files locate the prefix from their own folder, so an installed
# tree can be moved (or installed with `cmake --install --prefix`).
file(RELATIVE_PATH M31_PC_PREFIX /${M31_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" M31_PC_PREFIX "${M31_PC_PREFIX}")
function(m31_pkgconfig_file suffix description cflags libs)
  set(M31_PC_SUFFIX ${suffix})
  set(M31_PC_DESCRIPTION ${description})
  set(M31_PC_CFLAGS ${cflags})
  set(M31_PC_LIBS ${libs})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/m31_poseidon2.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/m31_poseidon2${suffix}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/m31_poseidon2${suffix}.pc DESTINATION ${M31_PKGCONFIG_DIR}
    COMPONENT development)
endfunction()

m31_pkgconfig_file("" "cpu backend (kernels on all host cores)" "" "-lcpu_runtime")
if(TARGET m31_poseidon2_cuda)
  list(JOIN CUDAToolkit_INCLUDE_DIRS " -I" m31_cuda_includes)
  m31_pkgconfig_file(_cuda "cuda backend" "-DM31_BACKEND_CUDA=1 -I${m31_cuda_includes}"
    "-L${CUDAToolkit_LIBRARY_DIR} -lcudart")
endif()

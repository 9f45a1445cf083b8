// The SIMD paths of the cpu block bodies and the run-time choice among them.
// The library holds the bodies once per path: src/cpu/bodies.cpp is compiled
// once for each, with the path's compiler flags. The first kernel launch
// picks the best path the CPU and the operating system support (CPUID, and
// XGETBV for the register state the OS saves), or the one M31_SIMD names; a
// value that names no path, or a path this build or CPU lacks, makes every
// kernel launch fail with an argument error that says so.
//
// Everything a path's unit compiles is a template over the packed type its
// flags select, or is inlined at every use, so each path's code has names of
// its own: the linker cannot merge one path's copy of a function with
// another's, which a CPU without the other path's instructions could then
// run (ctest simd_objects_share_no_symbols checks the objects).
#pragma once

#include <cstdint>
#include <iterator>
#include <type_traits>

#include "fields/m31.h"
#include "gpu-utils/export.h"
#include "poseidon2/kernels/kernel_list.h"
#include "poseidon2/permutation.h"
#include "poseidon2/widths.h"

namespace poseidon2 {
namespace simd {

// The SIMD paths, from the one every x86-64 runs to the widest, each with the
// compiler flags of its unit (cmake/registry.cmake reads this list). The first
// is always built, without its flags where the compiler refuses them; a later
// one only where the compiler accepts its flags.
#define M31_SIMD_PATHS(X)        \
  X(portable, "-mno-avx")        \
  X(avx2, "-mavx2 -mno-avx512f") \
  X(avx512, "-mavx2 -mavx512f -mavx512bw -mavx512dq -mavx512vl")

enum class Path : int {
#define M31_SIMD_ENUMERATOR(name, flags) name,
  M31_SIMD_PATHS(M31_SIMD_ENUMERATOR)
#undef M31_SIMD_ENUMERATOR
};

inline constexpr const char* path_names[] = {
#define M31_SIMD_NAME(name, flags) #name,
    M31_SIMD_PATHS(M31_SIMD_NAME)
#undef M31_SIMD_NAME
};
inline constexpr int kPaths = int(std::size(path_names));

constexpr const char* path_name(Path path) { return path_names[int(path)]; }

namespace detail {
template <template <class, int> class A, template <class, int> class B>
struct same_block : std::false_type {};
template <template <class, int> class A>
struct same_block<A, A> : std::true_type {};

template <template <class, int> class Block, template <class, int> class... Blocks>
constexpr int kernel_index(KernelList<Blocks...>) {
  int index = 0;
  bool found = false;
  ((found = found || same_block<Block, Blocks>::value, index += found ? 0 : 1), ...);
  return found ? index : -1;
}
template <template <class, int> class... Blocks>
constexpr int kernel_count(KernelList<Blocks...>) {
  return int(sizeof...(Blocks));
}
}  // namespace detail

// The row of a kernel in the tables below.
template <template <class, int> class Block>
inline constexpr int kernel_index = detail::kernel_index<Block>(Kernels{});
inline constexpr int kKernels = detail::kernel_count(Kernels{});
inline constexpr int kWidths = int(std::size(supported_widths));

// A path's bodies. Row kernel_index<Block>, slot width_index(T), holds
// Block<M31, T>::run_packed<P> for the path's packed type P; it has the
// signature of the kernel Block<M31, T>::kernel, but every row's is another,
// so the rows hold them as plain function pointers and body() gives each back
// its own type.
using ErasedBody = void (*)();

struct Bodies {
  Path path;
  int packed_width;  // lanes of the path's packed type
  ErasedBody kernels[kKernels][kWidths];
  // Permutes `count` states stored one after another, with the packed type of
  // the path; for tests and benchmarks.
  void (*permute[kWidths])(uint32_t* states, uint64_t count, const Poseidon2Constants<m31::M31>& constants);
};

template <template <class, int> class Block, int T>
auto body(const Bodies& bodies) {
  using Kernel = std::remove_const_t<decltype(Block<m31::M31, T>::kernel)>;
  return reinterpret_cast<Kernel>(bodies.kernels[kernel_index<Block>][width_index(T)]);
}

// The bodies of the chosen path; the choice is made once, at the first call.
// When M31_SIMD is refused, raises the refusal as an argument error
// (KovrelError, InvalidArgument) at every call, with the report
// "m31_poseidon2: M31_SIMD=<value>: <reason>".
M31_API const Bodies& bodies();
// The same without raising: nullptr when M31_SIMD is refused.
M31_API const Bodies* chosen();
// The bodies of a given path, or nullptr when this build or CPU lacks it.
M31_API const Bodies* bodies_for(Path path);

// The bodies each path's unit defines (src/cpu/bodies.cpp): nullptr when the
// compiler could not target the path. Each is compiled for its path (its
// table is filled on the first call) and is called only where the CPU
// supports the path.
#define M31_SIMD_TABLE_DECLARATION(name, flags) const Bodies* name##_bodies();
M31_SIMD_PATHS(M31_SIMD_TABLE_DECLARATION)
#undef M31_SIMD_TABLE_DECLARATION

}  // namespace simd
}  // namespace poseidon2

// The bodies of one SIMD path: the block body of every kernel at every
// supported width and the packed permutation, as the table the path choice
// (simd_paths.cpp) hands out. Compiled once per path of the list in
// poseidon2/cpu/simd_paths.h, with that path's flags and M31_SIMD_PATH naming
// it (cmake/simd_paths.cmake); M31_SIMD_PATH_UNAVAILABLE is defined instead of
// the flags where the compiler cannot target the path.
//
// Each path's code is distinct by its names: every function compiled here is a
// template instantiated over the packed type the flags select (or is inlined),
// and the table function is named for the path.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "fields/m31.h"
#include "fields/packed/packed_m31.h"
#include "poseidon2/cpu/compress_and_inject.h"
#include "poseidon2/cpu/grind.h"
#include "poseidon2/cpu/hash_2d.h"
#include "poseidon2/cpu/hash_many.h"
#include "poseidon2/cpu/simd_paths.h"
#include "poseidon2/kernels/kernel_list.h"
#include "poseidon2/permutation.h"
#include "poseidon2/widths.h"

#define M31_SIMD_CONCAT(a, b) a##b
#define M31_SIMD_TABLE_OF(path) M31_SIMD_CONCAT(path, _bodies)

namespace poseidon2 {
namespace simd {

#ifdef M31_SIMD_PATH_UNAVAILABLE

const Bodies* M31_SIMD_TABLE_OF(M31_SIMD_PATH)() { return nullptr; }

#else

namespace {

using m31::M31;
using P = m31::PackedM31;
constexpr Path kPath = Path::M31_SIMD_PATH;

constexpr bool same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}
static_assert(same_text(m31::packed_m31_kind, path_name(kPath)),
              "the path's flags must select the packed type named like the path (fields/packed/packed_m31.h)");

template <int T>
void permute_states(uint32_t* states, uint64_t count, const Poseidon2Constants<M31>& constants) {
  M31* elements = reinterpret_cast<M31*>(states);
  for (uint64_t first = 0; first < count; first += P::WIDTH) {
    const uint64_t left = count - first;
    const int lanes = left < uint64_t(P::WIDTH) ? int(left) : P::WIDTH;
    P v[T];
    load_states(v, elements + first * T, lanes);
    permute<P, T>(v, constants);
    store_states(v, elements + first * T, lanes);
  }
}

// The slot of width T in Block's row: body() casts it back to the type of
// the kernel, which must be the body's own.
template <template <class, int> class Block, int T>
ErasedBody erased_body() {
  using Kernel = std::remove_const_t<decltype(Block<M31, T>::kernel)>;
  constexpr auto body = &Block<M31, T>::template run_packed<P>;
  static_assert(std::is_same_v<std::remove_const_t<decltype(body)>, Kernel>,
                "a block body has the signature of its kernel");
  return reinterpret_cast<ErasedBody>(body);
}

template <template <class, int> class Block, size_t... I>
void fill_row(ErasedBody (&row)[kWidths], std::index_sequence<I...>) {
  ((row[I] = erased_body<Block, int(supported_widths[I])>()), ...);
}

template <template <class, int> class... Blocks>
void fill_kernels(ErasedBody (&rows)[kKernels][kWidths], KernelList<Blocks...>) {
  (fill_row<Blocks>(rows[kernel_index<Blocks>], std::make_index_sequence<kWidths>{}), ...);
}

template <size_t... I>
void fill_permute(Bodies& b, std::index_sequence<I...>) {
  ((b.permute[I] = permute_states<int(supported_widths[I])>), ...);
}

Bodies make_table() {
  Bodies b{};
  b.path = kPath;
  b.packed_width = P::WIDTH;
  fill_kernels(b.kernels, Kernels{});
  fill_permute(b, std::make_index_sequence<kWidths>{});
  return b;
}

}  // namespace

const Bodies* M31_SIMD_TABLE_OF(M31_SIMD_PATH)() {
  static const Bodies table = make_table();
  return &table;
}

#endif

}  // namespace simd
}  // namespace poseidon2

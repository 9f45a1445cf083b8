// The built-in parameter sets of every width (generated into
// m31_parameters.h) looked up by width: the lookup of the constants
// lifecycle, and the host records of references, tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "fields/m31.h"
#include "poseidon2/m31_parameters.h"
#include "poseidon2/permutation.h"
#include "poseidon2/widths.h"

namespace poseidon2_constants_m31 {

namespace detail {
constexpr bool sets_are_the_supported_widths() {
  if (std::size(builtin_sets) != std::size(poseidon2::supported_widths)) return false;
  for (size_t i = 0; i < std::size(builtin_sets); ++i)
    if (builtin_sets[i].width != int(poseidon2::supported_widths[i])) return false;
  return true;
}
}  // namespace detail
static_assert(detail::sets_are_the_supported_widths(),
              "the generated sets must be those of poseidon2::supported_widths, in the same order");

// The set of one width; widths without a set yield nullptr.
inline const BuiltinSet* find_builtin_set(int width) {
  for (const BuiltinSet& s : builtin_sets)
    if (s.width == width) return &s;
  return nullptr;
}

// The built-in set of `width` as a parameter record whose pointers address
// the host tables, for permutations on the host (the record's pointers are
// mutable, but the permutation only reads through them). A width without a
// set gives a record of width 0 with null tables.
inline poseidon2::Poseidon2Constants<m31::M31> builtin_record(
    int width, poseidon2::MdsType mds = poseidon2::STANDARD_M4,
    poseidon2::DiffusionStrategy diffusion = poseidon2::STANDARD_DIFFUSION) {
  const BuiltinSet* set = find_builtin_set(width);
  if (set == nullptr) return {0, 0, 0, 0, nullptr, nullptr, mds, diffusion};
  return {width,
          set->alpha,
          set->internal_rounds,
          poseidon2::EXTERNAL_ROUNDS_DEFAULT,
          const_cast<m31::M31*>(set->round_constants),
          const_cast<m31::M31*>(set->mat_diag_m_1),
          mds,
          diffusion};
}

}  // namespace poseidon2_constants_m31

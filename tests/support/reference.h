// Host-side reference digests: the built-in parameter sets as host records,
// permuted with the same permutation the kernels use.
#pragma once

#include <cstdint>
#include <vector>

#include "fields/m31.h"
#include "poseidon2/builtin_sets.h"
#include "poseidon2/permutation.h"
#include "poseidon2/widths.h"

namespace reference {

using m31::M31;
using poseidon2::Poseidon2Constants;

// Every supported width, and the built-in set of one as a host record.
inline constexpr const auto& kWidths = poseidon2::supported_widths;
using poseidon2_constants_m31::builtin_record;

// Permutes `state` (width() lanes) in place with the record of its width.
inline void permute(std::vector<M31>& state, const Poseidon2Constants<M31>& c) {
  poseidon2::permute_lanes(state.data(), c);
}

// Batch digests: each record zero-padded to a state, permuted once, prefix kept.
inline std::vector<M31> hash_many(const std::vector<M31>& input, uint32_t n, uint32_t input_len,
                                  uint32_t output_len, const Poseidon2Constants<M31>& c) {
  std::vector<M31> out;
  for (uint32_t s = 0; s < n; ++s) {
    std::vector<M31> state(c.width, M31::zero());
    for (uint32_t j = 0; j < input_len; ++j) state[j] = input[uint64_t(s) * input_len + j];
    permute(state, c);
    out.insert(out.end(), state.begin(), state.begin() + output_len);
  }
  return out;
}

inline std::vector<M31> counting(uint64_t n, uint32_t start = 0) {
  std::vector<M31> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = M31::from_u32(uint32_t(start + i));
  return v;
}

}  // namespace reference

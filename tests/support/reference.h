// Host-side reference digests: the built-in parameter sets as host records,
// permuted with the same permutation the kernels use.
#pragma once

#include <cstdint>
#include <vector>

#include "fields/m31.h"
#include "poseidon2/builtin_sets.h"
#include "poseidon2/kernels/width_dispatch.h"
#include "poseidon2/permutation.h"

namespace reference {

using m31::M31;
using poseidon2::Poseidon2Constants;

inline constexpr uint32_t kWidths[] = {2, 3, 4, 8, 12, 16, 20, 24};

// The built-in set of a supported `width` as a record whose pointers address the host tables.
inline Poseidon2Constants<M31> builtin_record(uint32_t width, poseidon2::MdsType mds = poseidon2::STANDARD_M4,
                                              poseidon2::DiffusionStrategy diffusion = poseidon2::STANDARD_DIFFUSION) {
  const poseidon2_constants_m31::BuiltinSet* set = poseidon2_constants_m31::find_builtin_set(int(width));
  Poseidon2Constants<M31> c{};
  c.alpha = set->alpha;
  c.internal_rounds = set->internal_rounds;
  c.width = int32_t(width);
  c.external_rounds = poseidon2::EXTERNAL_ROUNDS_DEFAULT;
  c.round_constants = const_cast<M31*>(set->round_constants);
  c.internal_matrix_diag = const_cast<M31*>(set->mat_diag_m_1);
  c.mds_type = mds;
  c.diffusion = diffusion;
  return c;
}

// Permutes `state` (width() lanes) in place with the record of its width.
inline void permute(std::vector<M31>& state, const Poseidon2Constants<M31>& c) {
  poseidon2::with_width(uint32_t(c.width), [&](auto w) {
    constexpr int T = decltype(w)::value;
    M31 s[T];
    for (int i = 0; i < T; ++i) s[i] = state[i];
    poseidon2::permute<M31, T>(s, c);
    for (int i = 0; i < T; ++i) state[i] = s[i];
  });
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

// Host-side reference digests: the built-in parameter sets as host records,
// permuted with the same permutation the kernels use.
#pragma once

#include <cstdint>
#include <vector>

#include "fields/m31.h"
#include "poseidon2/m31_parameters.h"
#include "poseidon2/permutation.h"
#include "poseidon2/width_dispatch.h"

namespace reference {

using m31::M31;
using poseidon2::Poseidon2Constants;

inline constexpr uint32_t kWidths[] = {2, 3, 4, 8, 12, 16, 20, 24};

// The built-in set of `width` as a record whose pointers address the host tables.
inline Poseidon2Constants<M31> builtin_record(uint32_t width, poseidon2::MdsType mds = poseidon2::STANDARD_M4,
                                              poseidon2::DiffusionStrategy diffusion = poseidon2::STANDARD_DIFFUSION) {
  namespace t = poseidon2_constants_m31;
  Poseidon2Constants<M31> c{};
  const void* rc = nullptr;
  const void* diag = nullptr;
  auto set = [&](int32_t alpha, int32_t rounds, const void* r, const void* d) {
    c.alpha = alpha;
    c.internal_rounds = rounds;
    rc = r;
    diag = d;
  };
  switch (width) {
    case 2: set(t::t2::alpha, t::t2::internal_rounds, t::t2::round_constants, t::t2::mat_diag_m_1); break;
    case 3: set(t::t3::alpha, t::t3::internal_rounds, t::t3::round_constants, t::t3::mat_diag_m_1); break;
    case 4: set(t::t4::alpha, t::t4::internal_rounds, t::t4::round_constants, t::t4::mat_diag_m_1); break;
    case 8: set(t::t8::alpha, t::t8::internal_rounds, t::t8::round_constants, t::t8::mat_diag_m_1); break;
    case 12: set(t::t12::alpha, t::t12::internal_rounds, t::t12::round_constants, t::t12::mat_diag_m_1); break;
    case 16: set(t::t16::alpha, t::t16::internal_rounds, t::t16::round_constants, t::t16::mat_diag_m_1); break;
    case 20: set(t::t20::alpha, t::t20::internal_rounds, t::t20::round_constants, t::t20::mat_diag_m_1); break;
    case 24: set(t::t24::alpha, t::t24::internal_rounds, t::t24::round_constants, t::t24::mat_diag_m_1); break;
  }
  c.width = int32_t(width);
  c.external_rounds = poseidon2::EXTERNAL_ROUNDS_DEFAULT;
  c.round_constants = const_cast<M31*>(static_cast<const M31*>(rc));
  c.internal_matrix_diag = const_cast<M31*>(static_cast<const M31*>(diag));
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

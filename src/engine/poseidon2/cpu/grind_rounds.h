// The search's permutation of a block of candidates with the state in
// registers (register_permutation.h), host only. Candidates of one search
// differ only in the witness lane, and the first external layer is linear:
// after it a pack of candidates w .. w + K - 1 is the previous pack plus the
// layer's image of K in the witness lane, one modular addition per lane
// instead of the layer. The constants are converted and the diagonal matched
// once per block, the last external layer keeps only the tested lane (the
// compiler drops the rest), and the test is one vector compare.
#pragma once

#include <cstdint>
#include <type_traits>

#include "fields/m31.h"
#include "fields/packed/packed_m31.h"
#include "poseidon2/kernels/grind_job.h"
#include "poseidon2/permutation.h"
#include "poseidon2/register_permutation.h"

namespace poseidon2 {
namespace registers {

// Bit s set when lane s of v has the bits of mask all zero.
#if M31_PACKED_AVX512
__forceinline__ uint32_t low_bits_zero(m31::PackedM31Avx512 v, uint32_t mask) {
  return uint32_t(_mm512_testn_epi32_mask(v.v, _mm512_set1_epi32(int32_t(mask))));
}
#endif
#if M31_PACKED_AVX2
__forceinline__ uint32_t low_bits_zero(m31::PackedM31Avx2 v, uint32_t mask) {
  const __m256i zero = _mm256_cmpeq_epi32(_mm256_and_si256(v.v, _mm256_set1_epi32(int32_t(mask))), _mm256_setzero_si256());
  return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(zero)));
}
#endif

// The vector the search runs on: the packed type, or one part of an
// interleaved one, whose parts the register path permutes one at a time.
template <class P>
struct search_lanes {
  using type = P;
};
template <class V, int K>
struct search_lanes<m31::PackedM31Interleaved<V, K>> {
  using type = V;
};

// The lane the transcript's search tests: the last of the rate, half the width.
template <int T>
inline constexpr int kSearchOutput = T / 2 - 1;

// True for the searches this path serves (beside lane types with the
// register path and widths 4m): alpha 5, the output lane kSearchOutput and at
// least one full round after the partial ones. Inlined: a function of its
// own would be one symbol shared by every SIMD path's unit.
template <int T>
__forceinline__ bool serves_search(const GrindJob<m31::M31, T>& job, const Poseidon2Constants<m31::M31>& c) {
  return c.alpha == 5 && job.output == uint32_t(kSearchOutput<T>) && c.external_rounds - c.external_rounds / 2 >= 1;
}

// Candidates first .. first + count - 1 (below p) in packs of K, in order;
// the first hit lowers *found and ends the block.
template <class M4, class V, int T, class Internal>
__attribute__((noinline)) void search(const GrindJob<m31::M31, T>& job, uint32_t first, uint32_t count,
                                      uint32_t* found, const Poseidon2Constants<m31::M31>& c, const Internal& internal) {
  using m31::M31;
  constexpr int K = V::WIDTH;
  constexpr int O = kSearchOutput<T>;
  const int first_full = c.external_rounds / 2, partial = c.internal_rounds;
  const int last_full = c.external_rounds - first_full;
  const SignedConstants<V> table(c.round_constants, T * (first_full + last_full) + partial);

  // x: the first pack after the first external layer; step: the layer's image
  // of K in the witness lane. Lanes past p (the last block of a search that
  // reaches p - 1) wrap, and lanes past count are never tested.
  alignas(64) M31 lanes[K];
  for (int s = 0; s < K; ++s) lanes[s] = M31::from_u32((first + uint32_t(s)) % M31::P);
  V x[T], step[T];
  for (int i = 0; i < T; ++i) {
    x[i] = V(job.state[i]);
    step[i] = V(M31::zero());
  }
  x[job.position] = V::load(lanes);
  step[job.position] = V(M31::from_u32(uint32_t(K)));
  external<M4>(x);
  external<M4>(step);

  for (uint32_t done = 0; done < count; done += K) {
    const uint32_t base = first + done;
    if (base > load_found(found)) return;
    V s[T];
    for_lanes<T>([&](auto i) __attribute__((always_inline)) { s[i] = x[i]; });
    const int32_t* cm = table.words;
    rounds_after_external<M4>(s, cm, first_full, partial, last_full - 1, internal);
    for_lanes<T>([&](auto i) __attribute__((always_inline)) { s[i] = add_sbox5(s[i], cm[i]); });
    external<M4>(s);
    uint32_t hits = low_bits_zero(s[O], job.mask);
    if (count - done < uint32_t(K)) hits &= (uint32_t(1) << (count - done)) - 1;
    if (hits != 0) {
      lower_found(found, base + uint32_t(__builtin_ctz(hits)));
      return;
    }
    for_lanes<T>([&](auto i) __attribute__((always_inline)) { x[i] = x[i] + step[i]; });
  }
}

// The block's search on this path; false, with nothing done, for parameters
// it does not serve.
template <class V, int T>
bool search_block(const GrindJob<m31::M31, T>& job, uint32_t first, uint32_t count, uint32_t* found,
                  const Poseidon2Constants<m31::M31>& c) {
  if constexpr (!has_register_path<V>::value || T % 4 != 0) {
    return false;
  } else {
    if (!serves_search<T>(job, c)) return false;
    with_internal_layer<V, T>(c.internal_matrix_diag, [&](const auto& internal) __attribute__((always_inline)) {
      if (c.mds_type == CIRCULANT_M4)
        search<layers::CirculantM4, V>(job, first, count, found, c, internal);
      else
        search<layers::StandardM4, V>(job, first, count, found, c, internal);
    });
    return true;
  }
}

}  // namespace registers
}  // namespace poseidon2

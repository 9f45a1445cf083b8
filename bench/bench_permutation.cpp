// One scalar Poseidon2 permutation on the host with the built-in sets of
// widths 8, 16 and 24; each iteration is one permutation, so the reported
// time is nanoseconds per permutation.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "fields/m31.h"
#include "poseidon2/m31_parameters.h"
#include "poseidon2/permutation.h"

namespace {

using m31::M31;

template <int T, size_t R>
void BM_permute(benchmark::State& st, const M31 (&diag)[T], const M31 (&round_constants)[R],
                int32_t internal_rounds, int32_t alpha, poseidon2::MdsType mds) {
  // The record holds mutable pointers; the permutation only reads through them.
  poseidon2::Poseidon2Constants<M31> c;
  c.width = T;
  c.alpha = alpha;
  c.internal_rounds = internal_rounds;
  c.external_rounds = poseidon2::EXTERNAL_ROUNDS_DEFAULT;
  c.round_constants = const_cast<M31*>(round_constants);
  c.internal_matrix_diag = const_cast<M31*>(diag);
  c.mds_type = mds;
  c.diffusion = poseidon2::STANDARD_DIFFUSION;

  M31 state[T];
  for (int i = 0; i < T; ++i) state[i] = M31::from_u32(uint32_t(i));
  for (auto _ : st) {
    // Each permutation feeds the next, so none can be hoisted or skipped.
    poseidon2::permute(state, c);
    benchmark::DoNotOptimize(state);
  }
  st.SetItemsProcessed(st.iterations());
}

namespace t = poseidon2_constants_m31;
BENCHMARK_CAPTURE(BM_permute, width8, t::t8::mat_diag_m_1, t::t8::round_constants, t::t8::internal_rounds,
                  t::t8::alpha, poseidon2::STANDARD_M4);
BENCHMARK_CAPTURE(BM_permute, width16, t::t16::mat_diag_m_1, t::t16::round_constants, t::t16::internal_rounds,
                  t::t16::alpha, poseidon2::STANDARD_M4);
BENCHMARK_CAPTURE(BM_permute, width16_circulant, t::t16::mat_diag_m_1, t::t16::round_constants,
                  t::t16::internal_rounds, t::t16::alpha, poseidon2::CIRCULANT_M4);
BENCHMARK_CAPTURE(BM_permute, width24, t::t24::mat_diag_m_1, t::t24::round_constants, t::t24::internal_rounds,
                  t::t24::alpha, poseidon2::STANDARD_M4);

}  // namespace

BENCHMARK_MAIN();

// Permutations per second on one core, per width: the scalar element against
// m31::PackedM31 (the packed type this build targets), with the built-in
// parameter sets (and, for widths 16 and 24, a diagonal of signed powers of
// two). "items_per_second" is permutations per second in every
// case, so the rows of one width compare directly. The states_ rows add the
// move of a group of stored states into lanes and back.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fields/m31.h"
#include "fields/packed/packed_m31.h"
#include "poseidon2/m31_parameters.h"
#include "poseidon2/permutation.h"

namespace {

using m31::M31;
using m31::PackedM31;
using poseidon2::Poseidon2Constants;

template <size_t D, size_t R>
Poseidon2Constants<M31> record(int32_t alpha, int32_t internal_rounds, const M31 (&diag)[D], const M31 (&rc)[R]) {
  // The record holds mutable pointers; the permutation only reads through them.
  Poseidon2Constants<M31> c;
  c.width = int32_t(D);
  c.alpha = alpha;
  c.internal_rounds = internal_rounds;
  c.external_rounds = poseidon2::EXTERNAL_ROUNDS_DEFAULT;
  c.round_constants = const_cast<M31*>(rc);
  c.internal_matrix_diag = const_cast<M31*>(diag);
  c.mds_type = poseidon2::STANDARD_M4;
  c.diffusion = poseidon2::STANDARD_DIFFUSION;
  return c;
}

template <int T>
Poseidon2Constants<M31> builtin() {
  namespace t = poseidon2_constants_m31;
  if constexpr (T == 2) return record(t::t2::alpha, t::t2::internal_rounds, t::t2::mat_diag_m_1, t::t2::round_constants);
  if constexpr (T == 3) return record(t::t3::alpha, t::t3::internal_rounds, t::t3::mat_diag_m_1, t::t3::round_constants);
  if constexpr (T == 4) return record(t::t4::alpha, t::t4::internal_rounds, t::t4::mat_diag_m_1, t::t4::round_constants);
  if constexpr (T == 8) return record(t::t8::alpha, t::t8::internal_rounds, t::t8::mat_diag_m_1, t::t8::round_constants);
  if constexpr (T == 12)
    return record(t::t12::alpha, t::t12::internal_rounds, t::t12::mat_diag_m_1, t::t12::round_constants);
  if constexpr (T == 16)
    return record(t::t16::alpha, t::t16::internal_rounds, t::t16::mat_diag_m_1, t::t16::round_constants);
  if constexpr (T == 20)
    return record(t::t20::alpha, t::t20::internal_rounds, t::t20::mat_diag_m_1, t::t20::round_constants);
  if constexpr (T == 24)
    return record(t::t24::alpha, t::t24::internal_rounds, t::t24::mat_diag_m_1, t::t24::round_constants);
}

template <class E, int T>
void seed(E (&state)[T]) {
  for (int i = 0; i < T; ++i) state[i] = E(M31::from_u32(uint32_t(i)));
}

// Each permutation feeds the next, so none can be hoisted or skipped.
template <int T>
void BM_scalar(benchmark::State& st) {
  const Poseidon2Constants<M31> c = builtin<T>();
  M31 state[T];
  seed(state);
  for (auto _ : st) {
    poseidon2::permute(state, c);
    benchmark::DoNotOptimize(state);
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}

template <int T>
void permute_packed(benchmark::State& st, const Poseidon2Constants<M31>& c) {
  PackedM31 state[T];
  seed(state);
  for (auto _ : st) {
    poseidon2::permute(state, c);
    benchmark::DoNotOptimize(state);
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * PackedM31::WIDTH);
}

template <int T>
void BM_packed(benchmark::State& st) {
  permute_packed<T>(st, builtin<T>());
}

template <int T>
void BM_packed_states(benchmark::State& st) {
  const Poseidon2Constants<M31> c = builtin<T>();
  std::vector<M31> states(T * PackedM31::WIDTH);
  for (size_t i = 0; i < states.size(); ++i) states[i] = M31::from_u32(uint32_t(i));
  for (auto _ : st) {
    PackedM31 v[T];
    load_states(v, states.data(), PackedM31::WIDTH);
    poseidon2::permute(v, c);
    store_states(v, states.data(), PackedM31::WIDTH);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * PackedM31::WIDTH);
}

// The external parameter sets of tests/vectors (widths 16 and 24): the
// built-in round constants, CIRCULANT_M4, and an internal diagonal of -2 and
// powers of two, which the packed types apply by rotation.
constexpr uint32_t P = 0x7FFFFFFFu;
constexpr uint32_t shift_diag16[16] = {P - 2, 1, 2, 4, 8, 16, 32, 64, 128, 256, 1024, 4096, 8192, 16384, 32768, 65536};
constexpr uint32_t shift_diag24[24] = {P - 2, 1,     2,     4,      8,      16,     32,      64,
                                       128,   256,   512,   1024,   2048,   4096,   8192,    16384,
                                       32768, 65536, 131072, 262144, 524288, 1048576, 2097152, 4194304};

template <int T>
void BM_packed_shift_diagonal(benchmark::State& st) {
  const uint32_t* words = T == 16 ? shift_diag16 : shift_diag24;
  M31 diag[T];
  for (int i = 0; i < T; ++i) diag[i] = M31::from_u32(words[i]);
  Poseidon2Constants<M31> c = builtin<T>();
  c.internal_matrix_diag = diag;
  c.mds_type = poseidon2::CIRCULANT_M4;
  permute_packed<T>(st, c);
}

// Rows grouped by width: scalar, packed, packed with the state moves.
template <int T>
void register_width() {
  const std::string width = "/T" + std::to_string(T);
  benchmark::RegisterBenchmark(("scalar" + width).c_str(), BM_scalar<T>);
  benchmark::RegisterBenchmark(("packed" + width).c_str(), BM_packed<T>);
  benchmark::RegisterBenchmark(("packed_states" + width).c_str(), BM_packed_states<T>);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_width<2>();
  register_width<3>();
  register_width<4>();
  register_width<8>();
  register_width<12>();
  register_width<16>();
  register_width<20>();
  register_width<24>();
  benchmark::RegisterBenchmark("packed_shift_diagonal/T16", BM_packed_shift_diagonal<16>);
  benchmark::RegisterBenchmark("packed_shift_diagonal/T24", BM_packed_shift_diagonal<24>);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

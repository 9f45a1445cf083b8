// Permutations per second on one core, per width: the scalar element against
// m31::PackedM31 (the packed type this build targets), with the built-in
// parameter sets (and, for widths 16 and 24, a diagonal of signed powers of
// two). "items_per_second" is permutations per second in every
// case, so the rows of one width compare directly. The states_ rows add the
// move of a group of stored states into lanes and back; the path rows run the
// library's permutation on the SIMD path chosen at run time (cpu backend
// only: the cuda backend has no SIMD paths).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fields/m31.h"
#include "fields/packed/packed_m31.h"
#include "poseidon2/builtin_sets.h"
#include "poseidon2/permutation.h"
#include "poseidon2/widths.h"
#ifndef M31_BACKEND_CUDA
#include "poseidon2/cpu/simd_paths.h"
#endif

namespace {

using m31::M31;
using m31::PackedM31;
using poseidon2::Poseidon2Constants;
using poseidon2_constants_m31::builtin_record;

template <class E, int T>
void seed(E (&state)[T]) {
  for (int i = 0; i < T; ++i) state[i] = E(M31::from_u32(uint32_t(i)));
}

// Each permutation feeds the next, so none can be hoisted or skipped.
template <int T>
void BM_scalar(benchmark::State& st) {
  const Poseidon2Constants<M31> c = builtin_record(T);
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
  permute_packed<T>(st, builtin_record(T));
}

template <int T>
void BM_packed_states(benchmark::State& st) {
  const Poseidon2Constants<M31> c = builtin_record(T);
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

// The built-in record of width T with the diagonal above (held in `diag`)
// and the circulant block: the shape of Plonky3's set.
template <int T>
Poseidon2Constants<M31> shift_diagonal_record(M31 (&diag)[T]) {
  const uint32_t* words = T == 16 ? shift_diag16 : shift_diag24;
  for (int i = 0; i < T; ++i) diag[i] = M31::from_u32(words[i]);
  Poseidon2Constants<M31> c = builtin_record(T);
  c.internal_matrix_diag = diag;
  c.mds_type = poseidon2::CIRCULANT_M4;
  return c;
}

template <int T>
void BM_packed_shift_diagonal(benchmark::State& st) {
  M31 diag[T];
  permute_packed<T>(st, shift_diagonal_record(diag));
}

#ifndef M31_BACKEND_CUDA
// The library's packed permutation on the SIMD path chosen at run time
// (M31_SIMD forces one), state moves included: what the block bodies run,
// whatever flags this benchmark was built with.
template <int T>
void permute_path(benchmark::State& st, const Poseidon2Constants<M31>& c) {
  const poseidon2::simd::Bodies& path = poseidon2::simd::bodies();
  std::vector<uint32_t> states(static_cast<size_t>(T * path.packed_width));
  for (size_t i = 0; i < states.size(); ++i) states[i] = uint32_t(i);
  for (auto _ : st) {
    path.permute[poseidon2::width_index(T)](states.data(), uint64_t(path.packed_width), c);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * path.packed_width);
  st.SetLabel(poseidon2::simd::path_name(path.path));
}

template <int T>
void BM_path(benchmark::State& st) {
  permute_path<T>(st, builtin_record(T));
}

template <int T>
void BM_path_shift_diagonal(benchmark::State& st) {
  M31 diag[T];
  permute_path<T>(st, shift_diagonal_record(diag));
}
#endif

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
  poseidon2::for_each_width([](auto w) { register_width<decltype(w)::value>(); });
  benchmark::RegisterBenchmark("packed_shift_diagonal/T16", BM_packed_shift_diagonal<16>);
  benchmark::RegisterBenchmark("packed_shift_diagonal/T24", BM_packed_shift_diagonal<24>);
#ifndef M31_BACKEND_CUDA
  benchmark::RegisterBenchmark("path/T16", BM_path<16>);
  benchmark::RegisterBenchmark("path/T24", BM_path<24>);
  benchmark::RegisterBenchmark("path_shift_diagonal/T16", BM_path_shift_diagonal<16>);
  benchmark::RegisterBenchmark("path_shift_diagonal/T24", BM_path_shift_diagonal<24>);
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

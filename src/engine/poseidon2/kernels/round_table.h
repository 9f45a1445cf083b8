// The permutation's tables as a kernel parameter. Kernel parameters live in
// the constant bank, so the rounds read a constant as an operand of the
// instruction that uses it (or, in a loop, with one uniform load for two
// words), never with a load per thread from global memory; the diagonal is
// read the same way in every partial round and takes no register.
#pragma once

#include <cstdint>
#include <type_traits>

#include "gpu-utils/runtime.h"
#include "poseidon2/permutation.h"

namespace poseidon2 {

template <class S>
struct RoundTable {
  // The diagonal and the round constants together. The parameters of a
  // launch may take 4 KiB on every device; this leaves room for the others.
  static constexpr int kWords = 960;

  int32_t external_rounds;
  int32_t internal_rounds;
  // The diagonal (width words), then the round constants in the record's
  // order.
  S words[kWords];
};

// Fills `table` from a record whose tables are host memory. False, and the
// table untouched, when they do not fit; the kernels then read the record's
// device tables instead.
template <class S>
bool fill_round_table(const Poseidon2Constants<S>& host, RoundTable<S>& table) {
  const int64_t width = host.width, full = host.external_rounds, partial = host.internal_rounds;
  if (width <= 0 || full < 0 || partial < 0 || width * (1 + full) + partial > RoundTable<S>::kWords) return false;
  S* w = table.words;
  for (int64_t i = 0; i < width; ++i) *w++ = host.internal_matrix_diag[i];
  for (int64_t i = 0; i < full * width + partial; ++i) *w++ = host.round_constants[i];
  table.external_rounds = host.external_rounds;
  table.internal_rounds = host.internal_rounds;
  return true;
}

namespace detail {

// Where the rounds of a table find their constants (see RecordRounds). Each
// count is int for the table's own count, or a compile-time count (an
// integral_constant) for a fixed schedule, whose loops then unroll and whose
// constants all sit at offsets known to the compiler. The constants are
// read through the table itself rather than a pointer kept aside, so that
// on the device a loop's index stays a uniform value.
template <class S, int T, class Full, class Partial>
struct TableRounds {
  const RoundTable<S>& t;
  Full first_full;
  Partial partial;
  Full last_full;

  __host__ __device__ __forceinline__ explicit TableRounds(const RoundTable<S>& table)
      : t(table),
        first_full(count<Full>(table.external_rounds / 2)),
        partial(count<Partial>(table.internal_rounds)),
        last_full(count<Full>(table.external_rounds - table.external_rounds / 2)) {}
  __host__ __device__ __forceinline__ const S* at(int k) const { return &t.words[T + k]; }

 private:
  template <class Count>
  static __host__ __device__ __forceinline__ Count count(int n) {
    if constexpr (std::is_same_v<Count, int>) {
      return n;
    } else {
      (void)n;  // the dispatch checked that the table has this schedule
      return Count{};
    }
  }
};

}  // namespace detail
}  // namespace poseidon2

// Moving the records of up to K consecutive GPU threads between memory and
// one packed state (lane s of vector i is lane i of thread s's state), with
// the run-time lengths and strides of the kernels. Only the first `count`
// records are read or written, so a partial pack at the end of a batch
// touches nothing past it; vector lanes of absent records are zero.
// Host-only: the cpu device's block bodies use it.
#pragma once

#include <cstdint>

#include "fields/m31.h"
#include "fields/packed/packed_m31.h"

namespace poseidon2 {
namespace packed {

using m31::M31;

// (column[0], column[stride], ...) for the first count lanes, zero beyond.
template <class P>
inline P load_column(const M31* column, uint64_t stride, int count) {
  alignas(64) M31 lanes[P::WIDTH];
  for (int s = 0; s < P::WIDTH; ++s) lanes[s] = s < count ? column[s * stride] : M31::zero();
  return P::load(lanes);
}

// v[i] = (records[i], records[stride + i], ...) for i < min(len, T); the
// other vectors are zero. Record s starts at records + s * stride. Plain
// loads even for whole states back to back: on Zen 1 they take half the time
// of m31::load_states, whose masked gathers are slow there.
template <class P, int T>
inline void load_records(P (&v)[T], const M31* records, uint64_t stride, uint32_t len, int count) {
  for (int i = 0; i < T; ++i) v[i] = uint32_t(i) < len ? load_column<P>(records + i, stride, count) : P(M31::zero());
}

// records[s * stride + i] = lane s of v[i] for i < min(len, T), s < count.
template <class P, int T>
inline void store_records(const P (&v)[T], M31* records, uint64_t stride, uint32_t len, int count) {
  alignas(64) M31 column[P::WIDTH];
  for (int i = 0; i < T && uint32_t(i) < len; ++i) {
    v[i].store(column);
    for (int s = 0; s < count; ++s) records[s * stride + i] = column[s];
  }
}

// Zeroes vector lanes [count, K) of every lane of the state.
template <class P, int T>
inline void clear_lanes_from(P (&v)[T], int count) {
  alignas(64) M31 lanes[P::WIDTH];
  for (int i = 0; i < T; ++i) {
    v[i].store(lanes);
    for (int s = count; s < P::WIDTH; ++s) lanes[s] = M31::zero();
    v[i] = P::load(lanes);
  }
}

}  // namespace packed
}  // namespace poseidon2

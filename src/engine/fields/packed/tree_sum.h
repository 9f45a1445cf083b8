// The sum of an array of packed vectors as a balanced tree of + at compile
// time: K - 1 additions, log2(K) deep, every partial sum canonical.
#pragma once

#include "gpu-utils/runtime.h"

namespace m31 {
namespace tree_sum_detail {

template <int FIRST, int COUNT, class V, int K>
__forceinline__ V sum_range(const V (&x)[K]) {
  if constexpr (COUNT == 1) {
    return x[FIRST];
  } else {
    return sum_range<FIRST, COUNT / 2>(x) + sum_range<FIRST + COUNT / 2, COUNT - COUNT / 2>(x);
  }
}

}  // namespace tree_sum_detail

template <class V, int K>
__forceinline__ V tree_sum(const V (&x)[K]) {
  static_assert(K >= 1, "tree_sum needs a term");
  return tree_sum_detail::sum_range<0, K>(x);
}

}  // namespace m31

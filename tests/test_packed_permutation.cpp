// The permutation over packed lanes against the scalar permutation, state by
// state and word for word: every width, both 4x4 blocks, every S-box exponent,
// with full and partial groups of states moved in and out by
// load_states/store_states as the kernels do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "poseidon2/builtin_sets.h"
#include "fields/m31.h"
#include "fields/packed/packed_m31.h"
#include "packed_types.h"
#include "poseidon2/permutation.h"

using poseidon2_constants_m31::BuiltinSet;
using poseidon2_constants_m31::builtin_sets;
using poseidon2_constants_m31::find_builtin_set;

namespace {

using m31::M31;
using poseidon2::Poseidon2Constants;
constexpr uint32_t P = 0x7FFFFFFFu;

// Round constants and diagonal in host memory, addressed by the record.
struct HostParameters {
  std::vector<M31> round_constants;
  std::vector<M31> diag;
  Poseidon2Constants<M31> record{};
};

HostParameters make_parameters(int width, int32_t alpha, int32_t internal_rounds, poseidon2::MdsType mds,
                               const M31* rc, size_t rc_len, const M31* diag) {
  HostParameters h;
  h.round_constants.assign(rc, rc + rc_len);
  h.diag.assign(diag, diag + width);
  h.record.width = width;
  h.record.alpha = alpha;
  h.record.internal_rounds = internal_rounds;
  h.record.external_rounds = poseidon2::EXTERNAL_ROUNDS_DEFAULT;
  h.record.round_constants = h.round_constants.data();
  h.record.internal_matrix_diag = h.diag.data();
  h.record.mds_type = mds;
  h.record.diffusion = poseidon2::STANDARD_DIFFUSION;
  return h;
}

std::vector<M31> random_words(size_t n, std::mt19937& rng) {
  std::uniform_int_distribution<uint32_t> canonical(0, P - 1);
  std::vector<M31> w(n);
  for (M31& x : w) x = M31::from_u32(canonical(rng));
  return w;
}

// Permutes n states with the scalar element and, W at a time with a partial
// last group, with V; returns the first differing word, or nothing.
template <class V, int T>
std::string mismatch(const Poseidon2Constants<M31>& c, const std::vector<M31>& states) {
  constexpr int W = V::WIDTH;
  const int n = int(states.size()) / T;
  std::vector<M31> want(states), got(states.size(), M31::zero());
  for (int s = 0; s < n; ++s) {
    M31 state[T];
    std::copy_n(&want[size_t(s) * T], T, state);
    poseidon2::permute(state, c);
    std::copy_n(state, T, &want[size_t(s) * T]);
  }
  for (int first = 0; first < n; first += W) {
    const int count = std::min(W, n - first);
    V v[T];
    load_states(v, &states[size_t(first) * T], count);
    poseidon2::permute(v, c);
    store_states(v, &got[size_t(first) * T], count);
  }
  std::ostringstream out;
  for (size_t w = 0; w < states.size() && out.tellp() == 0; ++w)
    if (got[w].value() != want[w].value())
      out << "T=" << T << " alpha=" << c.alpha << " mds=" << c.mds_type << " state " << w / T << " lane " << w % T
          << ": got " << got[w].value() << ", want " << want[w].value();
  return out.str();
}

template <class V, int T>
void check_width(std::mt19937& rng) {
  const BuiltinSet* set = find_builtin_set(T);
  ASSERT_NE(set, nullptr);
  // Two full groups and a partial one; the first states are all zero and all
  // p - 1, the rest random.
  const int n = 2 * V::WIDTH + 3;
  std::vector<M31> states = random_words(size_t(n) * T, rng);
  std::fill_n(states.begin(), T, M31::zero());
  std::fill_n(states.begin() + T, T, M31::from_u32(P - 1));

  for (poseidon2::MdsType mds : {poseidon2::STANDARD_M4, poseidon2::CIRCULANT_M4}) {
    const HostParameters builtin = make_parameters(T, set->alpha, set->internal_rounds, mds, set->round_constants,
                                                   set->round_constants_len, set->mat_diag_m_1);
    ASSERT_EQ((mismatch<V, T>(builtin.record, states)), "") << "built-in set";
    // Built-in round counts with random constants and diagonal, every alpha.
    const size_t rc_len = size_t(T) * poseidon2::EXTERNAL_ROUNDS_DEFAULT + size_t(set->internal_rounds);
    const std::vector<M31> rc = random_words(rc_len, rng), diag = random_words(T, rng);
    for (int32_t alpha : {3, 5, 7, 11}) {
      const HostParameters random = make_parameters(T, alpha, set->internal_rounds, mds, rc.data(), rc_len, diag.data());
      ASSERT_EQ((mismatch<V, T>(random.record, states)), "") << "random constants";
    }
  }
}

template <class V>
class PackedPermutation : public ::testing::Test {};
TYPED_TEST_SUITE(PackedPermutation, PermutationPackedTypes);

TYPED_TEST(PackedPermutation, EveryLaneMatchesTheScalarPermutation) {
  std::mt19937 rng(2024);
  check_width<TypeParam, 2>(rng);
  check_width<TypeParam, 3>(rng);
  check_width<TypeParam, 4>(rng);
  check_width<TypeParam, 8>(rng);
  check_width<TypeParam, 12>(rng);
  check_width<TypeParam, 16>(rng);
  check_width<TypeParam, 20>(rng);
  check_width<TypeParam, 24>(rng);
}

}  // namespace

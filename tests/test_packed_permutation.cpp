// The permutation over packed lanes against the scalar permutation, state by
// state and word for word: every width, both 4x4 blocks, every S-box exponent,
// diagonals of +-2^k (rotations on the packed side) and the reference
// diagonals with compile-time shifts, with full and partial groups of states
// moved in and out by load_states/store_states.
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
#include "poseidon2/shift_diagonal.h"
#include "poseidon2/widths.h"

using poseidon2_constants_m31::BuiltinSet;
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

// Entries 2^k and p - 2^k with random k, the ends 1, -1, 2^30 and -2^30 first.
std::vector<M31> random_shift_diagonal(int width, std::mt19937& rng) {
  std::uniform_int_distribution<int> shift(0, 30);
  std::vector<M31> d(static_cast<size_t>(width));
  const uint32_t ends[4] = {1, P - 1, 1u << 30, P - (1u << 30)};
  for (int i = 0; i < width; ++i) {
    const uint32_t power = 1u << shift(rng);
    d[size_t(i)] = M31::from_u32(i < 4 ? ends[i] : (rng() & 1) ? power : P - power);
  }
  return d;
}

// -2 and the powers of two of tests/vectors/external_m31_w16.json and _w24,
// with entry `lane` replaced by `word` when lane >= 0.
std::vector<M31> reference_diagonal(int width, int lane, uint32_t word) {
  const std::vector<int> shifts16 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 13, 14, 15, 16};
  std::vector<M31> d{M31::from_u32(P - 2)};
  for (int i = 1; i < width; ++i) d.push_back(M31::from_u32(1u << (width == 16 ? shifts16[size_t(i - 1)] : i - 1)));
  if (lane >= 0) d[size_t(lane)] = M31::from_u32(word);
  return d;
}

struct ReferenceVariant {
  const char* name;
  int lane;
  uint32_t word;
};
const ReferenceVariant reference_variants[] = {
    {"reference diagonal", -1, 0},
    {"reference diagonal with +2 first", 0, 2},
    {"reference diagonal with -4 first", 0, P - 4},
    {"reference diagonal with a negative power last", 15, P - (1u << 16)},
    {"reference diagonal with 2^30 in lane 1", 1, 1u << 30},
    {"reference diagonal with a 3", 7, 3},
};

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
    ASSERT_EQ((mismatch<V, T>(poseidon2_constants_m31::builtin_record(T, mds), states)), "") << "built-in set";
    // Built-in round counts with random constants and diagonal, every alpha.
    const size_t rc_len = size_t(T) * poseidon2::EXTERNAL_ROUNDS_DEFAULT + size_t(set->internal_rounds);
    const std::vector<M31> rc = random_words(rc_len, rng), diag = random_words(T, rng);
    for (int32_t alpha : {3, 5, 7, 11}) {
      const HostParameters random = make_parameters(T, alpha, set->internal_rounds, mds, rc.data(), rc_len, diag.data());
      ASSERT_EQ((mismatch<V, T>(random.record, states)), "") << "random constants";
    }
    // A schedule longer than the register path's table on the stack, and
    // round constants 0 and p - 1, the ends of its signed form.
    if constexpr (T == 16) {
      const int32_t long_rounds = 1100;
      std::vector<M31> long_rc = random_words(size_t(T) * poseidon2::EXTERNAL_ROUNDS_DEFAULT + long_rounds, rng);
      for (size_t i = 0; i < long_rc.size(); i += 3) long_rc[i] = M31::from_u32(i % 2 ? P - 1 : 0);
      const HostParameters h =
          make_parameters(T, set->alpha, long_rounds, mds, long_rc.data(), long_rc.size(), diag.data());
      ASSERT_EQ((mismatch<V, T>(h.record, states)), "") << "long schedule";
    }
    // A diagonal of +-2^k, which the packed types apply by rotation while the
    // scalar permutation multiplies.
    if constexpr (T >= 4) {
      const std::vector<M31> shifts = random_shift_diagonal(T, rng);
      poseidon2::ShiftDiagonal<T> read;
      ASSERT_TRUE(poseidon2::read_shift_diagonal(shifts.data(), read));
      const HostParameters rotated =
          make_parameters(T, set->alpha, set->internal_rounds, mds, rc.data(), rc_len, shifts.data());
      ASSERT_EQ((mismatch<V, T>(rotated.record, states)), "") << "+-2^k diagonal";
    }
    // The reference diagonals (-2, then powers of two), whose shifts the
    // vector types fix at compile time, and near misses of them.
    if constexpr (T == 16 || T == 24) {
      for (const ReferenceVariant& variant : reference_variants) {
        const std::vector<M31> d = reference_diagonal(T, variant.lane, variant.word);
        const HostParameters h = make_parameters(T, set->alpha, set->internal_rounds, mds, rc.data(), rc_len, d.data());
        ASSERT_EQ((mismatch<V, T>(h.record, states)), "") << variant.name;
      }
    }
  }
}

template <class V>
class PackedPermutation : public ::testing::Test {};
TYPED_TEST_SUITE(PackedPermutation, PermutationPackedTypes);

TYPED_TEST(PackedPermutation, EveryLaneMatchesTheScalarPermutation) {
  std::mt19937 rng(2024);
  poseidon2::for_each_width([&](auto w) { check_width<TypeParam, decltype(w)::value>(rng); });
}

// Which diagonals count as +-2^k: only those whose every entry is one.
TEST(ShiftDiagonal, ReadsOnlyDiagonalsOfSignedPowersOfTwo) {
  const auto fe = [](uint32_t v) { return M31::from_u32(v); };
  struct Case {
    const char* name;
    std::vector<M31> diag;
    bool applies;
    std::vector<int> shift;
    std::vector<bool> negative;
  };
  const Case cases[] = {
      {"powers, both signs and the ends", {fe(1), fe(P - 1), fe(1u << 30), fe(P - (1u << 30))}, true, {0, 0, 30, 30},
       {false, true, false, true}},
      {"-2, 1, 2, 4", {fe(P - 2), fe(1), fe(2), fe(4)}, true, {1, 0, 1, 2}, {true, false, false, false}},
      {"a zero entry", {fe(1), fe(2), fe(0), fe(4)}, false, {}, {}},
      {"3 is no power", {fe(1), fe(2), fe(3), fe(4)}, false, {}, {}},
      {"-3 is no power either", {fe(1), fe(2), fe(P - 3), fe(4)}, false, {}, {}},
      {"the built-in width-4 diagonal",
       std::vector<M31>(find_builtin_set(4)->mat_diag_m_1, find_builtin_set(4)->mat_diag_m_1 + 4), false, {}, {}},
  };
  for (const Case& c : cases) {
    poseidon2::ShiftDiagonal<4> d;
    ASSERT_EQ(poseidon2::read_shift_diagonal(c.diag.data(), d), c.applies) << c.name;
    for (size_t i = 0; i < c.shift.size(); ++i) {
      EXPECT_EQ(d.shift[i], c.shift[i]) << c.name << " entry " << i;
      EXPECT_EQ(d.negative[i], c.negative[i]) << c.name << " entry " << i;
    }
  }
}

}  // namespace

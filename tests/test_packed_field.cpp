// Packed M31 types: every operation of every packed type this build has
// against the scalar element, lane by lane and word for word (the lane sum:
// the scalar value in canonical form), and the moves between stored states
// and lane vectors.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fields/m31.h"
#include "fields/packed/packed_m31.h"
#include "packed_types.h"

namespace {

using m31::M31;
constexpr uint32_t P = 0x7FFFFFFFu;
constexpr uint32_t TWO_31 = 1u << 31;

M31 fe(uint32_t v) { return M31::from_u32(v); }

const std::vector<uint32_t>& boundary_values() {
  static const std::vector<uint32_t> v = {
      0, 1, 2, 3, 5, 1u << 16, (1u << 30) - 1, 1u << 30, (1u << 30) + 1, 1234567891, P - 3, P - 2, P - 1};
  return v;
}

template <class V>
V pack(const uint32_t* words) {
  M31 lanes[V::WIDTH];
  for (int i = 0; i < V::WIDTH; ++i) lanes[i] = fe(words[i]);
  return V::load(lanes);
}

// Describes the first lane where got differs from want(lane), or nothing.
template <class V, class Want>
void compare_lanes(std::ostringstream& out, const char* op, const V& got, Want want) {
  for (int i = 0; i < V::WIDTH && out.tellp() == 0; ++i) {
    const uint32_t g = got.lane(i).value(), w = want(i).value();
    if (g != w) out << op << " lane " << i << " (" << want.describe(i) << "): got " << g << ", want " << w;
  }
}

// Lane-wise operands a, b and the scalar result of op on lane i.
template <class F>
struct ScalarResult {
  const uint32_t* a;
  const uint32_t* b;
  F f;
  M31 operator()(int i) const { return f(fe(a[i]), fe(b[i])); }
  std::string describe(int i) const { return "a=" + std::to_string(a[i]) + " b=" + std::to_string(b[i]); }
};
template <class F>
ScalarResult<F> scalar(const uint32_t* a, const uint32_t* b, F f) {
  return {a, b, f};
}

// True for the vector types with a fused round-constant addition and S-box,
// and a fused multiply-add by a broadcast word.
template <class V, class = void>
struct has_add_sbox5 : std::false_type {};
template <class V>
struct has_add_sbox5<V, std::void_t<decltype(add_sbox5(std::declval<V>(), int32_t{}))>> : std::true_type {};
template <class V, class = void>
struct has_mul_add_by_broadcast : std::false_type {};
template <class V>
struct has_mul_add_by_broadcast<
    V, std::void_t<decltype(mul_add_by_broadcast(std::declval<V>(), std::declval<V>(), std::declval<V>()))>>
    : std::true_type {};

// Every binary and unary operation on canonical lanes a, b.
template <class V>
std::string mismatch(const uint32_t* a, const uint32_t* b) {
  std::ostringstream out;
  const V x = pack<V>(a), y = pack<V>(b);
  compare_lanes(out, "a + b", x + y, scalar(a, b, [](M31 u, M31 v) { return u + v; }));
  compare_lanes(out, "a * b", x * y, scalar(a, b, [](M31 u, M31 v) { return u * v; }));
  compare_lanes(out, "dbl(a)", dbl(x), scalar(a, b, [](M31 u, M31) { return dbl(u); }));
  compare_lanes(out, "a - b", x - y, scalar(a, b, [](M31 u, M31 v) {
                  return fe(uint32_t((uint64_t(u.value()) + P - v.value()) % P));
                }));
  // Rotations: the ends of the shift range and one that moves with the operands.
  for (int k : {0, 1, 30, int(a[0] % 31)})
    compare_lanes(out, "mul_pow2(a, k)", mul_pow2(x, k), scalar(a, b, [k](M31 u, M31) { return u * fe(1u << k); }));
  for (int alpha : {3, 5, 7, 11})
    compare_lanes(out, "pow_alpha(a)", pow_alpha(x, alpha), scalar(a, b, [alpha](M31 u, M31) { return pow_alpha(u, alpha); }));
  if constexpr (has_add_sbox5<V>::value) {
    // (a + c)^5 with one constant c = b[0] for every lane, passed as c - p.
    const M31 c = fe(b[0]);
    compare_lanes(out, "add_sbox5(a, c - p)", add_sbox5(x, int32_t(b[0] - P)),
                  scalar(a, b, [c](M31 u, M31) { return pow_alpha(u + c, 5); }));
  }
  if constexpr (has_mul_add_by_broadcast<V>::value) {
    // a * d + b with one word d = a[0] in every lane.
    const M31 d = fe(a[0]);
    compare_lanes(out, "mul_add_by_broadcast(a, d, b)", mul_add_by_broadcast(x, V(d), y),
                  scalar(a, b, [d](M31 u, M31 v) { return u * d + v; }));
  }
  uint32_t want_eq = 0;
  for (int i = 0; i < V::WIDTH; ++i) want_eq |= uint32_t(a[i] == b[i]) << i;
  if (out.tellp() == 0 && lane_eq(x, y) != want_eq) out << "lane_eq: got " << lane_eq(x, y) << ", want " << want_eq;
  return out.str();
}

template <class V>
class PackedField : public ::testing::Test {};

TYPED_TEST_SUITE(PackedField, PackedTypes);

// Every ordered pair of boundary values, in every lane position.
TYPED_TEST(PackedField, OperationsMatchScalarOnBoundaryPairsInEveryLane) {
  constexpr int W = TypeParam::WIDTH;
  const std::vector<uint32_t>& v = boundary_values();
  std::vector<uint32_t> as, bs;
  for (uint32_t a : v)
    for (uint32_t b : v) as.push_back(a), bs.push_back(b);
  const size_t n = as.size();
  for (size_t start = 0; start < n; ++start) {
    uint32_t a[W], b[W];
    for (int i = 0; i < W; ++i) a[i] = as[(start + i) % n], b[i] = bs[(start + i) % n];
    ASSERT_EQ(mismatch<TypeParam>(a, b), "");
  }
}

TYPED_TEST(PackedField, OperationsMatchScalarOnRandomOperands) {
  constexpr int W = TypeParam::WIDTH;
  std::mt19937 rng(31);
  std::uniform_int_distribution<uint32_t> canonical(0, P - 1);
  for (int n = 0; n < (1 << 17); ++n) {
    uint32_t a[W], b[W];
    for (int i = 0; i < W; ++i) a[i] = canonical(rng), b[i] = canonical(rng);
    ASSERT_EQ(mismatch<TypeParam>(a, b), "");
  }
}

TYPED_TEST(PackedField, BroadcastLoadAndStore) {
  constexpr int W = TypeParam::WIDTH;
  for (uint32_t s : boundary_values()) {
    const TypeParam b(fe(s));
    for (int i = 0; i < W; ++i) ASSERT_EQ(b.lane(i).value(), s);
  }
  // Unaligned on purpose: one word past an aligned start.
  std::vector<M31> buf(2 * W + 1);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = fe(uint32_t(1000 + i));
  const TypeParam x = TypeParam::load(buf.data() + 1);
  for (int i = 0; i < W; ++i) EXPECT_EQ(x.lane(i).value(), 1001u + i);
  x.store(buf.data() + W + 1);
  for (int i = 0; i < W; ++i) EXPECT_EQ(buf[W + 1 + i].value(), 1001u + i);
  EXPECT_EQ(buf[W].value(), 1000u + W) << "store wrote before its start";
}

// Lane l of every term follows its own pattern, so a lane that borrowed from
// a neighbour would show.
template <class V, int K>
std::string lane_sum_mismatch(const uint32_t (&terms)[K][V::WIDTH]) {
  V x[K];
  for (int k = 0; k < K; ++k) x[k] = pack<V>(terms[k]);
  const V got = lane_sum(x);
  std::ostringstream out;
  for (int i = 0; i < V::WIDTH && out.tellp() == 0; ++i) {
    M31 column[K];
    for (int k = 0; k < K; ++k) column[k] = fe(terms[k][i]);
    // The scalar sum may be 2^31 (standing for 1); packed sums are canonical.
    const uint32_t lazy = lane_sum(column).value(), want = lazy == TWO_31 ? 1 : lazy, g = got.lane(i).value();
    if (g != want) {
      out << "K=" << K << " lane " << i << ": got " << g << ", want " << want << "; terms";
      for (int k = 0; k < K; ++k) out << ' ' << terms[k][i];
    }
  }
  return out.str();
}

template <class V, int K>
void check_lane_sums(std::mt19937& rng) {
  constexpr int W = V::WIDTH;
  std::uniform_int_distribution<uint32_t> canonical(0, P - 1);
  std::uniform_int_distribution<uint32_t> high(P - 64, P - 1);
  std::uniform_int_distribution<uint32_t> low(0, 3);
  uint32_t terms[K][W];
  // Fixed patterns, one per lane: all p - 1; all zero; the accumulator
  // ending at exactly 2^32 - 1 (1, p - 1, p - 1, zeros, 2), where the scalar
  // returns 2^31; the same one short (ending at 2^32 - 2, folded to 0); a
  // single 1; sums near a multiple of 2^32 - 2 built from 2^31 - 1 - j.
  for (int l = 0; l < W; ++l)
    for (int k = 0; k < K; ++k) {
      uint32_t w = 0;
      switch (l % 6) {
        case 0: w = P - 1; break;
        case 1: w = 0; break;
        case 2:
        case 3:
          if (K >= 4) w = k == 0 ? 1 : (k == 1 || k == 2) ? P - 1 : k == K - 1 ? uint32_t(l % 6 == 2 ? 2 : 1) : 0;
          else w = P - 1 - uint32_t(k);
          break;
        case 4: w = k == K / 2 ? 1 : 0; break;
        case 5: w = P - uint32_t(k % 3); break;
      }
      terms[k][l] = w == P ? 0 : w;
    }
  ASSERT_EQ((lane_sum_mismatch<V, K>(terms)), "");
  for (int n = 0; n < 4000; ++n) {
    for (int l = 0; l < W; ++l)
      for (int k = 0; k < K; ++k) {
        const int kind = (n + l) % 3;
        terms[k][l] = kind == 0 ? canonical(rng) : kind == 1 ? high(rng) : (k % 2 ? high(rng) : low(rng));
      }
    ASSERT_EQ((lane_sum_mismatch<V, K>(terms)), "");
  }
}

TYPED_TEST(PackedField, LaneSumIsTheScalarSumCanonical) {
  std::mt19937 rng(7);
  check_lane_sums<TypeParam, 2>(rng);
  check_lane_sums<TypeParam, 3>(rng);
  check_lane_sums<TypeParam, 4>(rng);
  check_lane_sums<TypeParam, 8>(rng);
  check_lane_sums<TypeParam, 12>(rng);
  check_lane_sums<TypeParam, 16>(rng);
  check_lane_sums<TypeParam, 20>(rng);
  check_lane_sums<TypeParam, 24>(rng);
}

// Memory that ends at an inaccessible page, so reading or writing one word
// past the states faults.
class GuardedWords {
 public:
  explicit GuardedWords(size_t words) : page_(size_t(sysconf(_SC_PAGESIZE))) {
    void* m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<char*>(m);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) return;
    words_ = reinterpret_cast<M31*>(base_ + page_) - words;
  }
  ~GuardedWords() {
    if (base_) munmap(base_, 2 * page_);
  }
  GuardedWords(const GuardedWords&) = delete;
  GuardedWords& operator=(const GuardedWords&) = delete;
  M31* data() const { return words_; }

 private:
  size_t page_;
  char* base_ = nullptr;
  M31* words_ = nullptr;
};

template <class V, int T>
void check_states(int count) {
  constexpr int W = V::WIDTH;
  const int valid = count < 0 ? 0 : count > W ? W : count;
  SCOPED_TRACE("T=" + std::to_string(T) + " count=" + std::to_string(count));
  GuardedWords in(size_t(valid) * T), out(size_t(valid) * T);
  ASSERT_NE(in.data(), nullptr);
  ASSERT_NE(out.data(), nullptr);
  for (int s = 0; s < valid; ++s)
    for (int i = 0; i < T; ++i) in.data()[s * T + i] = fe(uint32_t(1000 * s + i + 1));

  V v[T];
  load_states(v, in.data(), count);
  for (int i = 0; i < T; ++i)
    for (int s = 0; s < W; ++s) {
      const uint32_t want = s < valid ? uint32_t(1000 * s + i + 1) : 0;
      ASSERT_EQ(v[i].lane(s).value(), want) << "vector " << i << " lane " << s;
    }

  // Just below the states: a write before the start would show here.
  M31* sentinel = out.data() - 1;
  *sentinel = fe(77);
  for (int w = 0; w < valid * T; ++w) out.data()[w] = fe(0);
  store_states(v, out.data(), count);
  for (int w = 0; w < valid * T; ++w) ASSERT_EQ(out.data()[w].value(), in.data()[w].value()) << "word " << w;
  EXPECT_EQ(sentinel->value(), 77u);
}

template <class V, int T>
void check_states_all_counts() {
  for (int count = -1; count <= V::WIDTH + 2; ++count) check_states<V, T>(count);
}

// Every width the permutation supports, every tail length, and counts outside
// [0, WIDTH], with the states ending at a guard page.
TYPED_TEST(PackedField, StatesMoveToLanesAndBackWithTails) {
  check_states_all_counts<TypeParam, 2>();
  check_states_all_counts<TypeParam, 3>();
  check_states_all_counts<TypeParam, 4>();
  check_states_all_counts<TypeParam, 8>();
  check_states_all_counts<TypeParam, 12>();
  check_states_all_counts<TypeParam, 16>();
  check_states_all_counts<TypeParam, 20>();
  check_states_all_counts<TypeParam, 24>();
}

}  // namespace

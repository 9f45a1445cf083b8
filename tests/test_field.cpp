// M31 field element: every operation against plain 64-bit modular arithmetic
// on boundary values and a large random sample, plus the lane sum.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "fields/m31.h"
#include "poseidon2/widths.h"

namespace {

using m31::M31;
// P is 2^31 - 1 kept in 64 bits, so the reference arithmetic cannot overflow: a product of two
// canonical values stays below 2^62, and even adding a full 32-bit word to it fits.
constexpr uint64_t P = 0x7FFFFFFFu;

static_assert(sizeof(M31) == 4 && alignof(M31) == 4, "an element is one 32-bit word");
static_assert(std::is_trivially_copyable_v<M31>, "elements cross copies and kernel parameters as raw words");
static_assert(sizeof(m31::fp_config::zero) == 4, "the zero constant is one word");

M31 fe(uint64_t v) { return M31::from_u32(uint32_t(v)); }

// Multiplies e times and reduces after each step, so it shares no shortcut with pow_alpha. With x
// below P, r * x stays below 2^62. For x = 2^30 and e = 5 the result is 2^150 mod P = 2^(150 - 4 *
// 31) = 2^26.
uint64_t pow_mod(uint64_t x, unsigned e) {
  uint64_t r = 1;
  for (unsigned i = 0; i < e; ++i) r = r * x % P;
  return r;
}

// All values are canonical and cluster where a carry or a reduction changes. 2^30 - 1 doubles to p
// - 1, the largest result that needs no reduction, while 2^30 doubles to p + 1 and must come back
// as 1.
const std::vector<uint64_t>& boundary_values() {
  static const std::vector<uint64_t> v = {
      0, 1, 2, 3, 4, 5, 7, (1u << 15) - 1, 1u << 15, (1u << 16) - 1, 1u << 16, (1u << 16) + 1,
      1u << 29, (1u << 30) - 1, 1u << 30, (1u << 30) + 1, (1u << 30) + 2, 1234567891, P - (1u << 16),
      P - 3, P - 2, P - 1};
  return v;
}

// Compares every operation on (a, b) with % p; returns a description of the
// first mismatch, or an empty string.
std::string mismatch(uint64_t a, uint64_t b) {
  std::ostringstream out;
  auto check = [&](const char* op, uint32_t got, uint64_t want) {
    // The stream is empty until a mismatch has been written, so later mismatches of the same pair
    // are dropped and the caller can compare the result with an empty string.
    if (out.tellp() == 0 && got != want)
      out << op << " a=" << a << " b=" << b << ": got " << got << ", want " << want;
  };
  const M31 x = fe(a), y = fe(b);
  check("a + b", (x + y).value(), (a + b) % P);
  check("a * b", (x * y).value(), a * b % P);
  check("dbl(a)", dbl(x).value(), 2 * a % P);
  check("sqr(a)", sqr(x).value(), a * a % P);
  for (unsigned alpha : {3u, 5u, 7u, 11u}) check("pow_alpha(a)", pow_alpha(x, int(alpha)).value(), pow_mod(a, alpha));
  check("a == b", x == y, a == b);
  return out.str();
}

TEST(Field, ListedExamples) {
  const uint32_t p = uint32_t(P);
  // The expected values follow from 2^31 = 1 mod p, which lets exponents fold by 31: 2^16 * 2^16 =
  // 2^32 gives 2, and 2^30 * 2^30 = 2^60 gives 2^29. Since p - 1 stands for -1, its square is 1
  // and its fifth power is p - 1 again.
  const struct {
    const char* expr;
    M31 got;
    uint32_t want;
  } cases[] = {
      {"(p-1) + 1", fe(p - 1) + M31::one(), 0},
      {"(p-1) + (p-1)", fe(p - 1) + fe(p - 1), p - 2},
      {"dbl(2^30)", dbl(fe(1u << 30)), 1},
      {"dbl(p-1)", dbl(fe(p - 1)), p - 2},
      {"dbl(0)", dbl(M31::zero()), 0},
      {"2^16 * 2^16", fe(1u << 16) * fe(1u << 16), 2},
      {"(p-1) * (p-1)", fe(p - 1) * fe(p - 1), 1},
      {"2 * 2^30", fe(2) * fe(1u << 30), 1},
      {"2^30 * 2^30", fe(1u << 30) * fe(1u << 30), 1u << 29},
      {"sqr(p-1)", sqr(fe(p - 1)), 1},
      {"0^5", pow_alpha(M31::zero(), 5), 0},
      {"1^5", pow_alpha(M31::one(), 5), 1},
      {"2^5", pow_alpha(fe(2), 5), 32},
      {"3^5", pow_alpha(fe(3), 5), 243},
      {"(p-1)^5", pow_alpha(fe(p - 1), 5), p - 1},
      {"(2^30)^5", pow_alpha(fe(1u << 30), 5), 1u << 26},
      {"fp_config::zero", M31(m31::fp_config::zero), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.value(), c.want) << c.expr;
}

TEST(Field, CountingByOneWrapsAtP) {
  M31 x = M31::zero();
  for (uint32_t i = 0; i < 5000; ++i) {
    ASSERT_EQ(x.value(), i);
    x = x + M31::one();
  }
  // From p - 3 the third addition has the raw sum p, which has to read back as 0 and not as the
  // word p.
  x = fe(P - 3);
  for (uint32_t want : {uint32_t(P - 2), uint32_t(P - 1), 0u, 1u}) {
    x = x + M31::one();
    EXPECT_EQ(x.value(), want);
  }
}

TEST(Field, OperationsMatchModularArithmeticOnBoundaryPairs) {
  for (uint64_t a : boundary_values())
    for (uint64_t b : boundary_values()) ASSERT_EQ(mismatch(a, b), "");
}

TEST(Field, OperationsMatchModularArithmeticOnRandomPairs) {
  // The seed is fixed, so a failing pair turns up again when the same build is rerun.
  std::mt19937_64 rng(20240531);
  std::uniform_int_distribution<uint64_t> canonical(0, P - 1);
  for (int i = 0; i < (1 << 20); ++i) {
    const uint64_t a = canonical(rng), b = canonical(rng);
    ASSERT_EQ(mismatch(a, b), "");
  }
}

// a * b + c reduces once, for any 32-bit word c: the largest product plus the
// largest addend is the edge of that reduction.
TEST(Field, MulAddMatchesModularArithmetic) {
  std::vector<uint64_t> addends = boundary_values();
  // These addends are deliberately not canonical. The extreme case is a = b = p - 1 with c = 2^32
  // - 1: the product is 1 mod p and the addend is 1 mod p, so the result must be 2.
  for (uint64_t c : {P, P + 1, uint64_t(1) << 31, (uint64_t(1) << 32) - 2, (uint64_t(1) << 32) - 1})
    addends.push_back(c);
  // A failed ASSERT_EQ returns from this lambda only, so the loops below carry on and report
  // further mismatches.
  auto check = [](uint64_t a, uint64_t b, uint64_t c) {
    const uint32_t got = mul_add(fe(a), fe(b), fe(c)).value();
    ASSERT_EQ(got, (a * b + c) % P) << "a=" << a << " b=" << b << " c=" << c;
  };
  for (uint64_t a : boundary_values())
    for (uint64_t b : boundary_values())
      for (uint64_t c : addends) check(a, b, c);
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<uint64_t> canonical(0, P - 1), word(0, 0xFFFFFFFFu);
  for (int i = 0; i < (1 << 18); ++i) check(canonical(rng), canonical(rng), word(rng));
}

template <int N>
void expect_lane_sum(const M31 (&x)[N], const char* what) {
  uint64_t exact = 0;
  for (const M31& v : x) exact += v.value();
  EXPECT_EQ(lane_sum(x).value(), exact % P) << what << " N=" << N;
}

template <int N>
void check_lane_sums(std::mt19937_64& rng) {
  M31 x[N];
  for (M31& v : x) v = fe(P - 1);
  // Each lane is -1 mod p, so N of them sum to -N, which is p - N in canonical form; three lanes
  // give 3p - 3, hence p - 3.
  EXPECT_EQ(lane_sum(x).value(), P - N) << N << " copies of p-1";

  // Sums whose low 32 bits are all ones: 1 + (p-1) + (p-1) + 2 = 2^32 - 1.
  for (M31& v : x) v = M31::zero();
  x[0] = M31::one();
  // The pattern needs four separate lanes. With N = 3 the last lane would be x[2], and writing 2
  // there would overwrite one of the p - 1 values.
  if constexpr (N >= 4) {
    x[1] = x[2] = fe(P - 1);
    x[N - 1] = fe(2);
    expect_lane_sum(x, "accumulator ending at 2^32 - 1");
  }

  // An exact sum of p must come back as 0, never as the word p.
  for (M31& v : x) v = M31::zero();
  x[0] = fe(P - 1);
  x[1] = M31::one();
  EXPECT_EQ(lane_sum(x).value(), 0u) << "lanes summing to p, N=" << N;

  std::uniform_int_distribution<uint64_t> canonical(0, P - 1);
  // Draws from the 64 largest canonical values keep the exact sum close to its maximum, N * (p -
  // 1); even iterations use them and odd ones the whole range.
  std::uniform_int_distribution<uint64_t> high(P - 64, P - 1);
  for (int i = 0; i < 20000; ++i) {
    for (M31& v : x) v = fe(i % 2 ? canonical(rng) : high(rng));
    expect_lane_sum(x, "random lanes");
    // HasFailure covers the whole running test, so a failure at one width also cuts the random
    // loop of the later widths short.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(Field, LaneSumMatchesExactSum) {
  std::mt19937_64 rng(7);
  poseidon2::for_each_width([&](auto w) { check_lane_sums<decltype(w)::value>(rng); });
}

}  // namespace

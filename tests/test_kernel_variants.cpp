// The fixed kernel instances: which one a launcher picks for a parameter
// set, the table they read from their parameters, and their permutation (the
// device's code, run here on the host) against the record's permutation for
// every width, alpha, 4x4 block and schedule.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "poseidon2/kernels/variants.h"
#include "poseidon2/kernels/width_dispatch.h"
#include "poseidon2/widths.h"

using m31::M31;
using poseidon2::CIRCULANT_M4;
using poseidon2::MdsType;
using poseidon2::Poseidon2Constants;
using poseidon2::RoundTable;
using poseidon2::STANDARD_M4;

namespace {

// A parameter set with random tables, host memory.
struct Set {
  std::vector<M31> rc, diag;
  Poseidon2Constants<M31> record;

  // The round constants are one per lane for each full round and a single one for each partial
  // round: width 4 with 2 full and 3 partial rounds takes 4 * 2 + 3 = 11.
  Set(int width, int alpha, int external_rounds, int internal_rounds, MdsType mds, std::mt19937& rng)
      : rc(size_t(width * external_rounds + internal_rounds)), diag(size_t(width)) {
    std::uniform_int_distribution<uint32_t> canonical(0, M31::P - 1);
    for (M31& x : rc) x = M31::from_u32(canonical(rng));
    for (M31& x : diag) x = M31::from_u32(canonical(rng));
    // The record takes the partial round count before the full one, the reverse of this
    // constructor's parameters. Both are int, so swapping them would still compile. The tables are
    // passed as raw pointers into rc and diag, which is why the vectors live beside the record.
    record = {width, alpha, internal_rounds, external_rounds, rc.data(), diag.data(), mds,
              poseidon2::STANDARD_DIFFUSION};
  }
};

// What with_kernel_constants hands to the launch: the record itself (alpha
// 0) or a variant's alpha, block and schedule.
struct Picked {
  int alpha = 0;
  MdsType mds = STANDARD_M4;
  int partial = poseidon2::kRolled;
  bool operator==(const Picked& o) const { return alpha == o.alpha && mds == o.mds && partial == o.partial; }
};

// Learns the choice from the type passed to the callback and launches nothing. If the callback
// receives the plain record, picked keeps its defaults, which is the result the oversized case
// expects as {}.
template <int T, bool FIXED_BUILTIN>
Picked pick(const Poseidon2Constants<M31>& c, const RoundTable<M31>* table) {
  Picked picked;
  poseidon2::with_kernel_constants<M31, T, FIXED_BUILTIN>(c, table, [&](const auto& constants) {
    using C = std::decay_t<decltype(constants)>;
    // Only variant constants have the nested variant type, so the branch has to be discarded at
    // compile time when C is the record.
    if constexpr (poseidon2::is_variant_constants<C>::value) {
      using V = typename C::variant;
      picked = {V::alpha, V::mds, V::partial};
    }
  });
  return picked;
}

TEST(KernelVariants, LaunchersPickTheInstanceOfTheParameters) {
  std::mt19937 rng(5);
  struct Case {
    const char* what;
    int width, alpha, external_rounds, internal_rounds;
    MdsType mds;
    bool fixed_alpha5;  // the family has the built-in schedule fixed (the batch kernel)
    Picked want;
  };
  const int p16 = poseidon2::builtin_internal_rounds(16);
  // Each row changes a few parameters from the first one. "Built-in schedule" refers to the round
  // counts alone, as the tables are random here. A width-24 set needs 24 diagonal words and 24 * 8
  // full-round constants, together 24 * 9, so kWords - 24 * 9 partial rounds fill the table
  // exactly and one more no longer fits.
  const Case cases[] = {
      {"built-in schedule, batch kernel", 16, 5, 8, p16, STANDARD_M4, true, {5, STANDARD_M4, p16}},
      {"built-in schedule, circulant block", 16, 5, 8, p16, CIRCULANT_M4, true, {5, CIRCULANT_M4, p16}},
      {"built-in schedule, matrix kernels", 16, 5, 8, p16, STANDARD_M4, false, {5, STANDARD_M4, poseidon2::kRolled}},
      {"other partial rounds", 16, 5, 8, p16 + 1, STANDARD_M4, true, {5, STANDARD_M4, poseidon2::kRolled}},
      {"other full rounds", 16, 5, 4, p16, CIRCULANT_M4, true, {5, CIRCULANT_M4, poseidon2::kRolled}},
      {"alpha 3", 16, 3, 8, p16, STANDARD_M4, true, {3, STANDARD_M4, poseidon2::kRolled}},
      {"alpha 7", 24, 7, 8, 22, CIRCULANT_M4, true, {7, CIRCULANT_M4, poseidon2::kRolled}},
      {"alpha 11", 8, 11, 2, 0, STANDARD_M4, false, {11, STANDARD_M4, poseidon2::kRolled}},
      {"width 3 has one block", 3, 5, 8, poseidon2::builtin_internal_rounds(3), CIRCULANT_M4, true,
       {5, STANDARD_M4, poseidon2::builtin_internal_rounds(3)}},
      {"tables of exactly kWords", 24, 5, 8, RoundTable<M31>::kWords - 24 * 9, STANDARD_M4, true,
       {5, STANDARD_M4, poseidon2::kRolled}},
      {"tables longer than kWords: the record", 24, 5, 8, RoundTable<M31>::kWords - 24 * 9 + 1, STANDARD_M4, true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Set set(c.width, c.alpha, c.external_rounds, c.internal_rounds, c.mds, rng);
    RoundTable<M31> table;
    // A set too long for the table is passed on as a null table, and the launcher is then expected
    // to fall back to the record.
    const bool fits = poseidon2::fill_round_table(set.record, table);
    // The width is a run-time value in the case list, while pick needs it as a template argument;
    // with_width supplies it as the type of w. The same holds for the flag below, so both forms of
    // pick are instantiated and the case selects one.
    poseidon2::with_width(uint32_t(c.width), [&](auto w) {
      constexpr int T = decltype(w)::value;
      const Picked got = c.fixed_alpha5 ? pick<T, true>(set.record, fits ? &table : nullptr)
                                        : pick<T, false>(set.record, fits ? &table : nullptr);
      EXPECT_TRUE(got == c.want) << "alpha " << got.alpha << " mds " << got.mds << " partial " << got.partial;
    });
  }
}

TEST(KernelVariants, TheTableHoldsTheDiagonalThenTheRoundConstants) {
  std::mt19937 rng(6);
  // This set takes 4 diagonal words and 4 * 2 + 3 = 11 round constants, 15 in all, so words[15] is
  // the first that must keep its filler.
  const Set set(4, 5, 2, 3, STANDARD_M4, rng);
  RoundTable<M31> table;
  // The filler is below p, hence canonical, and reads back through value() unchanged.
  for (M31& w : table.words) w = M31::from_u32(0x7EADBEEF);
  ASSERT_TRUE(poseidon2::fill_round_table(set.record, table));
  EXPECT_EQ(table.external_rounds, 2);
  EXPECT_EQ(table.internal_rounds, 3);
  std::vector<M31> want = set.diag;
  want.insert(want.end(), set.rc.begin(), set.rc.end());
  EXPECT_EQ(std::vector<M31>(table.words, table.words + want.size()), want);
  EXPECT_EQ(table.words[want.size()].value(), 0x7EADBEEFu) << "nothing past the tables";

  // A set one word too long leaves the table as it was.
  const Set longer(24, 5, 8, RoundTable<M31>::kWords - 24 * 9 + 1, STANDARD_M4, rng);
  EXPECT_FALSE(poseidon2::fill_round_table(longer.record, table));
  // The refused set has 8 full rounds, so finding 2 here shows that its counts were not written
  // before the refusal.
  EXPECT_EQ(table.external_rounds, 2);
}

// The variant's permutation as the device runs it, on one state, against the
// record's permutation.
template <int T, int A, MdsType M, int P>
void expect_variant_permutes_as_the_record(const Set& set, std::mt19937& rng) {
  using C = poseidon2::VariantConstants<M31, T, poseidon2::Variant<A, M, P>>;
  // The variant's table is filled from the same record that serves as the reference, so any
  // difference in the results comes from the permutation code and not from the constants. The
  // table must be filled before permute reads it.
  C c{set.record, {}};
  ASSERT_TRUE(poseidon2::fill_round_table(set.record, c.table));
  std::uniform_int_distribution<uint32_t> canonical(0, M31::P - 1);
  M31 state[T], want[T];
  // permute works in place, so the same random state is stored twice, one copy for each
  // permutation.
  for (int i = 0; i < T; ++i) want[i] = state[i] = M31::from_u32(canonical(rng));
  poseidon2::permute<M31, T>(state, c);
  poseidon2::permute<M31, T>(want, set.record);
  for (int i = 0; i < T; ++i) EXPECT_EQ(state[i].value(), want[i].value()) << "lane " << i;
}

template <int T, MdsType M>
void check_variants_of_block(std::mt19937& rng) {
  constexpr int builtin = poseidon2::builtin_internal_rounds(T);
  // Alpha arrives as an integral_constant because the variant needs it as a template argument,
  // which an ordinary int parameter could not provide.
  const auto each_alpha = [&](auto alpha) {
    constexpr int A = decltype(alpha)::value;
    // Besides the built-in schedule, the pairs cover no full rounds, no partial rounds and a
    // single partial round, so the rolled loops also run zero times and once. The full counts are
    // even because Poseidon2 places half of them before the partial rounds and half after.
    for (const auto& [full, partial] : std::vector<std::pair<int, int>>{{8, builtin}, {0, 3}, {2, 0}, {6, 1}}) {
      SCOPED_TRACE(testing::Message() << "width " << T << " mds " << M << " alpha " << A << " rounds " << full
                                      << " + " << partial);
      // The temporary Set lives until the end of this statement, so the tables its record refers
      // to stay valid throughout the call.
      expect_variant_permutes_as_the_record<T, A, M, poseidon2::kRolled>(Set(T, A, full, partial, M, rng), rng);
    }
  };
  each_alpha(std::integral_constant<int, 3>{});
  each_alpha(std::integral_constant<int, 5>{});
  each_alpha(std::integral_constant<int, 7>{});
  each_alpha(std::integral_constant<int, 11>{});
  SCOPED_TRACE(testing::Message() << "width " << T << " mds " << M << " built-in schedule fixed");
  // Here the partial round count is part of the variant's type, so the set must be built with
  // exactly that count for the two permutations to agree.
  expect_variant_permutes_as_the_record<T, 5, M, builtin>(Set(T, 5, 8, builtin, M, rng), rng);
}

TEST(KernelVariants, EveryVariantPermutesAsTheRecord) {
  std::mt19937 rng(7);
  poseidon2::for_each_width([&](auto w) {
    constexpr int T = decltype(w)::value;
    check_variants_of_block<T, STANDARD_M4>(rng);
    // Widths below 4 have no 4x4 block to vary; the launcher test above likewise expects
    // STANDARD_M4 for width 3 when the circulant block is asked for.
    if constexpr (T >= 4) check_variants_of_block<T, CIRCULANT_M4>(rng);
  });
}

}  // namespace

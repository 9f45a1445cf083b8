// Built-in parameter sets: every stored round constant regenerated from the
// Grain LFSR rule, the listed entries by value, and the shape of each table.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "poseidon2/builtin_sets.h"
#include "poseidon2/permutation.h"

using poseidon2_constants_m31::BuiltinSet;
using poseidon2_constants_m31::builtin_sets;
using poseidon2_constants_m31::find_builtin_set;

namespace {

constexpr uint32_t P = 0x7FFFFFFFu;

// The Grain LFSR round-constant stream, kept apart from the table generator in
// tools/: an 80-bit ring buffer clocked in place.
class Grain {
 public:
  Grain(int width, int full_rounds, int partial_rounds) {
    int n = 0;
    auto load = [&](uint32_t value, int bits) {
      for (int i = bits - 1; i >= 0; --i) bits_[n++] = (value >> i) & 1;
    };
    load(1, 2);   // prime field
    load(0, 4);   // power-map S-box
    load(31, 12); // field size in bits
    load(uint32_t(width), 12);
    load(uint32_t(full_rounds), 10);
    load(uint32_t(partial_rounds), 10);
    load((1u << 30) - 1, 30);
    EXPECT_EQ(n, 80);
    for (int i = 0; i < 160; ++i) clock();
  }

  uint32_t next_element() {
    for (;;) {
      uint32_t candidate = 0;
      for (int i = 0; i < 31; ++i) candidate = (candidate << 1) | next_bit();
      if (candidate < P) return candidate;
    }
  }

 private:
  // Bit i of the register lives at bits_[(head_ + i) % 80].
  int at(int i) const { return bits_[(head_ + i) % 80]; }

  int clock() {
    const int bit = at(62) ^ at(51) ^ at(38) ^ at(23) ^ at(13) ^ at(0);
    bits_[head_] = uint8_t(bit);  // b_0 leaves, the new bit becomes b_79
    head_ = (head_ + 1) % 80;
    return bit;
  }

  int next_bit() {
    for (;;) {
      const int x = clock();
      const int y = clock();
      if (x) return y;
    }
  }

  uint8_t bits_[80] = {};
  int head_ = 0;
};

TEST(Parameters, TablesHaveTheirShapes) {
  const struct {
    int width, internal_rounds, stored;
  } shapes[] = {{2, 25, 49}, {3, 19, 55}, {4, 22, 54}, {8, 13, 77},
                {12, 12, 108}, {16, 14, 142}, {20, 18, 178}, {24, 22, 214}};
  for (const auto& s : shapes) {
    const BuiltinSet* set = find_builtin_set(s.width);
    ASSERT_NE(set, nullptr) << s.width;
    EXPECT_EQ(set->alpha, 5) << s.width;
    EXPECT_EQ(set->internal_rounds, s.internal_rounds) << s.width;
    EXPECT_EQ(set->mat_diag_m_1_len, size_t(s.width));
    EXPECT_EQ(set->round_constants_len, size_t(s.stored)) << s.width;
    // Eight full rounds must never read past the table.
    EXPECT_GE(set->round_constants_len,
              size_t(poseidon2::EXTERNAL_ROUNDS_DEFAULT * s.width + s.internal_rounds));
    for (size_t i = 0; i < set->mat_diag_m_1_len; ++i) EXPECT_LT(set->mat_diag_m_1[i].value(), P);
  }
}

// Widths 2 and 3 apply their diagonals as fixed factors; the stored copies
// must still say the same.
TEST(Parameters, SmallWidthDiagonalsMatchTheFixedLayers) {
  const std::vector<uint32_t> d2 = {1, 2}, d3 = {1, 1, 2};
  for (const auto& [width, want] : {std::pair{2, d2}, std::pair{3, d3}}) {
    const BuiltinSet* set = find_builtin_set(width);
    ASSERT_NE(set, nullptr);
    std::vector<uint32_t> got;
    for (size_t i = 0; i < set->mat_diag_m_1_len; ++i) got.push_back(set->mat_diag_m_1[i].value());
    EXPECT_EQ(got, want) << width;
  }
}

TEST(Parameters, RoundConstantsRegenerateFromGrainLfsr) {
  for (const BuiltinSet& set : builtin_sets) {
    const int full_rounds = set.width <= 3 ? 12 : 8;
    Grain grain(set.width, full_rounds, set.internal_rounds);
    ASSERT_EQ(set.round_constants_len, size_t(full_rounds * set.width + set.internal_rounds)) << set.width;
    for (size_t i = 0; i < set.round_constants_len; ++i)
      ASSERT_EQ(set.round_constants[i].value(), grain.next_element()) << "width " << set.width << " entry " << i;
  }
}

TEST(Parameters, ListedEntries) {
  const struct {
    int width;
    size_t index;
    uint32_t value;
  } entries[] = {
      {2, 0, 1283349172},   {2, 1, 1501667603},   {2, 2, 2003480079},   {2, 8, 1956388445},
      {2, 40, 1618170241},  {2, 41, 1896045849},  {2, 48, 31251216},    {3, 0, 1714438666},
      {3, 1, 1853339317},   {3, 2, 140226035},    {3, 12, 415008055},   {3, 42, 1751810971},
      {4, 0, 380578850},    {4, 1, 2013580651},   {4, 2, 611197770},    {8, 0, 311494484},
      {8, 1, 921520574},    {8, 2, 130643095},    {12, 0, 1756807392},  {12, 1, 1321359285},
      {12, 2, 1356460872},  {16, 0, 1988864850},  {16, 1, 1893772157},  {16, 2, 1025928330},
      {16, 64, 2139014335}, {16, 141, 1234594393}, {20, 0, 818758807},  {20, 1, 1741651346},
      {20, 2, 289187718},   {24, 0, 535476833},   {24, 1, 1394754644},  {24, 2, 1808710114},
      {24, 96, 578251281},  {24, 213, 1180330520},
  };
  for (const auto& e : entries) {
    const BuiltinSet* set = find_builtin_set(e.width);
    ASSERT_NE(set, nullptr);
    ASSERT_LT(e.index, set->round_constants_len) << e.width;
    EXPECT_EQ(set->round_constants[e.index].value(), e.value) << "width " << e.width << " entry " << e.index;
  }
}

}  // namespace

// The SIMD path of the cpu block bodies: which one runs, and its packed
// permutation against the scalar one for every width and kind of diagonal.
// ctest runs this suite and the block-body suite once per path
// (M31_SIMD=portable|avx2|avx512), skipping the paths this CPU lacks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fields/m31.h"
#include "poseidon2/builtin_sets.h"
#include "poseidon2/cpu/simd_paths.h"
#include "poseidon2/kernels/width_dispatch.h"
#include "poseidon2/permutation.h"

namespace {

using m31::M31;
namespace simd = poseidon2::simd;
constexpr uint32_t P = 0x7FFFFFFFu;

TEST(SimdPaths, TheChosenPathIsTheNamedOneOrTheBestSupported) {
  const simd::Bodies& chosen = simd::bodies();
  const char* named = std::getenv("M31_SIMD");
  if (named != nullptr && *named != '\0') {
    EXPECT_STREQ(simd::path_name(chosen.path), named);
  } else {
    for (simd::Path better = simd::Path(int(chosen.path) + 1); int(better) <= int(simd::Path::avx512);
         better = simd::Path(int(better) + 1))
      EXPECT_EQ(simd::bodies_for(better), nullptr) << simd::path_name(better) << " runs here but was not chosen";
  }
  ASSERT_NE(simd::bodies_for(simd::Path::portable), nullptr);
  EXPECT_EQ(simd::bodies_for(chosen.path), &chosen);
  const int lanes[] = {8, 16, 16};  // portable, two AVX2 vectors, one AVX-512 vector
  EXPECT_EQ(chosen.packed_width, lanes[int(chosen.path)]);
}

struct Parameters {
  const char* name;
  int32_t alpha;
  poseidon2::MdsType mds;
  // Diagonal kinds: the built-in one, random +-2^k, -2 then the powers of
  // two of tests/vectors (widths 16 and 24), random words.
  enum { builtin, shifts, reference, random } diag;
};

const Parameters kCases[] = {
    {"built-in", 5, poseidon2::STANDARD_M4, Parameters::builtin},
    {"built-in, circulant", 5, poseidon2::CIRCULANT_M4, Parameters::builtin},
    {"+-2^k", 5, poseidon2::CIRCULANT_M4, Parameters::shifts},
    {"reference", 5, poseidon2::CIRCULANT_M4, Parameters::reference},
    {"reference, standard", 5, poseidon2::STANDARD_M4, Parameters::reference},
    {"random, alpha 3", 3, poseidon2::STANDARD_M4, Parameters::random},
    {"random, alpha 7", 7, poseidon2::CIRCULANT_M4, Parameters::random},
};

std::vector<M31> diagonal(const Parameters& p, int t, const M31* builtin, std::mt19937& rng) {
  std::vector<M31> d(builtin, builtin + t);
  std::uniform_int_distribution<uint32_t> canonical(0, P - 1);
  const int shifts16[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 13, 14, 15, 16};
  for (int i = 0; i < t; ++i) {
    const uint32_t power = 1u << (rng() % 31);
    if (p.diag == Parameters::shifts) d[size_t(i)] = M31::from_u32((rng() & 1) ? power : P - power);
    if (p.diag == Parameters::random) d[size_t(i)] = M31::from_u32(canonical(rng));
    if (p.diag == Parameters::reference)
      d[size_t(i)] = M31::from_u32(i == 0 ? P - 2 : 1u << (t == 16 ? shifts16[i - 1] : i - 1));
  }
  return d;
}

TEST(SimdPaths, PackedPermutationMatchesTheScalarOneOnEveryWidth) {
  const simd::Bodies& path = simd::bodies();
  std::mt19937 rng(7);
  for (int t : {2, 3, 4, 8, 12, 16, 20, 24}) {
    const auto* set = poseidon2_constants_m31::find_builtin_set(t);
    ASSERT_NE(set, nullptr);
    for (const Parameters& p : kCases) {
      if (p.diag == Parameters::reference && t != 16 && t != 24) continue;
      std::vector<M31> rc(set->round_constants, set->round_constants + set->round_constants_len);
      std::vector<M31> diag = diagonal(p, t, set->mat_diag_m_1, rng);
      poseidon2::Poseidon2Constants<M31> c{};
      c.width = t;
      c.alpha = p.alpha;
      c.internal_rounds = set->internal_rounds;
      c.external_rounds = poseidon2::EXTERNAL_ROUNDS_DEFAULT;
      c.round_constants = rc.data();
      c.internal_matrix_diag = diag.data();
      c.mds_type = p.mds;
      c.diffusion = poseidon2::STANDARD_DIFFUSION;
      // Two full packs and a partial one.
      const uint64_t n = 2 * uint64_t(path.packed_width) + 3;
      std::vector<uint32_t> got(n * uint64_t(t));
      for (uint32_t& w : got) w = rng() % P;
      std::vector<uint32_t> want = got;
      path.permute[simd::width_slot(t)]({got.data(), n, &c});
      poseidon2::with_width(uint32_t(t), [&](auto width) {
        constexpr int T = decltype(width)::value;
        for (uint64_t s = 0; s < n; ++s) {
          M31 state[T];
          for (int i = 0; i < T; ++i) state[i] = M31::from_u32(want[s * T + uint64_t(i)]);
          poseidon2::permute(state, c);
          for (int i = 0; i < T; ++i) want[s * T + uint64_t(i)] = state[i].value();
        }
      });
      ASSERT_EQ(got, want) << simd::path_name(path.path) << ", width " << t << ", " << p.name;
    }
  }
}

}  // namespace

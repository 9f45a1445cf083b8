// The SIMD path of the cpu block bodies: which one runs, its packed
// permutation against the scalar one for every width and kind of diagonal,
// and the refusal of an M31_SIMD value that names no path. ctest runs this
// suite and the block-body suite once per path (M31_SIMD=<path>), skipping
// the paths this CPU lacks, and the refusal cases with M31_SIMD=sse9.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fields/m31.h"
#include "gpu-utils/error.h"
#include "m31_poseidon2/m31_poseidon2.h"
#include "matrix/matrix.h"
#include "poseidon2/builtin_sets.h"
#include "poseidon2/cpu/simd_paths.h"
#include "poseidon2/kernels/width_dispatch.h"
#include "poseidon2/permutation.h"
#include "poseidon2/poseidon2.h"
#include "support/reference.h"
#include "support/runtime_fixture.h"

namespace {

using m31::M31;
namespace simd = poseidon2::simd;
// The modulus 2^31 - 1. Canonical words lie in 0 to P - 1, and -x is written as P - x.
constexpr uint32_t P = 0x7FFFFFFFu;

// Relies on the Path values rising from the weakest path to the best: with no path named, every
// value above the chosen one must have no bodies on this CPU. An empty M31_SIMD counts as not set.
TEST(SimdPaths, TheChosenPathIsTheNamedOneOrTheBestSupported) {
  const simd::Bodies& chosen = simd::bodies();
  const char* named = std::getenv("M31_SIMD");
  if (named != nullptr && *named != '\0') {
    EXPECT_STREQ(simd::path_name(chosen.path), named);
  } else {
    for (int better = int(chosen.path) + 1; better < simd::kPaths; ++better)
      EXPECT_EQ(simd::bodies_for(simd::Path(better)), nullptr)
          << simd::path_names[better] << " runs here but was not chosen";
  }
  ASSERT_NE(simd::bodies_for(simd::Path::portable), nullptr);
  // Compares addresses: the choice and the lookup by path must give the same table, not an equal
  // copy.
  EXPECT_EQ(simd::bodies_for(chosen.path), &chosen);
  // Each table is the one of the path it is listed under. (Each path's unit
  // checks at compile time that its flags select the path's packed type.)
  for (int p = 0; p < simd::kPaths; ++p)
    if (const simd::Bodies* b = simd::bodies_for(simd::Path(p))) {
      EXPECT_EQ(int(b->path), p) << simd::path_names[p];
    }
}

// One set of permutation parameters to try on each width; diag picks how diagonal() fills the
// internal matrix diagonal.
struct Parameters {
  const char* name;
  int32_t alpha;
  poseidon2::MdsType mds;
  // Diagonal kinds: the built-in one, random +-2^k, -2 then the powers of
  // two of tests/vectors (widths 16 and 24), random words.
  enum { builtin, shifts, reference, random } diag;
};

// The built-in and the reference diagonals run with both kinds of external matrix. The random ones
// bring in the exponents 3 and 7 beside 5.
const Parameters kCases[] = {
    {"built-in", 5, poseidon2::STANDARD_M4, Parameters::builtin},
    {"built-in, circulant", 5, poseidon2::CIRCULANT_M4, Parameters::builtin},
    {"+-2^k", 5, poseidon2::CIRCULANT_M4, Parameters::shifts},
    {"reference", 5, poseidon2::CIRCULANT_M4, Parameters::reference},
    {"reference, standard", 5, poseidon2::STANDARD_M4, Parameters::reference},
    {"random, alpha 3", 3, poseidon2::STANDARD_M4, Parameters::random},
    {"random, alpha 7", 7, poseidon2::CIRCULANT_M4, Parameters::random},
};

// Starts from the built-in diagonal and overwrites it entry by entry for the other kinds, so the
// builtin kind falls through unchanged.
std::vector<M31> diagonal(const Parameters& p, int t, const M31* builtin, std::mt19937& rng) {
  std::vector<M31> d(builtin, builtin + t);
  std::uniform_int_distribution<uint32_t> canonical(0, P - 1);
  // Exponents of entries 1 to 15 at width 16, where 9 and 11 are left out. Entry 10 is thus 2^10 =
  // 1024, while at width 24 the exponent is simply i - 1 and entry 10 is 2^9 = 512.
  const int shifts16[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 13, 14, 15, 16};
  for (int i = 0; i < t; ++i) {
    // The exponent is 0 to 30, so the power stays below P and P - power is canonical too. It is
    // drawn for every kind, even when unused, so removing the draw would change the later random
    // inputs.
    const uint32_t power = 1u << (rng() % 31);
    if (p.diag == Parameters::shifts) d[size_t(i)] = M31::from_u32((rng() & 1) ? power : P - power);
    if (p.diag == Parameters::random) d[size_t(i)] = M31::from_u32(canonical(rng));
    if (p.diag == Parameters::reference)
      d[size_t(i)] = M31::from_u32(i == 0 ? P - 2 : 1u << (t == 16 ? shifts16[i - 1] : i - 1));
  }
  return d;
}

// Permutes the same random states twice, in one call through the chosen path's table and one state
// at a time with the scalar code, and compares the words. The fixed seed makes a failure
// repeatable.
TEST(SimdPaths, PackedPermutationMatchesTheScalarOneOnEveryWidth) {
  const simd::Bodies& path = simd::bodies();
  std::mt19937 rng(7);
  for (const int t : reference::kWidths) {
    const auto* set = poseidon2_constants_m31::find_builtin_set(t);
    ASSERT_NE(set, nullptr);
    for (const Parameters& p : kCases) {
      // The reference diagonal is defined for widths 16 and 24 only.
      if (p.diag == Parameters::reference && t != 16 && t != 24) continue;
      // c is given the data pointers of rc and diag, so both vectors must outlive the two
      // permutation runs below.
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
      // States lie one after another, t words each. With a packed width of 8, n is 19: two packs
      // of 8 and 3 states left over.
      std::vector<uint32_t> got(n * uint64_t(t));
      for (uint32_t& w : got) w = rng() % P;
      // Copied before the packed run, which works in place on got.
      std::vector<uint32_t> want = got;
      path.permute[poseidon2::width_index(t)](got.data(), n, c);
      // Turns the run-time width into a compile-time constant, which the fixed-size state array
      // needs.
      poseidon2::with_width(uint32_t(t), [&](auto width) {
        constexpr int T = decltype(width)::value;
        for (uint64_t s = 0; s < n; ++s) {
          M31 state[T];
          for (int i = 0; i < T; ++i) state[i] = M31::from_u32(want[s * T + uint64_t(i)]);
          poseidon2::permute(state, c);
          for (int i = 0; i < T; ++i) want[s * T + uint64_t(i)] = state[i].value();
        }
      });
      // Words are compared, not field elements, so both paths must leave the same representative:
      // P in place of 0 would fail although the two are equal modulo P.
      ASSERT_EQ(got, want) << simd::path_name(path.path) << ", width " << t << ", " << p.name;
    }
  }
}

// With M31_SIMD refused, every call that runs a kernel fails with the
// library's argument error (999 through C) and the reason, every time, and
// nothing ends the process.
class RefusedSimdPath : public CleanRuntime {
 protected:
  void SetUp() override {
    CleanRuntime::SetUp();
    // A skip in SetUp returns at once and keeps the test body from running. The getenv below is
    // thus reached only when the path was refused, and a null pointer must not be assigned to the
    // string.
    if (simd::chosen() != nullptr) GTEST_SKIP() << "M31_SIMD is not refused here (ctest simd_refuses_an_unknown_path)";
    value = std::getenv("M31_SIMD");
    reason = "m31_poseidon2: M31_SIMD=" + value + ": ";
  }
  std::string value, reason;
};

TEST_F(RefusedSimdPath, EveryKernelLaunchFailsWithTheReason) {
  // A value that names no path is answered with the list of paths.
  bool names_a_path = false;
  for (const char* name : simd::path_names) names_a_path = names_a_path || value == name;
  if (!names_a_path) {
    try {
      (void)simd::bodies();
      FAIL() << "the refused path was chosen";
    } catch (const KovrelError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(reason + "expected "), std::string::npos) << text;
      for (const char* name : simd::path_names) EXPECT_NE(text.find(name), std::string::npos) << name;
    }
  }

  device_context::DeviceContext ctx = device_context::get_default_device_context();
  // Building a hasher must work even with the path refused; the failure belongs to the calls that
  // run a kernel.
  poseidon2::Poseidon2<M31> hasher(16, 8, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
  const std::vector<M31> input = reference::counting(4 * 16);
  std::vector<M31> output(4 * 16);
  M31* d_values = nullptr;
  matrix::Matrix<M31>* d_matrices = nullptr;
  M31 *d_prev = nullptr, *d_next = nullptr;
  // Sized for real calls: 4 rows of 16 elements, 8 digests of 8 going in and 4 coming out. The
  // values are never filled, since no kernel should get to read them.
  ASSERT_EQ(cudaMalloc(&d_values, 4 * 16 * sizeof(M31)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_matrices, sizeof(matrix::Matrix<M31>)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_prev, 8 * 8 * sizeof(M31)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_next, 4 * 8 * sizeof(M31)), cudaSuccess);
  const matrix::Matrix<M31> record{d_values, 16, 4};
  ASSERT_EQ(cudaMemcpy(d_matrices, &record, sizeof(record), cudaMemcpyHostToDevice), cudaSuccess);
  // The hasher and the four buffers are part of the baseline, so a later leak can only come from a
  // launch.
  rebaseline();

  const struct {
    const char* name;
    std::function<void()> call;
  } launches[] = {
      {"hash_many",
       [&] {
         (void)hasher.hash_many(input.data(), output.data(), 4, 16, 8, hash::default_sponge_config(ctx));
       }},
      {"hash_2d", [&] { (void)hasher.hash_2d(d_matrices, d_next, 1, 8, 4, ctx); }},
      {"compress_and_inject", [&] { (void)hasher.compress_and_inject(d_matrices, 1, 4, d_prev, d_next, 4, ctx); }},
  };
  // The second round shows that the refusal is lasting: a path choice that failed once must fail
  // again with the same reason.
  for (int round = 0; round < 2; ++round) {
    for (const auto& launch : launches) {
      CaptureStderr();
      try {
        launch.call();
        ADD_FAILURE() << launch.name << " ran";
      } catch (const KovrelError& e) {
        EXPECT_FALSE(e.is_runtime_error()) << launch.name;
        EXPECT_EQ(e.error_code, InvalidArgument) << launch.name;
        EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << launch.name << ": " << e.what();
      }
      EXPECT_NE(GetCapturedStderr().find(reason), std::string::npos) << launch.name;
      // The refusal is the library's own error and must not leave one pending in the runtime,
      // where a later, unrelated check would pick it up.
      EXPECT_EQ(cudaGetLastError(), cudaSuccess) << launch.name;
      EXPECT_EQ(leaked(), 0u) << launch.name;
    }
  }
  cudaFree(d_values);
  cudaFree(d_matrices);
  cudaFree(d_prev);
  cudaFree(d_next);
}

// The same refusal seen through the C functions, where the exception has to become a return code.
// Loading and deleting a hasher still succeed.
TEST_F(RefusedSimdPath, TheCInterfaceReturns999) {
  void* stream = nullptr;
  m31_device_context ctx{&stream, 0, nullptr};
  m31_sponge_config cfg{{&stream, 0, nullptr}, 0, 0, 0, {0}};
  m31_poseidon2_hasher* h = nullptr;
  ASSERT_EQ(m31_poseidon2_load_cuda(&h, 16, 16, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &ctx), M31_POSEIDON2_SUCCESS);
  std::vector<uint32_t> input(4 * 16, 1), output(4, 0);
  m31_matrix matrix{input.data(), 16, 4};
  for (int round = 0; round < 2; ++round) {
    CaptureStderr();
    EXPECT_EQ(m31_poseidon2_hash_many_cuda(h, input.data(), output.data(), 4, 16, 1, &cfg), 999);
    EXPECT_NE(GetCapturedStderr().find(reason), std::string::npos);
    // Starts as null and must still be null after the failed commit, so the caller has no handle
    // to delete.
    m31_merkle_tree* tree = nullptr;
    CaptureStderr();
    EXPECT_EQ(m31_merkle_commit(&tree, h, M31_MERKLE_NATIVE, 8, &matrix, 1, &ctx), 999);
    EXPECT_NE(GetCapturedStderr().find(reason), std::string::npos);
    EXPECT_EQ(tree, nullptr);
  }
  // Still the zeros it was filled with, so the failed calls wrote no digest.
  EXPECT_EQ(output, std::vector<uint32_t>(4, 0));
  EXPECT_EQ(m31_poseidon2_delete_cuda(h), M31_POSEIDON2_SUCCESS);
  // No new baseline was taken after loading, so this holds only once the hasher has been deleted.
  EXPECT_EQ(leaked(), 0u);
}

}  // namespace

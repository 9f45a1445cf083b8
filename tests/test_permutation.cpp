// Poseidon2 permutation: known answers of the built-in sets on the host and in
// a kernel, the structure of the linear layers, and agreement with a naive
// reference (plain % p arithmetic, explicit matrices) over exponents, round
// counts and both 4x4 blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "fields/m31.h"
#include "gpu-utils/launch.h"
#include "gpu-utils/runtime.h"
#include "poseidon2/builtin_sets.h"
#include "poseidon2/kernels/width_dispatch.h"
#include "poseidon2/linear_layers.h"
#include "poseidon2/permutation.h"
#include "poseidon2/widths.h"
#include "support/device.h"
#include "support/device_array.h"

using poseidon2_constants_m31::BuiltinSet;
using poseidon2_constants_m31::builtin_sets;
using poseidon2_constants_m31::find_builtin_set;

namespace {

using m31::M31;
using poseidon2::CIRCULANT_M4;
using poseidon2::DiffusionStrategy;
using poseidon2::MdsType;
using poseidon2::Poseidon2Constants;
using poseidon2::STANDARD_M4;
using Words = std::vector<uint32_t>;

// P is 64 bits wide here so the reference arithmetic promotes to uint64_t. A product of two
// reduced values stays below 2^62, which leaves room to add another reduced value before taking %
// P.
constexpr uint64_t P = 0x7FFFFFFFu;
using poseidon2::supported_widths;

// A permutation instance with host-owned tables; record() points into them.
struct Instance {
  int width = 0;
  int32_t alpha = 5;
  int32_t internal_rounds = 0;
  int32_t external_rounds = poseidon2::EXTERNAL_ROUNDS_DEFAULT;
  MdsType mds = STANDARD_M4;
  DiffusionStrategy diffusion = poseidon2::STANDARD_DIFFUSION;
  std::vector<M31> round_constants;
  std::vector<M31> diag;

  // The record holds raw pointers into this instance's vectors, so it is valid only while the
  // instance lives and neither vector is resized or reassigned.
  Poseidon2Constants<M31> record() {
    Poseidon2Constants<M31> c;
    c.width = width;
    c.alpha = alpha;
    c.internal_rounds = internal_rounds;
    c.external_rounds = external_rounds;
    c.round_constants = round_constants.data();
    c.internal_matrix_diag = diag.data();
    c.mds_type = mds;
    c.diffusion = diffusion;
    return c;
  }
};

// Only the 8t + R_P entries that eight full rounds use, so a read past them
// is out of bounds.
Instance builtin_instance(int width, MdsType mds = STANDARD_M4,
                          DiffusionStrategy diffusion = poseidon2::STANDARD_DIFFUSION) {
  // The result is dereferenced without a check, so the width passed in must be one that has a
  // built-in set.
  const BuiltinSet* set = find_builtin_set(width);
  Instance in;
  in.width = width;
  in.alpha = set->alpha;
  in.internal_rounds = set->internal_rounds;
  in.mds = mds;
  in.diffusion = diffusion;
  // Width 2 uses 8 * 2 + 25 = 41 of its 49 stored constants, while width 16 uses 8 * 16 + 14 =
  // 142, its whole table.
  const size_t used = size_t(in.external_rounds * width + in.internal_rounds);
  in.round_constants.assign(set->round_constants, set->round_constants + used);
  in.diag.assign(set->mat_diag_m_1, set->mat_diag_m_1 + set->mat_diag_m_1_len);
  return in;
}

// The upper bound of the distribution is inclusive, so P - 1 is the largest draw and P, a second
// representation of zero, never reaches from_u32.
M31 random_element(std::mt19937_64& rng) {
  return M31::from_u32(uint32_t(std::uniform_int_distribution<uint64_t>(0, P - 1)(rng)));
}

// Words are drawn as field elements, so they are already reduced and mean the same value to the
// library and to the plain integer reference.
Words random_words(size_t n, std::mt19937_64& rng) {
  Words w(n);
  for (uint32_t& v : w) v = random_element(rng).value();
  return w;
}

// Builds a set with no cryptographic meaning, for comparing implementations only. The diffusion
// field keeps its standard default. Constants are drawn before the diagonal, so changing that
// order changes every case that a fixed seed produces.
Instance random_instance(int width, int32_t alpha, int32_t external_rounds, int32_t internal_rounds, MdsType mds,
                         std::mt19937_64& rng) {
  Instance in;
  in.width = width;
  in.alpha = alpha;
  in.external_rounds = external_rounds;
  in.internal_rounds = internal_rounds;
  in.mds = mds;
  // The size is exactly t * E + R_P, so width 4 with E = 2 and R_P = 1 gets 9 entries, and zero
  // rounds of both kinds give an empty table.
  in.round_constants.resize(size_t(width * external_rounds + internal_rounds));
  for (M31& v : in.round_constants) v = random_element(rng);
  in.diag.resize(size_t(width));
  for (M31& v : in.diag) v = random_element(rng);
  return in;
}

Words iota_words(int width) {
  Words w(static_cast<size_t>(width));
  for (int i = 0; i < width; ++i) w[size_t(i)] = uint32_t(i);
  return w;
}

// ---- the library's permutation at a run-time width ----

template <int T>
Words permute_words_at(const Words& in, const Poseidon2Constants<M31>& c) {
  // The state is a plain array whose size is part of its type, so the width must be a template
  // argument. permute_words supplies it from the run-time size.
  M31 state[T];
  for (int i = 0; i < T; ++i) state[i] = M31::from_u32(in[size_t(i)]);
  poseidon2::permute(state, c);
  Words out(T);
  for (int i = 0; i < T; ++i) out[size_t(i)] = state[i].value();
  return out;
}

// The width comes from the input's size, not from instance.width, so the two must agree.
// with_width hands the lambda an object whose type carries the width. For an unsupported width it
// returns false, and the caller gets an empty result plus a recorded failure.
Words permute_words(const Words& in, Instance& instance) {
  const Poseidon2Constants<M31> c = instance.record();
  Words out;
  if (!poseidon2::with_width(uint32_t(in.size()), [&](auto w) { out = permute_words_at<decltype(w)::value>(in, c); }))
    ADD_FAILURE() << "unsupported width " << in.size();
  return out;
}

// ---- naive reference ----

using Matrix = std::vector<std::vector<uint64_t>>;

// These are the plain blocks. The doubling of blocks on the diagonal happens in external_matrix,
// so the first row 5 7 1 3 becomes 10 14 2 6 at width 4.
const uint64_t kStandardM4[4][4] = {{5, 7, 1, 3}, {4, 6, 1, 1}, {1, 3, 5, 7}, {1, 1, 4, 6}};
const uint64_t kCirculantM4[4][4] = {{2, 3, 1, 1}, {1, 2, 3, 1}, {1, 1, 2, 3}, {3, 1, 1, 2}};

Matrix external_matrix(int t, MdsType mds) {
  Matrix m(static_cast<size_t>(t), std::vector<uint64_t>(static_cast<size_t>(t)));
  for (int i = 0; i < t; ++i)
    for (int j = 0; j < t; ++j) {
      // Widths 2 and 3 have no 4x4 block: their matrix is all ones plus the identity, and mds is
      // not consulted.
      if (t < 4) {
        m[i][j] = i == j ? 2 : 1;
      } else {
        const uint64_t(&m4)[4][4] = mds == CIRCULANT_M4 ? kCirculantM4 : kStandardM4;
        // i / 4 and j / 4 name the block, i % 4 and j % 4 the place inside it. At width 8, row 0
        // column 1 is in a diagonal block and gives 7 * 2 = 14, while row 0 column 5 is outside it
        // and gives 7.
        m[i][j] = m4[i % 4][j % 4] * (i / 4 == j / 4 ? 2 : 1);
      }
    }
  return m;
}

// The matrix is all ones plus a diagonal. For widths 2 and 3 the diag argument is ignored in
// favour of the fixed factors {1, 2} and {1, 1, 2}, so their diagonal entries become 2, 3 and 2,
// 2, 3.
Matrix internal_matrix(int t, const std::vector<M31>& diag) {
  Matrix m(size_t(t), std::vector<uint64_t>(size_t(t), 1));
  for (int i = 0; i < t; ++i) {
    const uint64_t d = t == 2 ? uint64_t(i + 1) : t == 3 ? (i == 2 ? 2 : 1) : diag[size_t(i)].value();
    // The reduction matters for d = p - 1, where the entry becomes 0. The extreme-value test
    // relies on that case.
    m[i][i] = (1 + d) % P;
  }
  return m;
}

// The running sum is reduced after each term, so with reduced inputs the largest intermediate is
// (P - 1)^2 + P - 1, well inside 64 bits.
std::vector<uint64_t> mat_vec(const Matrix& m, const std::vector<uint64_t>& x) {
  std::vector<uint64_t> y(x.size(), 0);
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t j = 0; j < x.size(); ++j) y[i] = (y[i] + m[i][j] * x[j]) % P;
  return y;
}

// Multiplies e times instead of squaring, which keeps the reference obvious and is cheap for the
// small exponents used here. x must already be reduced, and e = 0 gives 1.
uint64_t pow_mod(uint64_t x, int e) {
  uint64_t r = 1;
  for (int i = 0; i < e; ++i) r = r * x % P;
  return r;
}

// The schedule with each constant's index written out: k t + i in the first
// h = E/2 full rounds, h t + r in partial round r, h t + R_P + k t + i in the
// k-th of the last E - h full rounds.
Words reference_permute(const Words& in, const Instance& c) {
  // For t = 16, E = 8 and R_P = 14, h is 4: the first full rounds read constants 0 to 63, the
  // partial rounds 64 to 77 and the last full rounds 78 to 141.
  const int t = c.width, h = c.external_rounds / 2, rp = c.internal_rounds;
  const Matrix ext = external_matrix(t, c.mds), inner = internal_matrix(t, c.diag);
  // at() throws on an index past the table, so a schedule that reads too far stops the test
  // instead of returning stray memory.
  auto rc = [&](int k) { return uint64_t(c.round_constants.at(size_t(k)).value()); };
  auto full_round = [&](std::vector<uint64_t>& s, int base) {
    // Every lane gets its constant and then the power map before the lanes are mixed. The order
    // counts, because the power map is not linear.
    for (int i = 0; i < t; ++i) s[i] = pow_mod((s[i] + rc(base + i)) % P, c.alpha);
    s = mat_vec(ext, s);
  };

  std::vector<uint64_t> s(in.begin(), in.end());
  // The external matrix is applied once before any round, so with both round counts at zero the
  // result is this one multiplication.
  s = mat_vec(ext, s);
  for (int k = 0; k < h; ++k) full_round(s, k * t);
  for (int r = 0; r < rp; ++r) {
    // A partial round adds its single constant and applies the power map to lane 0 only. The other
    // lanes change through the internal matrix.
    s[0] = pow_mod((s[0] + rc(h * t + r)) % P, c.alpha);
    s = mat_vec(inner, s);
  }
  for (int k = 0; k < c.external_rounds - h; ++k) full_round(s, h * t + rp + k * t);
  return Words(s.begin(), s.end());
}

// ---- known answers: input lanes 0, 1, ..., t - 1 unless zero_input ----
// Origin: fixed known answers of the built-in parameter sets, not values
// computed by this library.

struct KnownAnswer {
  int width;
  MdsType mds;
  bool zero_input;
  std::vector<std::pair<int, uint32_t>> lanes;  // (lane, expected value)
};

// The list is a function-local static returned by reference, so its elements keep their addresses.
// The kernel test depends on this, since it collects pointers to them.
const std::vector<KnownAnswer>& known_answers() {
  static const std::vector<KnownAnswer> cases = {
      {2, STANDARD_M4, false, {{0, 1042921351}, {1, 42404503}}},
      {3, STANDARD_M4, false, {{0, 1701593625}, {1, 1148446729}, {2, 217634034}}},
      {4, STANDARD_M4, false, {{0, 35755622}, {1, 1389830519}, {2, 2006694308}, {3, 542312348}}},
      {4, CIRCULANT_M4, false, {{0, 1870474239}, {1, 2059277695}, {2, 379725647}, {3, 561038880}}},
      {8, STANDARD_M4, false, {{0, 1587676993}}},
      {12, STANDARD_M4, false, {{0, 1352296093}}},
      {16, STANDARD_M4, false,
       {{0, 1348310665}, {1, 996460804}, {2, 2044919169}, {3, 1269301599}, {15, 323699327}}},
      {16, CIRCULANT_M4, false, {{0, 115514585}, {1, 405211682}}},
      {16, STANDARD_M4, true, {{0, 1183174448}, {1, 1175856650}, {2, 1867564627}, {3, 1119649365}}},
      {20, STANDARD_M4, false, {{0, 2145869251}}},
      {24, STANDARD_M4, false, {{0, 813042329}}},
  };
  return cases;
}

Words known_answer_input(const KnownAnswer& k) { return k.zero_input ? Words(size_t(k.width), 0) : iota_words(k.width); }

// The size check comes first because the lanes index into out. A fatal assertion leaves only this
// function, so an empty result from permute_words is reported here and the caller goes on to its
// next case.
void expect_known_answer(const KnownAnswer& k, const Words& out, const char* where) {
  ASSERT_EQ(out.size(), size_t(k.width)) << where;
  for (const auto& [lane, value] : k.lanes)
    EXPECT_EQ(out[size_t(lane)], value) << where << ": width " << k.width << " mds " << k.mds
                                        << (k.zero_input ? " zero input" : "") << " lane " << lane;
}

TEST(Permutation, KnownAnswersOnHost) {
  for (const KnownAnswer& k : known_answers()) {
    // The same expected lanes are used for both strategies, so the choice of diffusion must not
    // change the output.
    for (DiffusionStrategy d : {poseidon2::STANDARD_DIFFUSION, poseidon2::ALTERNATE_DIFFUSION}) {
      Instance in = builtin_instance(k.width, k.mds, d);
      expect_known_answer(k, permute_words(known_answer_input(k), in), "host");
    }
    // The naive reference is trusted below only because it meets these too.
    expect_known_answer(k, reference_permute(known_answer_input(k), builtin_instance(k.width, k.mds)), "reference");
  }
}

// ---- the same known answers inside a kernel, one thread per case ----

template <int T>
__global__ void permute_cases_kernel(const M31* inputs, M31* outputs, const Poseidon2Constants<M31>* records, int n) {
  const int idx = int(blockIdx.x * blockDim.x + threadIdx.x);
  // Threads beyond the number of cases must leave before touching the arrays, which hold exactly n
  // states and n records.
  if (idx >= n) return;
  M31 state[T];
  // States lie back to back, so lane i of case idx is at idx * T + i. At T = 16, lane 3 of case 2
  // is entry 35.
  for (int i = 0; i < T; ++i) state[i] = inputs[idx * T + i];
  poseidon2::permute(state, records[idx]);
  for (int i = 0; i < T; ++i) outputs[idx * T + i] = state[i];
}

template <int T>
void run_known_answers_in_kernel() {
  std::vector<const KnownAnswer*> cases;
  for (const KnownAnswer& k : known_answers())
    if (k.width == T) cases.push_back(&k);
  // A width without listed answers ends here, which also avoids launching a block of zero threads.
  if (cases.empty()) return;

  Instance builtin = builtin_instance(T);
  const DeviceArray<M31> d_round_constants(builtin.round_constants);
  const DeviceArray<M31> d_diag(builtin.diag);
  std::vector<M31> inputs;
  std::vector<Poseidon2Constants<M31>> records;
  for (const KnownAnswer* k : cases) {
    for (uint32_t w : known_answer_input(*k)) inputs.push_back(M31::from_u32(w));
    // record() fills in host pointers, which the kernel cannot use, so both table pointers are
    // replaced with the device copies. One upload serves all cases of the width, because they
    // differ only in input and block type.
    Poseidon2Constants<M31> c = builtin.record();
    c.round_constants = d_round_constants.get();
    c.internal_matrix_diag = d_diag.get();
    c.mds_type = k->mds;
    records.push_back(c);
  }
  const DeviceArray<M31> d_inputs(inputs);
  // Built from inputs to get a buffer of the right size. The kernel overwrites every lane of every
  // case before the buffer is read.
  const DeviceArray<M31> d_outputs(inputs);
  const DeviceArray<Poseidon2Constants<M31>> d_records(records);
  // HasFailure looks at the whole running test, so a failure at an earlier width also keeps later
  // widths from launching.
  if (::testing::Test::HasFailure()) return;

  const int n = int(cases.size());
  // One block holds one thread per case, so threadIdx.x alone selects the case. The casts give the
  // pointers the const types of the kernel's parameters.
  gpu::launch_kernel(permute_cases_kernel<T>, dim3(1), dim3(unsigned(n)), 0, cudaStream_t(0),
                     static_cast<const M31*>(d_inputs.get()), d_outputs.get(),
                     static_cast<const Poseidon2Constants<M31>*>(d_records.get()), n);
  // Peeking shows a launch error without clearing it. Errors raised while the kernel runs appear
  // only at the synchronize that follows.
  ASSERT_EQ(cudaPeekAtLastError(), cudaSuccess) << "launch, width " << T;
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "width " << T;

  const std::vector<M31> outputs = d_outputs.read();
  if (::testing::Test::HasFailure()) return;
  for (size_t c = 0; c < cases.size(); ++c) {
    Words out(T);
    for (int i = 0; i < T; ++i) out[size_t(i)] = outputs[c * T + size_t(i)].value();
    expect_known_answer(*cases[c], out, "kernel");
  }
}

TEST(Permutation, KnownAnswersInKernel) {
  REQUIRE_DEVICE();
  poseidon2::for_each_width([](auto w) { run_known_answers_in_kernel<decltype(w)::value>(); });
}

// ---- structure ----

// External layer alone (no rounds): unit vector j gives column j.
TEST(Permutation, ExternalLayerAloneGivesMatrixColumns) {
  const struct {
    int width;
    MdsType mds;
    int row;
    Words values;
  } rows[] = {
      {2, STANDARD_M4, 0, {2, 1}},
      {2, STANDARD_M4, 1, {1, 2}},
      {3, STANDARD_M4, 0, {2, 1, 1}},
      {3, STANDARD_M4, 2, {1, 1, 2}},
      {4, STANDARD_M4, 0, {10, 14, 2, 6}},
      {4, STANDARD_M4, 1, {8, 12, 2, 2}},
      {4, STANDARD_M4, 2, {2, 6, 10, 14}},
      {4, STANDARD_M4, 3, {2, 2, 8, 12}},
      {4, CIRCULANT_M4, 0, {4, 6, 2, 2}},
      {4, CIRCULANT_M4, 1, {2, 4, 6, 2}},
      {4, CIRCULANT_M4, 2, {2, 2, 4, 6}},
      {4, CIRCULANT_M4, 3, {6, 2, 2, 4}},
      {8, STANDARD_M4, 0, {10, 14, 2, 6, 5, 7, 1, 3}},
      {8, STANDARD_M4, 4, {5, 7, 1, 3, 10, 14, 2, 6}},
  };
  for (const auto& r : rows) {
    Instance in = builtin_instance(r.width, r.mds);
    // With both round counts at zero no constants are read and no power map is applied, which
    // leaves the initial external layer on its own.
    in.external_rounds = 0;
    in.internal_rounds = 0;
    for (int j = 0; j < r.width; ++j) {
      Words unit(size_t(r.width), 0);
      unit[size_t(j)] = 1;
      // Feeding unit vector j puts matrix entry (row, j) in lane row. For the standard block at
      // width 4, row 1 and j = 1 give 6 * 2 = 12.
      EXPECT_EQ(permute_words(unit, in)[size_t(r.row)], r.values[size_t(j)])
          << "width " << r.width << " mds " << r.mds << " row " << r.row << " column " << j;
    }
  }
  // Every column of every width and block against the explicit matrices.
  for (int t : supported_widths)
    for (MdsType mds : {STANDARD_M4, CIRCULANT_M4}) {
      Instance in = builtin_instance(t, mds);
      in.external_rounds = 0;
      in.internal_rounds = 0;
      const Matrix m = external_matrix(t, mds);
      for (int j = 0; j < t; ++j) {
        Words unit(size_t(t), 0);
        unit[size_t(j)] = 1;
        const Words col = permute_words(unit, in);
        for (int i = 0; i < t; ++i) EXPECT_EQ(col[size_t(i)], m[i][j]) << "width " << t << " mds " << mds;
      }
    }
}

TEST(Permutation, AlternateDiffusionEqualsStandard) {
  // The fixed seed makes a failing trial repeatable.
  std::mt19937_64 rng(11);
  for (int t : supported_widths)
    for (MdsType mds : {STANDARD_M4, CIRCULANT_M4})
      for (int trial = 0; trial < 20; ++trial) {
        const Words x = random_words(size_t(t), rng);
        // The two instances differ in the diffusion field alone, so a mismatch can only come from
        // the layer code that field selects.
        Instance standard = builtin_instance(t, mds, poseidon2::STANDARD_DIFFUSION);
        Instance alternate = builtin_instance(t, mds, poseidon2::ALTERNATE_DIFFUSION);
        ASSERT_EQ(permute_words(x, standard), permute_words(x, alternate)) << "width " << t;
      }
}

TEST(Permutation, SmallWidthsIgnoreMdsDiffusionAndDiagonal) {
  std::mt19937_64 rng(5);
  for (int t : {2, 3}) {
    const Words x = random_words(size_t(t), rng);
    Instance base = builtin_instance(t);
    const Words want = permute_words(x, base);
    // The settings are plain integers cast to the enum types, so the sweep is not tied to the
    // named enumerators.
    for (int mds : {0, 1, 7})
      for (int diffusion : {0, 1, 9}) {
        Instance varied = builtin_instance(t, MdsType(mds), DiffusionStrategy(diffusion));
        // The whole diagonal is replaced with random values. The output must still equal the base
        // result, which shows that these widths do not read the table.
        for (M31& d : varied.diag) d = random_element(rng);
        EXPECT_EQ(permute_words(x, varied), want) << "width " << t << " mds " << mds << " diffusion " << diffusion;
      }
  }
}

// The internal layer on states at the edges of its sums (low 32 bits all
// ones; n copies of p - 1), with a random diagonal and with every entry p - 1
// (the largest product plus the largest sum), must give canonical lanes equal
// to the exact product.
template <int T>
void check_internal_layer_extremes(std::mt19937_64& rng) {
  std::vector<M31> random_diag(T), high_diag(T, M31::from_u32(uint32_t(P - 1)));
  for (M31& d : random_diag) d = random_element(rng);

  // The lanes add up to 1 + 2(p - 1) + 2 = 2p + 1 = 2^32 - 1. This needs T of at least 4: at T = 3
  // the last lane would overwrite top[2] and change the sum.
  M31 top[T] = {};
  top[0] = M31::one();
  top[1] = top[2] = M31::from_u32(uint32_t(P - 1));
  top[T - 1] = M31::from_u32(2);
  M31 all_high[T];
  for (M31& v : all_high) v = M31::from_u32(uint32_t(P - 1));

  auto check = [&](const M31(&state)[T], const std::vector<M31>& diag, const char* what) {
    const Matrix inner = internal_matrix(T, diag);
    std::vector<uint64_t> x;
    for (const M31& v : state) x.push_back(v.value());
    M31 y[T];
    // The layer works in place, so it gets a copy and the caller's state can be used again with
    // the other diagonal.
    for (int i = 0; i < T; ++i) y[i] = state[i];
    poseidon2::layers::BlockLayers<poseidon2::layers::StandardM4>::internal(y, diag.data());
    const std::vector<uint64_t> want = mat_vec(inner, x);
    // mat_vec returns values below P, so a lane left unreduced fails here even when it is
    // congruent to the right answer.
    for (int i = 0; i < T; ++i) EXPECT_EQ(y[i].value(), want[size_t(i)]) << what << ", width " << T << " lane " << i;
  };
  for (const std::vector<M31>* diag : {&random_diag, &high_diag}) {
    check(top, *diag, "lane sum 2^32 - 1");
    check(all_high, *diag, "all lanes p - 1");
  }
}

// Stops the build if this trait no longer holds for M31, since the extreme states below are chosen
// for the sums and products of that path.
static_assert(poseidon2::layers::fuses_mul_add<M31>::value, "the scalar internal layer takes the fused mul_add");

TEST(Permutation, InternalLayerAtLaneSumExtremes) {
  std::mt19937_64 rng(3);
  poseidon2::for_each_width([&](auto w) {
    // if constexpr keeps the check from being instantiated for widths 2 and 3, which lack the four
    // distinct lanes it fills.
    if constexpr (decltype(w)::value >= 4) check_internal_layer_extremes<decltype(w)::value>(rng);
  });
}

// Exponents, full-round counts and partial-round counts against the naive
// reference, with random constants and diagonals sized exactly to what the
// schedule reads.
TEST(Permutation, MatchesReferenceAcrossExponentsAndRoundCounts) {
  std::mt19937_64 rng(2024);
  for (int t : supported_widths)
    for (MdsType mds : {STANDARD_M4, CIRCULANT_M4})
      for (int32_t alpha : {3, 5, 7, 11})
        for (int32_t external_rounds : {0, 2, 4, 6, 8, 12})
          for (int32_t internal_rounds : {0, 1, find_builtin_set(t)->internal_rounds}) {
            // Of these exponents only 5 is coprime to p - 1 = 2 * 3^2 * 7 * 11 * 31 * 151 * 331,
            // so the others do not give an invertible power map. That does not matter here,
            // because both sides only have to compute the same function.
            Instance in = random_instance(t, alpha, external_rounds, internal_rounds, mds, rng);
            const Words x = random_words(size_t(t), rng);
            ASSERT_EQ(permute_words(x, in), reference_permute(x, in))
                << "width " << t << " mds " << mds << " alpha " << alpha << " E " << external_rounds << " R_P "
                << internal_rounds;
          }
}

}  // namespace

// Matrix hashing through the hasher's launchers on device buffers: the leaf
// absorb and the compress-and-inject layer, against a host recomputation
// written with plain loops and the host permutation only.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "matrix/matrix.h"
#include "poseidon2/kernels/compress_and_inject.h"
#include "poseidon2/poseidon2.h"
#include "support/device.h"
#include "support/device_array.h"
#include "support/m31_printing.h"
#include "support/reference.h"

using m31::M31;
using Digests = std::vector<M31>;
using Constants = poseidon2::Poseidon2Constants<M31>;

namespace {

// Below 0x7fffffff, so the number survives the trip through from_u32 and value() unreduced, and an
// untouched element can be compared with it directly.
constexpr uint32_t kSentinel = 0x7eadbeef;

M31 e(uint32_t v) { return M31::from_u32(v); }

// Values are laid out row by row: element (r, j) is start + width * r + j. A width of 0 gives no
// values but keeps the height, which is how the tests build records that contribute no elements
// yet still set a row count.
HostMatrix counting_matrix(uint64_t width, uint64_t height, uint32_t start) {
  return {width, height, reference::counting(width * height, start)};
}

// Row `row` of every matrix of the set, side by side.
std::vector<M31> row_elements(const std::vector<HostMatrix>& set, uint32_t absorbed, uint64_t row) {
  // The first `absorbed` records are read, so `absorbed` must not exceed the size of the set. With
  // `absorbed` 0, or with width-0 records alone, the result is empty and sponge() returns the zero
  // state.
  std::vector<M31> elements;
  for (uint32_t m = 0; m < absorbed; ++m) {
    const HostMatrix& mat = set[m];
    for (uint64_t j = 0; j < mat.width; ++j) elements.push_back(mat.values[mat.width * row + j]);
  }
  return elements;
}

// The sponge over a flat element sequence: each element overwrites the next
// lane, a full chunk of `rate` permutes, a partial last chunk permutes once more.
std::vector<M31> sponge(const std::vector<M31>& elements, uint32_t rate, const Constants& c) {
  // The lanes from `rate` upwards start at zero and are changed by permutations alone; input is
  // never written there.
  std::vector<M31> state(c.width, M31::zero());
  uint32_t lane = 0;
  for (const M31& x : elements) {
    // Overwriting, not adding, means a short last chunk leaves the lanes behind it as the previous
    // permutation left them. With rate 4 and 6 elements, the second chunk sets lanes 0 and 1 while
    // lanes 2 and 3 keep their permuted values.
    state[lane++] = x;
    if (lane == rate) {
      reference::permute(state, c);
      lane = 0;
    }
  }
  // The test on `lane` keeps a sequence that ends on a chunk boundary from permuting again: 8
  // elements at rate 8 permute once, 9 permute twice, and none at all leave the state zero.
  if (lane != 0) reference::permute(state, c);
  return state;
}

// The digest of row r starts at r * output_len. The row count comes from set[0] even when nothing
// is absorbed, so the set must hold at least one record, and the other absorbed records need at
// least as many rows.
Digests leaves(const std::vector<HostMatrix>& set, uint32_t absorbed, uint32_t rate, uint32_t output_len,
               const Constants& c) {
  Digests out;
  for (uint64_t r = 0; r < set[0].height; ++r) {
    const auto state = sponge(row_elements(set, absorbed, r), rate, c);
    out.insert(out.end(), state.begin(), state.begin() + output_len);
  }
  return out;
}

// Rounds the height up to a power of two, which is the node count of a layer: 5 gives 8, 4 stays
// 4. Height 0 needs its own case because the loop would leave n at 1.
uint64_t layer_size(uint64_t height) {
  uint64_t n = 1;
  while (n < height) n *= 2;
  return height == 0 ? 0 : n;
}

// Host model of one layer. Node i reads the 2 * d elements of `prev` from 2 * i * d on, so `prev`
// must hold 2 * d * layer_size(height) elements, and 2 * d must not exceed the width.
Digests layer(const std::vector<HostMatrix>& set, uint32_t absorbed, const Digests& prev, uint32_t rate, uint32_t d,
              const Constants& c) {
  const uint64_t height = set[0].height;
  Digests out;
  for (uint64_t i = 0; i < layer_size(height); ++i) {
    std::vector<M31> children(c.width, M31::zero());
    for (uint32_t k = 0; k < 2 * d; ++k) children[k] = prev[2 * i * d + k];
    reference::permute(children, c);
    // Nodes at or beyond the height have no row and keep this all-zero state without any
    // permutation of it. Their children are still compressed, and the final permutation still
    // runs.
    std::vector<M31> injected(c.width, M31::zero());
    if (i < height) injected = sponge(row_elements(set, absorbed, i), rate, c);
    // Starting from a copy of the injected state keeps its lanes from 2 * d upwards. For width 16
    // and d = 4 the final input is children 0..3, injected 0..3, then injected 8..15; injected
    // 4..7 drop out.
    std::vector<M31> state = injected;
    for (uint32_t k = 0; k < d; ++k) {
      state[k] = children[k];
      // Reads from `injected`, not `state`, because the line above has already replaced the low
      // lanes of `state`.
      state[d + k] = injected[k];
    }
    reference::permute(state, c);
    out.insert(out.end(), state.begin(), state.begin() + d);
  }
  return out;
}

// A device buffer of n digest elements, every element a sentinel.
DeviceArray<M31> sentinel_buffer(uint64_t n) { return DeviceArray<M31>(std::vector<M31>(n, e(kSentinel))); }

// Fixture for the tests that launch kernels. Its run helpers upload the inputs, launch, wait and
// return a host copy, so a test body can compare plain vectors with leaves() or layer().
class MatrixHashing : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_DEVICE(); }

  std::unique_ptr<poseidon2::Poseidon2<M31>> hasher(uint32_t width, uint32_t rate) {
    return std::make_unique<poseidon2::Poseidon2<M31>>(width, rate, poseidon2::STANDARD_M4,
                                                       poseidon2::STANDARD_DIFFUSION, ctx);
  }
  // hash_2d over `set` with one thread per row of the first record; returns the output buffer.
  Digests run_hash_2d(uint32_t width, uint32_t rate, const std::vector<HostMatrix>& set, uint32_t absorbed,
                      uint32_t output_len) {
    const DeviceMatrixSet d_set(set);
    const uint64_t rows = set[0].height;
    // Sized to exactly one digest per row and prefilled, so an element the kernel skips comes back
    // as the sentinel and fails the comparison.
    auto out = sentinel_buffer(rows * output_len);
    EXPECT_EQ(hasher(width, rate)->hash_2d(d_set.get(), out.get(), absorbed, output_len, rows, ctx), cudaSuccess);
    // The wait has to come before the read, and before the local input buffers are destroyed on
    // return.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return out.read();
  }
  // Launches one thread per node, padding nodes included. `prev` must hold 2 * layer_size(height)
  // digests of d elements, the same layout layer() reads.
  Digests run_layer(uint32_t width, uint32_t rate, const std::vector<HostMatrix>& set, uint32_t absorbed,
                    const Digests& prev, uint32_t d) {
    const DeviceMatrixSet d_set(set);
    const DeviceArray<M31> d_prev(prev);
    const uint64_t nodes = layer_size(set[0].height);
    auto out = sentinel_buffer(nodes * d);
    EXPECT_EQ(hasher(width, rate)->compress_and_inject(d_set.get(), absorbed, nodes, d_prev.get(), out.get(), d, ctx),
              cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return out.read();
  }

  device_context::DeviceContext ctx = device_context::get_default_device_context();
};

Digests values(std::initializer_list<uint32_t> v) {
  Digests out;
  for (uint32_t x : v) out.push_back(e(x));
  return out;
}

}  // namespace

TEST(MatrixHashingHelpers, NextPowerOfTwoAndLayerOffsets) {
  // Zero maps to zero, and so does a value above 2^31, whose next power of two does not fit in 32
  // bits. Exact powers map to themselves.
  const std::pair<uint32_t, uint32_t> pow2[] = {{0, 0},           {1, 1},           {2, 2},
                                                {3, 4},           {5, 8},           {64, 64},
                                                {65, 128},        {1u << 31, 1u << 31}, {(1u << 31) + 1, 0},
                                                {0xFFFFFFFFu, 0}};
  for (const auto& [v, expected] : pow2) EXPECT_EQ(poseidon2::next_pow_of_two(v), expected) << v;
  static_assert(poseidon2::next_pow_of_two(5) == 8, "usable in constant expressions");

  // Layers of 2^32 elements or more: 32-bit offsets would wrap to the start.
  EXPECT_EQ(poseidon2::children_offset(1u << 30, 4), uint64_t(1) << 33);
  // A node's digest starts at node * d and its children at twice that. Here 2^30 * 4 = 2^32, which
  // 32-bit arithmetic would turn into 0.
  EXPECT_EQ(poseidon2::node_offset(1u << 30, 4), uint64_t(1) << 32);
  // A product that is no power of two: 2 * 12 * 0x7FFFFFFF = 51539607528.
  EXPECT_EQ(poseidon2::children_offset(0x7FFFFFFFu, 12), uint64_t(0x7FFFFFFFu) * 24);
}

// Origin of the digests: fixed known answers of the leaf absorb and the
// compress-and-inject layer, not values computed by this library.
TEST_F(MatrixHashing, KnownAnswers) {
  // Leaves: records of widths 3 and 7 give the same digests as one width-10
  // record holding the same rows side by side.
  const HostMatrix left = counting_matrix(3, 2, 0), right = counting_matrix(7, 2, 100);
  // Filled row by row below, as the two records cannot simply be appended: row 0 is 0, 1, 2,
  // 100..106 and row 1 is 3, 4, 5, 107..113. At rate 8 the first chunk takes three elements from
  // the left record and five from the right, so a chunk crosses the record boundary.
  HostMatrix joined{10, 2, {}};
  for (uint64_t r = 0; r < 2; ++r) {
    joined.values.insert(joined.values.end(), left.values.begin() + 3 * r, left.values.begin() + 3 * r + 3);
    joined.values.insert(joined.values.end(), right.values.begin() + 7 * r, right.values.begin() + 7 * r + 7);
  }
  const Digests expected_leaves =
      values({1555088962, 1395506622, 1216916946, 1241056604, 942797477, 1194202762, 1878484550, 260773186});
  EXPECT_EQ(run_hash_2d(16, 8, {left, right}, 2, 4), expected_leaves);
  EXPECT_EQ(run_hash_2d(16, 8, {joined}, 1, 4), expected_leaves);

  // A layer of four nodes over eight digests 0..31, node 3 a padding node.
  EXPECT_EQ(run_layer(16, 8, {counting_matrix(5, 3, 200)}, 1, reference::counting(32), 4),
            values({622047118, 773271606, 25808116, 561835282, 392980652, 1053112549, 1450729401, 213184376,
                    1651160591, 1307139078, 67636047, 1520021756, 1016722014, 797158253, 595919945, 46463854}));
}

// Absorb cases with the whole final state written (output_len = T), so the
// lanes beyond the rate are compared too.
TEST_F(MatrixHashing, LeavesFollowTheChunksOfEachRow) {
  struct Case {
    const char* what;
    uint32_t t, rate;
    std::vector<uint64_t> widths;
    uint32_t absorbed;
    uint64_t height;
  };
  // In the first case, widths 3, 0, 4 at rate 4, the first element of the last record lands in
  // lane 3 and completes a chunk; its other three go to lanes 0..2 of the next. A position reset
  // at the empty record would change the digest.
  const Case cases[] = {
      {"a width-0 record in the middle keeps the position", 8, 4, {3, 0, 4}, 3, 5},
      {"chunks span records", 16, 8, {5, 7, 9}, 3, 3},
      {"no records absorbed: zeros, height still from the first", 16, 8, {5}, 0, 3},
      {"only width-0 records", 8, 4, {0, 0}, 2, 2},
      {"records beyond number_of_matrices are ignored", 12, 6, {4, 9}, 1, 4},
      {"rate 1 permutes per element", 2, 1, {3}, 1, 33},
      {"rate equal to the width", 24, 24, {30, 18}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<HostMatrix> set;
    // Starts 1000 apart keep the records' value ranges disjoint here, so reading the wrong record
    // or the wrong order changes the result.
    for (size_t m = 0; m < c.widths.size(); ++m) set.push_back(counting_matrix(c.widths[m], c.height, 1000 * m));
    EXPECT_EQ(run_hash_2d(c.t, c.rate, set, c.absorbed, c.t),
              leaves(set, c.absorbed, c.rate, c.t, reference::builtin_record(c.t)));
  }
}

// The permutation count, with the expected final state built step by step.
TEST_F(MatrixHashing, PermutationsRunOncePerChunkAndNoneAfterAFullOne) {
  // `expected` builds the final state of one row from explicit copies and permutations. It does
  // not go through sponge(), so an error in that helper's chunk rule cannot hide here.
  struct Case {
    const char* what;
    uint32_t t, rate;
    uint64_t width;
    std::function<std::vector<M31>(const std::vector<M31>& row, const Constants&)> expected;
  };
  // Takes the state by value, so callers can pass a temporary or reassign the result to their own
  // state.
  auto permuted = [](std::vector<M31> s, const Constants& c) {
    reference::permute(s, c);
    return s;
  };
  const Case cases[] = {
      {"m = rate: once", 16, 8, 8,
       [&](const std::vector<M31>& row, const Constants& c) {
         std::vector<M31> s(16, M31::zero());
         std::copy(row.begin(), row.end(), s.begin());
         return permuted(s, c);
       }},
      {"m = 2 * rate: twice", 16, 8, 16,
       [&](const std::vector<M31>& row, const Constants& c) {
         std::vector<M31> s(16, M31::zero());
         std::copy(row.begin(), row.begin() + 8, s.begin());
         s = permuted(s, c);
         // Replaces lanes 0..7 and leaves 8..15 as the first permutation produced them. These
         // carry the first chunk into the second.
         std::copy(row.begin() + 8, row.end(), s.begin());
         return permuted(s, c);
       }},
      {"T = 8, rate 4, width 6: a partial second chunk", 8, 4, 6,
       [&](const std::vector<M31>& row, const Constants& c) {
         std::vector<M31> s(8, M31::zero());
         std::copy(row.begin(), row.begin() + 4, s.begin());
         s = permuted(s, c);
         // Lanes 2 and 3 are left alone on purpose: a short chunk is not padded with zeros.
         s[0] = row[4];
         s[1] = row[5];
         return permuted(s, c);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HostMatrix m = counting_matrix(c.width, 2, 7);
    const auto record = reference::builtin_record(c.t);
    Digests expected;
    for (uint64_t r = 0; r < m.height; ++r) {
      const auto state = c.expected(row_elements({m}, 1, r), record);
      expected.insert(expected.end(), state.begin(), state.end());
    }
    EXPECT_EQ(run_hash_2d(c.t, c.rate, {m}, 1, c.t), expected);
  }
}

TEST_F(MatrixHashing, LayersCompressChildrenAndInjectRows) {
  struct Case {
    const char* what;
    uint32_t t, rate, d;
    std::vector<uint64_t> widths;
    uint32_t absorbed;
    uint64_t height;
  };
  // The shapes cover the ways the final state is filled. With 2 * d equal to T nothing of the
  // injected state survives beyond its first d lanes; with T = 3 and d = 1 lane 2 does. Width-0 or
  // unabsorbed records inject zeros, yet the second permutation still runs.
  const Case cases[] = {
      {"H = 5: N = 8 with three padding nodes", 16, 8, 4, {5}, 1, 5},
      {"T = 8, d = 4: children fill the state", 8, 4, 4, {3, 6}, 2, 4},
      {"T = 3, d = 1: the injection's last lane is kept", 3, 2, 1, {3}, 1, 3},
      {"a width-0 record only: a pure compression layer", 16, 8, 8, {0}, 1, 8},
      {"no records absorbed", 16, 8, 4, {5}, 0, 4},
      {"a multiple of the rate, a width-0 record between", 24, 6, 12, {4, 0, 8}, 3, 6},
      {"T = 2, rate 1", 2, 1, 1, {2}, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<HostMatrix> set;
    for (size_t m = 0; m < c.widths.size(); ++m) set.push_back(counting_matrix(c.widths[m], c.height, 500 * m + 1));
    // Two digests per node, padding nodes included: height 5 with d = 4 needs 2 * 8 * 4 = 64
    // elements. Starting at 9000 keeps them apart from the matrix values, which stay below 1100.
    const Digests prev = reference::counting(2 * layer_size(c.height) * c.d, 9000);
    EXPECT_EQ(run_layer(c.t, c.rate, set, c.absorbed, prev, c.d),
              layer(set, c.absorbed, prev, c.rate, c.d, reference::builtin_record(c.t)));
  }
}

TEST_F(MatrixHashing, LayerFinalStatesAsBuiltByHand) {
  auto permuted = [](std::vector<M31> s, const Constants& c) {
    reference::permute(s, c);
    return s;
  };
  {
    SCOPED_TRACE("T = 3, d = 1: (A'[0], I[0], I[2])");
    const auto c = reference::builtin_record(3);
    const HostMatrix m = counting_matrix(3, 1, 40);
    // One row makes a layer of a single node, whose two children are digests of one element each.
    const Digests prev = values({11, 12});
    const auto a = permuted({e(11), e(12), M31::zero()}, c);
    auto i = permuted({e(40), e(41), M31::zero()}, c);
    // The row 40, 41, 42 at rate 2 is one full chunk and one element more. That element replaces
    // lane 0 alone; lanes 1 and 2 carry over.
    i[0] = e(42);
    i = permuted(i, c);
    // i[1] is absent because lane 1 receives i[0], while lane 2 lies beyond 2 * d and keeps i[2].
    EXPECT_EQ(run_layer(3, 2, {m}, 1, prev, 1), Digests{permuted({a[0], i[0], i[2]}, c)[0]});
  }
  {
    SCOPED_TRACE("T = 8, d = 2, rate 4, width 5: (A'[0], A'[1], u[0], u[1], u[4..7])");
    const auto c = reference::builtin_record(8);
    const HostMatrix m = counting_matrix(5, 1, 60);
    const Digests prev = values({1, 2, 3, 4});
    const auto a = permuted({e(1), e(2), e(3), e(4), M31::zero(), M31::zero(), M31::zero(), M31::zero()}, c);
    auto u = permuted({e(60), e(61), e(62), e(63), M31::zero(), M31::zero(), M31::zero(), M31::zero()}, c);
    u[0] = e(64);
    u = permuted(u, c);
    // With 2 * d = 4, lanes 2 and 3 take u[0] and u[1], so u[2] and u[3] are lost and u[4..7] stay
    // in place.
    const auto final_state = permuted({a[0], a[1], u[0], u[1], u[4], u[5], u[6], u[7]}, c);
    EXPECT_EQ(run_layer(8, 4, {m}, 1, prev, 2), Digests(final_state.begin(), final_state.begin() + 2));
  }
}

// Every kernel instance, with the largest digests and rows longer than a state.
class MatrixHashingEveryWidth : public MatrixHashing, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(MatrixHashingEveryWidth, BothKernelsMatchTheHostRecomputation) {
  const uint32_t t = GetParam();
  // d is the largest digest whose two children still fit in the state. The rate leaves a quarter
  // of the lanes free, rounded down: t = 16 gives rate 12 and d = 8, while t below 4 gives a rate
  // equal to the width.
  const uint32_t rate = t - t / 4, d = t / 2;
  const auto c = reference::builtin_record(t);
  const std::vector<HostMatrix> set = {counting_matrix(t + 1, 37, 3), counting_matrix(0, 37, 0),
                                       counting_matrix(3, 37, 5000)};
  EXPECT_EQ(run_hash_2d(t, rate, set, 3, t), leaves(set, 3, rate, t, c));
  // 64 is layer_size(37), so this is two digests for each of 64 nodes, 27 of which are padding. It
  // must change together with the height above.
  const Digests prev = reference::counting(2 * 64 * d, 77);
  EXPECT_EQ(run_layer(t, rate, set, 3, prev, d), layer(set, 3, prev, rate, d, c));
}

INSTANTIATE_TEST_SUITE_P(EveryWidth, MatrixHashingEveryWidth, testing::ValuesIn(reference::kWidths));

// The grid, not number_of_rows, bounds the work from above; the first
// record's height (or the layer size) bounds it inside the grid.
TEST_F(MatrixHashing, WritesTheRowsBelowBothTheGridAndTheHeight) {
  // `written` is the number of digests expected in the output, which can differ from both the
  // height and number_of_rows.
  struct Case {
    bool layer;
    uint64_t height, number_of_rows, written;
  };
  // Height 300 with 40 requested rows expects 128 digests, as the launched grid reaches beyond the
  // request. Height 10 with 64 requested expects 10. For layers the inner bound is the padded
  // size, so height 5 expects 8 and height 3 expects 4.
  const Case cases[] = {
      {false, 300, 300, 300}, {false, 300, 40, 128}, {false, 0, 32, 0},   {false, 10, 64, 10},
      {true, 5, 5, 8},        {true, 300, 40, 128},  {true, 0, 32, 0},    {true, 3, 64, 4},
  };
  auto h = hasher(16, 8);
  const uint32_t d = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.layer ? "compress_and_inject" : "hash_2d") << " H " << c.height
                                    << " number_of_rows " << c.number_of_rows);
    const std::vector<HostMatrix> set = {counting_matrix(6, c.height, 1)};
    const DeviceMatrixSet d_set(set);
    // Room for the largest full layer, layer_size(300) = 512 nodes, so a write beyond the expected
    // count lands inside the buffer and is seen by the sentinel check.
    const uint64_t capacity = 512 * d;
    auto out = sentinel_buffer(capacity);
    Digests expected;
    if (c.layer) {
      const Digests prev = reference::counting(2 * 512 * d);
      const DeviceArray<M31> d_prev(prev);
      ASSERT_EQ(h->compress_and_inject(d_set.get(), 1, c.number_of_rows, d_prev.get(), out.get(), d, ctx),
                cudaSuccess);
      expected = layer(set, 1, prev, 8, d, reference::builtin_record(16));
    } else {
      ASSERT_EQ(h->hash_2d(d_set.get(), out.get(), 1, d, c.number_of_rows, ctx), cudaSuccess);
      expected = leaves(set, 1, 8, d, reference::builtin_record(16));
    }
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const Digests got = out.read();
    // The host helpers compute the whole height; this cuts the result to the digests the grid
    // reaches, for example from 300 rows to 128.
    expected.resize(c.written * d);
    EXPECT_EQ(Digests(got.begin(), got.begin() + expected.size()), expected);
    for (uint64_t k = expected.size(); k < capacity; ++k) ASSERT_EQ(got[k].value(), kSentinel) << "element " << k;
  }
}

// A whole tree queued on one stream with a single wait: 64 leaves from two
// matrices, then layers of 32, 16 (injecting a 16-row matrix), 8, 4
// (injecting a 4-row matrix), 2 and 1 node.
class MatrixHashingTree : public MatrixHashing, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(MatrixHashingTree, RootMatchesTheHostRecomputation) {
  const uint32_t d = GetParam(), rate = 8;
  const auto c = reference::builtin_record(16);
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  // The hasher and all launches below share this stream. Its order alone makes a layer run after
  // the one whose output it reads, with no wait in between.
  device_context::DeviceContext sctx{stream, 0, nullptr};
  {
    // Declared in an inner block so that the hasher and the buffers are gone before the stream is
    // destroyed.
    poseidon2::Poseidon2<M31> h(16, rate, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, sctx);
    const std::vector<HostMatrix> leaf_set = {counting_matrix(16, 64, 0), counting_matrix(5, 64, 1u << 20)};
    std::vector<std::vector<HostMatrix>> layer_sets;
    for (uint64_t n = 32; n >= 1; n /= 2) {
      if (n == 16) {
        layer_sets.push_back({counting_matrix(11, 16, 1u << 24)});
      } else if (n == 4) {
        layer_sets.push_back({counting_matrix(3, 4, 1u << 25)});
      } else {
        // The width-0 matrix injects nothing, but its height n tells the kernel how many nodes the
        // layer has.
        layer_sets.push_back({counting_matrix(0, n, 0)});
      }
    }

    const DeviceMatrixSet d_leaf_set(leaf_set);
    std::vector<std::unique_ptr<DeviceMatrixSet>> d_layer_sets;
    for (const auto& set : layer_sets) d_layer_sets.push_back(std::make_unique<DeviceMatrixSet>(set));
    std::vector<std::unique_ptr<DeviceArray<M31>>> d_layers;
    // Seven buffers, for 64 down to 1 digests. Layer set k reads buffer k and writes buffer k + 1.
    for (uint64_t n = 64; n >= 1; n /= 2) d_layers.push_back(std::make_unique<DeviceArray<M31>>(Digests(n * d, e(kSentinel))));

    ASSERT_EQ(h.hash_2d(d_leaf_set.get(), d_layers[0]->get(), 2, d, 64, sctx), cudaSuccess);
    for (size_t k = 0; k < layer_sets.size(); ++k) {
      const uint64_t n = layer_sets[k][0].height;
      ASSERT_EQ(h.compress_and_inject(d_layer_sets[k]->get(), 1, n, d_layers[k]->get(), d_layers[k + 1]->get(), d,
                                      sctx),
                cudaSuccess);
    }
    // The single wait for all queued work. The sets and buffers live outside the launch loop
    // because they must stay allocated up to here.
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);

    Digests expected = leaves(leaf_set, 2, rate, d, c);
    EXPECT_EQ(d_layers[0]->read(), expected);
    for (size_t k = 0; k < layer_sets.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "layer of " << layer_sets[k][0].height << " nodes");
      // Built on the host's own previous layer, not on what the device returned, so the first
      // layer trace that fails shows where the device result departs.
      expected = layer(layer_sets[k], 1, expected, rate, d, c);
      EXPECT_EQ(d_layers[k + 1]->read(), expected);
    }
  }
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// With 4 the upper eight lanes of the final state come from the injection; with 8 the two halves
// fill all 16 lanes.
INSTANTIATE_TEST_SUITE_P(DigestLengths, MatrixHashingTree, testing::Values(4u, 8u));

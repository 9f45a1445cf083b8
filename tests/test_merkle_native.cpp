// The native layout against a recomputation with the host permutation and
// plain loops: leaves absorb row r of the tallest matrices, every layer
// compresses and injects as compress_and_inject does. Every root, every
// opening, and their verification, over a table of hasher shapes and matrix
// sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "merkle/tree.h"
#include "support/device.h"
#include "support/merkle_fixtures.h"
#include "support/reference.h"

using namespace merkle_test;
using merkle::Layout;
using merkle::MatrixShape;
using merkle::Opening;
using merkle::Tree;
using Constants = poseidon2::Poseidon2Constants<M31>;
using Digest = std::vector<M31>;

namespace {

// The sponge state after absorbing row r of `set`, chunk by chunk.
std::vector<M31> absorbed(const std::vector<const HostMatrix*>& set, uint64_t r, uint32_t rate, const Constants& c) {
  // An empty `set` returns this zero state without a permutation, which is what a layer with no
  // matrix of its height injects.
  std::vector<M31> state(c.width, M31::zero());
  uint32_t p = 0;
  for (const HostMatrix* m : set)
    for (uint64_t col = 0; col < m->width; ++col) {
      // The position p runs on across matrices, so a chunk may begin in one and end in the next,
      // and a width-0 matrix leaves it unchanged.
      state[p] = m->values[r * m->width + col];
      if (++p == rate) {
        reference::permute(state, c);
        p = 0;
      }
    }
  if (p != 0) reference::permute(state, c);
  return state;
}

// Every layer of the native tree, the leaves first.
std::vector<std::vector<Digest>> native_layers(const std::vector<HostMatrix>& matrices, uint32_t rate, uint32_t d,
                                               const Constants& c) {
  uint64_t height = 0;
  for (const HostMatrix& m : matrices) height = std::max(height, m.height);
  // Matrices of equal height keep their input order, which is the order they are absorbed in and
  // so affects the digest. The pointers refer into `matrices`.
  auto of_height = [&](uint64_t h) {
    std::vector<const HostMatrix*> set;
    for (const HostMatrix& m : matrices)
      if (m.height == h) set.push_back(&m);
    return set;
  };
  std::vector<std::vector<Digest>> layers(1);
  for (uint64_t r = 0; r < height; ++r) {
    std::vector<M31> s = absorbed(of_height(height), r, rate, c);
    layers[0].push_back(Digest(s.begin(), s.begin() + d));
  }
  // Halving reaches every layer only for a power-of-two height, which all of kCases have. Height 1
  // skips the loop, and the leaf layer is also the root layer.
  for (uint64_t n = height / 2; n >= 1; n /= 2) {
    // A reference into `layers`: it holds until the push_back at the end of this pass, which may
    // move the elements, so it must not be used after that.
    const std::vector<Digest>& prev = layers.back();
    std::vector<Digest> next;
    for (uint64_t i = 0; i < n; ++i) {
      std::vector<M31> a(c.width, M31::zero());
      for (uint32_t k = 0; k < d; ++k) a[k] = prev[2 * i][k], a[d + k] = prev[2 * i + 1][k];
      reference::permute(a, c);
      std::vector<M31> b = absorbed(of_height(n), i, rate, c);
      // The order matters: b[k] moves up to lane d + k before the compressed child replaces it.
      // Lanes from 2 * d upwards keep the absorbed state.
      for (uint32_t k = 0; k < d; ++k) b[d + k] = b[k], b[k] = a[k];
      reference::permute(b, c);
      next.push_back(Digest(b.begin(), b.begin() + d));
    }
    layers.push_back(next);
  }
  return layers;
}

std::vector<HostMatrix> counting_matrices(const std::vector<MatrixShape>& shapes) {
  std::vector<HostMatrix> matrices;
  uint32_t start = 1;
  for (const MatrixShape& s : shapes) {
    matrices.push_back({s.width, s.height, reference::counting(s.width * s.height, start)});
    // Keeps the matrices' values disjoint as long as none holds more than 100000 elements; the
    // largest in the table has 17 * 64 = 1088.
    start += 100000;
  }
  return matrices;
}

struct Case {
  uint32_t width, rate, digest_len;
  std::vector<MatrixShape> shapes;  // {width, height}
};

// The last matrix of a case needs a non-zero width, because the test below changes the last value
// of its opened row.
const Case kCases[] = {
    {16, 8, 8, {{16, 32}}},
    {16, 8, 8, {{7, 32}, {5, 8}, {3, 1}}},           // injections at two layers and at the root
    {16, 8, 4, {{3, 64}, {17, 64}, {2, 16}, {9, 16}}},  // ties at the leaves and at a layer
    {8, 4, 4, {{5, 16}, {0, 16}, {2, 4}, {9, 2}}},    // a width-0 matrix among the leaves
    {3, 2, 1, {{4, 8}, {1, 2}}},
    {24, 12, 12, {{30, 4}, {1, 4}, {25, 2}}},
    {12, 6, 3, {{5, 1}}},  // one row: the root is the leaf
};

TEST(MerkleNative, RootsAndOpeningsMatchThePlainRecomputation) {
  REQUIRE_DEVICE();
  device_context::DeviceContext ctx = device_context::get_default_device_context();
  for (const Case& k : kCases) {
    SCOPED_TRACE("width " + std::to_string(k.width) + ", rate " + std::to_string(k.rate) + ", digest " +
                 std::to_string(k.digest_len) + ", " + std::to_string(k.shapes.size()) + " matrices");
    const Constants c = reference::builtin_record(k.width);
    const auto parameters =
        merkle::HostParameters::builtin(k.width, k.rate, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION);
    poseidon2::Poseidon2<M31> hasher(k.width, k.rate, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
    std::vector<HostMatrix> matrices = counting_matrices(k.shapes);
    const auto layers = native_layers(matrices, k.rate, k.digest_len, c);

    DeviceMatrices device;
    Tree tree(hasher, Layout::native, k.digest_len);
    // Matrices at even positions are committed from device memory and the others from host memory,
    // so a case with several matrices mixes both.
    ASSERT_EQ(tree.commit(records(matrices, device, [](size_t i) { return i % 2 == 0; }), ctx), cudaSuccess);
    const Digest root = tree.root();
    EXPECT_EQ(root, layers.back()[0]);

    const uint64_t height = layers[0].size();
    std::vector<uint64_t> every;
    for (uint64_t q = 0; q < height; ++q) every.push_back(q);
    const std::vector<Opening> opened = tree.open(every);
    for (const Opening& o : opened) {
      SCOPED_TRACE("index " + std::to_string(o.index));
      ASSERT_EQ(o.opened_rows.size(), matrices.size());
      for (size_t m = 0; m < matrices.size(); ++m) {
        // A shorter matrix is opened at the row injected above the leaf. With 32 leaves and an
        // 8-row matrix, index 13 opens row 13 / 4 = 3.
        const uint64_t row = o.index / (height / matrices[m].height);
        const auto& v = matrices[m].values;
        EXPECT_EQ(o.opened_rows[m], Digest(v.begin() + row * matrices[m].width,
                                           v.begin() + (row + 1) * matrices[m].width));
      }
      ASSERT_EQ(o.siblings.size(), layers.size() - 1);
      // index >> s is the node on the path at layer s, and flipping its lowest bit gives its
      // neighbour. For index 13 these are nodes 12, 7 and 2 in the first three layers.
      for (size_t s = 0; s < o.siblings.size(); ++s) EXPECT_EQ(o.siblings[s], layers[s][(o.index >> s) ^ 1]);
      EXPECT_TRUE(Tree::verify(parameters, Layout::native, k.digest_len, root, o, k.shapes));
      // A one-row tree has no path, so there is no sibling to change and no neighbouring leaf to
      // move to.
      if (!o.siblings.empty()) {
        Opening sibling = o, moved = o;
        sibling.siblings.back()[0] = sibling.siblings.back()[0] + M31::one();
        // The neighbouring index keeps the path but swaps left and right in the first compression,
        // so the old rows and siblings must no longer lead to the root.
        moved.index ^= 1;
        EXPECT_FALSE(Tree::verify(parameters, Layout::native, k.digest_len, root, sibling, k.shapes));
        EXPECT_FALSE(Tree::verify(parameters, Layout::native, k.digest_len, root, moved, k.shapes));
      }
      Opening value = o;
      // One changed column in the last matrix must be enough for rejection, at whatever layer that
      // matrix enters the tree.
      value.opened_rows.back().back() = value.opened_rows.back().back() + M31::one();
      EXPECT_FALSE(Tree::verify(parameters, Layout::native, k.digest_len, root, value, k.shapes));
    }
  }
}

}  // namespace

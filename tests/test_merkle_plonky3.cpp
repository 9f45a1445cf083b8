// The plonky3 layout against Plonky3's own roots and openings
// (tests/vectors/plonky3_mmcs_w16.json): every case committed from host
// memory, device memory and a mix, every opening reproduced, verified, and
// rejected once a value, a sibling or the index is changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "merkle/tree.h"
#include "support/device.h"
#include "support/json.h"
#include "support/merkle_fixtures.h"
#include "support/reference.h"

using namespace merkle_test;
using merkle::Layout;
using merkle::MatrixShape;
using merkle::Opening;
using merkle::Tree;

namespace {

// The file is parsed on the first call and kept in a static, so the returned reference stays valid
// for all tests that use it.
const json::Value& cases() {
  static const json::Value file = json::read_file(vector_path("plonky3_mmcs_w16.json"));
  return file["cases"];
}

// Element (m, r, c) of the vector file's matrices.
std::vector<HostMatrix> case_matrices(const json::Value& c) {
  std::vector<HostMatrix> matrices;
  for (size_t m = 0; m < c["matrices"].size(); ++m) {
    const uint64_t width = c["matrices"][m][0].number, height = c["matrices"][m][1].number;
    HostMatrix matrix{width, height, {}};
    // Shapes come from the file but values are computed here, so the formula must match the one
    // behind the recorded roots. Element (1, 2, 3), for example, is 1000003 + 15838 + 3 = 1015844.
    // The remainder keeps values inside the field.
    for (uint64_t r = 0; r < height; ++r)
      for (uint64_t col = 0; col < width; ++col)
        matrix.values.push_back(M31::from_u32(uint32_t((1000003 * m + 7919 * r + col) % 0x7fffffffu)));
    matrices.push_back(std::move(matrix));
  }
  return matrices;
}

// Keeps the file's order, not the sorted one, so shape m belongs to opened_rows[m] when an opening
// is verified.
std::vector<MatrixShape> case_shapes(const json::Value& c) {
  std::vector<MatrixShape> shapes;
  for (const json::Value& m : c["matrices"].items) shapes.push_back({m[0].number, m[1].number});
  return shapes;
}

Opening case_opening(const json::Value& o) {
  Opening opening{o["index"].number, {}, {}};
  for (const json::Value& row : o["opened_rows"].items) opening.opened_rows.push_back(elements(row));
  for (const json::Value& s : o["siblings"].items) opening.siblings.push_back(elements(s));
  return opening;
}

TEST(MerklePlonky3, CommitReproducesEveryRootAndOpening) {
  REQUIRE_DEVICE();
  const merkle::HostParameters parameters = reference_parameters();
  device_context::DeviceContext ctx = device_context::get_default_device_context();
  const auto hasher = make_hasher(parameters, ctx);
  // The lambdas capture nothing, which lets them convert to the plain function pointer. It decides
  // by matrix index where the data sits; the expected roots are the same for all three.
  const struct {
    const char* name;
    bool (*on_device)(size_t);
  } memories[] = {{"host matrices", [](size_t) { return false; }},
                  {"device matrices", [](size_t) { return true; }},
                  {"mixed", [](size_t i) { return i % 2 == 1; }}};
  for (const auto& memory : memories) {
    for (const json::Value& c : cases().items) {
      SCOPED_TRACE(std::string(memory.name) + ", case " + c["name"].text);
      std::vector<HostMatrix> matrices = case_matrices(c);
      DeviceMatrices device;
      Tree tree(*hasher, Layout::plonky3);
      ASSERT_EQ(tree.commit(records(matrices, device, memory.on_device), ctx), cudaSuccess);
      EXPECT_EQ(tree.root(), elements(c["root"]));
      // A case without recorded openings ends after the root comparison.
      if (!c.has("openings")) continue;
      std::vector<uint64_t> indices;
      for (const json::Value& o : c["openings"].items) indices.push_back(o["index"].number);
      const std::vector<Opening> opened = tree.open(indices);
      ASSERT_EQ(opened.size(), indices.size());
      // Openings are compared by position, so open() must return them in the order of the
      // requested indices.
      for (size_t k = 0; k < indices.size(); ++k) {
        SCOPED_TRACE("index " + std::to_string(indices[k]));
        const Opening known = case_opening(c["openings"][k]);
        EXPECT_EQ(opened[k].index, known.index);
        EXPECT_EQ(opened[k].opened_rows, known.opened_rows);
        EXPECT_EQ(opened[k].siblings, known.siblings);
      }
    }
  }
}

// The plonky3 construction written out with plain loops: matrices tallest
// first (stably), leaves and injections by the rate-8 sponge, layers padded
// to even length with a zero digest. Returns every layer, padding included.
using Digest = std::vector<M31>;
// Rounding up at odd sizes sets the layer sizes: 37 leaves are padded to 38 and give 19 nodes,
// then 10, 5, 3, 2 and 1.
std::vector<std::vector<Digest>> plonky3_layers(const std::vector<HostMatrix>& matrices,
                                                const poseidon2::Poseidon2Constants<M31>& c) {
  std::vector<const HostMatrix*> sorted;
  for (const HostMatrix& m : matrices) sorted.push_back(&m);
  // Stability matters for equal heights: such matrices are absorbed in their input order, and
  // another order would give another digest.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->height > b->height; });
  // Absorbs row r of the matrices whose height is exactly `height`, and returns the first 8 lanes
  // as the digest.
  auto sponge = [&](uint64_t height, uint64_t r) {
    std::vector<M31> state(16, M31::zero());
    uint32_t p = 0;
    for (const HostMatrix* m : sorted)
      if (m->height == height)
        for (uint64_t col = 0; col < m->width; ++col) {
          state[p] = m->values[r * m->width + col];
          if (++p == 8) reference::permute(state, c), p = 0;
        }
    if (p != 0) reference::permute(state, c);
    return Digest(state.begin(), state.begin() + 8);
  };
  // Two digests of 8 elements fill the 16 lanes completely, so there is no room for leftover
  // injected state as in the native layout.
  auto compress = [&](const Digest& a, const Digest& b) {
    std::vector<M31> state(a);
    state.insert(state.end(), b.begin(), b.end());
    reference::permute(state, c);
    return Digest(state.begin(), state.begin() + 8);
  };
  const uint64_t height = sorted[0]->height;
  std::vector<std::vector<Digest>> layers(1);
  for (uint64_t r = 0; r < height; ++r) layers[0].push_back(sponge(height, r));
  while (layers.back().size() > 1) {
    // The zero digest goes into the stored layer itself, so a later lookup of a sibling finds it
    // there. A layer of one node is the root and ends the loop unpadded.
    if (layers.back().size() % 2 == 1) layers.back().push_back(Digest(8, M31::zero()));
    // Taken after the padding, which may move the layer's digests, and used up before the
    // push_back of `next`, which may move the layers.
    const std::vector<Digest>& prev = layers.back();
    std::vector<Digest> next;
    const uint64_t n = prev.size() / 2;
    // A matrix enters where its height equals the node count, counted after padding: 19 rows enter
    // above 37 leaves because 38 / 2 = 19. A height that no layer reaches would be left out of the
    // tree without notice.
    const bool injects = std::any_of(sorted.begin(), sorted.end(), [&](auto* m) { return m->height == n; });
    for (uint64_t i = 0; i < n; ++i) {
      next.push_back(compress(prev[2 * i], prev[2 * i + 1]));
      // Injection is a second compression of the node with the row's digest. Layers without a
      // matrix skip it, so they cost one permutation per node instead of two.
      if (injects) next.back() = compress(next.back(), sponge(n, i));
    }
    layers.push_back(next);
  }
  return layers;
}

// The same construction over the built-in width-16 set (whose diagonal takes
// the multiplying internal layer, where Plonky3's takes rotations).
TEST(MerklePlonky3, BuiltinSetMatchesAPlainRecomputation) {
  REQUIRE_DEVICE();
  device_context::DeviceContext ctx = device_context::get_default_device_context();
  poseidon2::Poseidon2<M31> hasher(16, 8, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
  const auto parameters =
      merkle::HostParameters::builtin(16, 8, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION);
  // The heights are chosen so that a layer reaches each of them. From 300 leaves the sizes run
  // 150, 75, 38, 19, 10, which meets the matrices of 75 and 10 rows.
  const std::vector<std::vector<MatrixShape>> sets = {
      {{5, 37}, {9, 19}, {2, 37}, {1, 3}, {16, 1}},  // ties, odd layers, a row injected at the root
      {{3, 2}, {8, 1}},
      {{11, 300}, {4, 75}, {7, 10}},  // injection at non-power-of-two layers of 75 and 10 nodes
  };
  for (const auto& shapes : sets) {
    SCOPED_TRACE("tallest " + std::to_string(shapes[0].height));
    std::vector<HostMatrix> matrices;
    uint32_t start = 3;
    for (const MatrixShape& s : shapes) {
      matrices.push_back({s.width, s.height, reference::counting(s.width * s.height, start)});
      // The step is larger than any matrix in these sets, so no two matrices share a value and a
      // mix-up shows in the root.
      start += 77777;
    }
    const auto layers = plonky3_layers(matrices, reference::builtin_record(16));
    DeviceMatrices device;
    Tree tree(hasher, Layout::plonky3);
    // The tallest matrix, at position 0, comes from device memory and the rest from host memory.
    ASSERT_EQ(tree.commit(records(matrices, device, [](size_t i) { return i == 0; }), ctx), cudaSuccess);
    const std::vector<M31> root = tree.root();
    EXPECT_EQ(root, layers.back()[0]);
    std::vector<uint64_t> every;
    for (uint64_t q = 0; q < shapes[0].height; ++q) every.push_back(q);  // the first matrix is the tallest
    for (const Opening& o : tree.open(every)) {
      SCOPED_TRACE("index " + std::to_string(o.index));
      ASSERT_EQ(o.siblings.size(), layers.size() - 1);
      // The neighbour may be padding: with 37 leaves, index 36 has the zero digest at position 37
      // as its first sibling. The recomputed layers include it, so no special case is needed.
      for (size_t s = 0; s < o.siblings.size(); ++s) EXPECT_EQ(o.siblings[s], layers[s][(o.index >> s) ^ 1]);
      EXPECT_TRUE(Tree::verify(parameters, Layout::plonky3, 8, root, o, shapes));
    }
  }
}

// Needs no device: runs on the cuda build without a GPU too.
TEST(MerklePlonky3, VerifyAcceptsEveryKnownOpeningAndRejectsChangedOnes) {
  const merkle::HostParameters parameters = reference_parameters();
  for (const json::Value& c : cases().items) {
    if (!c.has("openings")) continue;
    SCOPED_TRACE("case " + c["name"].text);
    const std::vector<MatrixShape> shapes = case_shapes(c);
    const std::vector<M31> root = elements(c["root"]);
    // The tallest matrix sets the number of leaves, and so the first index that is out of range.
    uint64_t max_height = 0;
    for (const MatrixShape& s : shapes) max_height = std::max(max_height, s.height);
    for (const json::Value& o : c["openings"].items) {
      const Opening known = case_opening(o);
      SCOPED_TRACE("index " + std::to_string(known.index));
      // Stops if the file does not record this opening as accepted, since the checks below all
      // start from a valid one.
      ASSERT_TRUE(o["verify_batch"].boolean);
      EXPECT_TRUE(Tree::verify(parameters, Layout::plonky3, 8, root, known, shapes));

      std::vector<Opening> changed;
      for (size_t m = 0; m < known.opened_rows.size(); ++m)
        if (!known.opened_rows[m].empty()) {
          // Each entry of `changed` differs from the known opening in one place, so a wrong
          // acceptance points to a single cause. A width-0 matrix has no value to alter and is
          // passed over.
          Opening value = known;
          value.opened_rows[m].back() = value.opened_rows[m].back() + M31::one();
          changed.push_back(value);
        }
      for (size_t s = 0; s < known.siblings.size(); ++s) {
        Opening sibling = known;
        // The altered lane moves with the layer, s % 8, so longer paths also test different lanes
        // of the digest.
        sibling.siblings[s][s % 8] = sibling.siblings[s][s % 8] + M31::one();
        changed.push_back(sibling);
      }
      // Another leaf with the same rows and path, and one past the last leaf.
      for (uint64_t index : {known.index ^ 1, (known.index + 1) % max_height, max_height}) {
        // With a single leaf, (0 + 1) % 1 is 0 again, the valid index, which must not be expected
        // to fail. The other two candidates are both 1 there, one past the end.
        if (index == known.index) continue;
        Opening moved = known;
        moved.index = index;
        changed.push_back(moved);
      }
      for (const Opening& bad : changed) EXPECT_FALSE(Tree::verify(parameters, Layout::plonky3, 8, root, bad, shapes));
    }
  }
}

}  // namespace

// Split commitments against one commit of the whole set: roots and every
// opening of parts + top equal the whole tree's (and Plonky3's known roots),
// one layer and the wide-row leaf hash against trees that consist of just
// them, tree records that load back or are refused, and the refused splits.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gpu-utils/error.h"
#include "merkle/subtree.h"
#include "support/device.h"
#include "support/json.h"
#include "support/merkle_fixtures.h"

using namespace merkle_test;
using merkle::Layout;
using merkle::MatrixShape;
using merkle::Opening;
using merkle::Split;
using merkle::Tree;
using Records = std::vector<matrix::Matrix<M31>>;

namespace {

// Element (m, r, c) = (1000003 m + 7919 r + c) mod p, as in the vector file.
std::vector<HostMatrix> matrices_of(const std::vector<MatrixShape>& shapes) {
  std::vector<HostMatrix> matrices;
  for (size_t m = 0; m < shapes.size(); ++m) {
    HostMatrix matrix{shapes[m].width, shapes[m].height, {}};
    for (uint64_t r = 0; r < matrix.height; ++r)
      for (uint64_t c = 0; c < matrix.width; ++c)
        matrix.values.push_back(M31::from_u32(uint32_t((1000003 * m + 7919 * r + c) % 0x7fffffffu)));
    matrices.push_back(std::move(matrix));
  }
  return matrices;
}

Records host_records(std::vector<HostMatrix>& matrices, const std::vector<uint32_t>& which) {
  Records r;
  for (uint32_t m : which) r.push_back({matrices[m].values.data(), matrices[m].width, matrices[m].height});
  return r;
}

Records all_records(std::vector<HostMatrix>& matrices) {
  std::vector<uint32_t> all;
  for (uint32_t m = 0; m < matrices.size(); ++m) all.push_back(m);
  return host_records(matrices, all);
}

// The part's own rows of each tall matrix, copied out.
std::vector<HostMatrix> part_rows(const std::vector<HostMatrix>& matrices, const Split& split, uint64_t part) {
  std::vector<HostMatrix> rows;
  for (size_t i = 0; i < split.tall.size(); ++i) {
    const HostMatrix& m = matrices[split.tall[i]];
    const uint64_t h = split.part_shapes[i].height;
    rows.push_back({m.width, h, {m.values.begin() + part * h * m.width, m.values.begin() + (part + 1) * h * m.width}});
  }
  return rows;
}

template <class F>
void expect_refused(F&& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "not refused; expected: " << text;
  } catch (const KovrelError& e) {
    EXPECT_EQ(e.error_code, InvalidArgument);
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
}

struct Hashers {
  device_context::DeviceContext ctx = device_context::get_default_device_context();
  merkle::HostParameters plonky3 = reference_parameters();
  std::unique_ptr<poseidon2::Poseidon2<M31>> p3 = make_hasher(plonky3, ctx);
  std::unique_ptr<poseidon2::Poseidon2<M31>> native =
      std::make_unique<poseidon2::Poseidon2<M31>>(12, 6, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
};

}  // namespace

TEST(MerkleSubtree, PartsAndTopGiveTheWholeTreesRootAndOpenings) {
  REQUIRE_DEVICE();
  Hashers s;
  // Case e of the vector file (256x8, 64x5, 64x3, 16x20, 4x1) and its root.
  const std::vector<MatrixShape> mixed = {{8, 256}, {5, 64}, {3, 64}, {20, 16}, {1, 4}};
  const json::Value file = json::read_file(vector_path("plonky3_mmcs_w16.json"));
  const std::vector<M31> case_e_root = elements(file["cases"][4]["root"]);
  const struct {
    Layout layout;
    uint32_t d;
    std::vector<MatrixShape> shapes;
    std::vector<uint64_t> parts;
  } table[] = {
      // 64 parts leave 16x20 and 4x1 to the top; 256 parts make every leaf a part.
      {Layout::plonky3, 8, mixed, {1, 2, 4, 64, 256}},
      {Layout::plonky3, 8, {{7, 64}, {9, 64}}, {2, 64}},
      // Native: a layer with no matrices injects the zero state, above and below the parts.
      {Layout::native, 4, {{5, 16}, {13, 4}, {2, 16}, {7, 1}}, {1, 2, 8, 16}},
  };
  for (const auto& row : table) {
    const auto& hasher = row.layout == Layout::plonky3 ? *s.p3 : *s.native;
    std::vector<HostMatrix> matrices = matrices_of(row.shapes);
    Tree whole(hasher, row.layout, row.d);
    ASSERT_EQ(whole.commit(all_records(matrices), s.ctx), cudaSuccess);
    if (row.shapes.size() == mixed.size()) {
      EXPECT_EQ(whole.root(), case_e_root);
    }
    for (const uint64_t parts : row.parts) {
      SCOPED_TRACE("layout " + std::to_string(int(row.layout)) + ", " + std::to_string(parts) + " parts");
      const Split split = merkle::make_split(row.shapes, row.layout, hasher.width, hasher.rate, row.d, parts, "test");
      std::vector<M31> roots;
      std::vector<std::unique_ptr<Tree>> trees;
      for (uint64_t k = 0; k < parts; ++k) {
        // Even parts from the whole matrices, odd ones from their own rows only.
        std::vector<HostMatrix> own = part_rows(matrices, split, k);
        Records given = k % 2 == 0 ? host_records(matrices, split.tall) : all_records(own);
        trees.push_back(std::make_unique<Tree>(hasher, row.layout, row.d));
        ASSERT_EQ(merkle::commit_part(*trees.back(), split, k, given, s.ctx), cudaSuccess);
        const std::vector<M31> root = trees.back()->root();
        roots.insert(roots.end(), root.begin(), root.end());
      }
      const merkle::Top top(hasher, split, roots, host_records(matrices, split.short_matrices), s.ctx);
      EXPECT_EQ(top.root(), whole.root());
      for (uint64_t leaf = 0; leaf < split.plan.max_height; leaf += 3) {
        const uint64_t k = leaf / split.part_leaves();
        const Opening combined = top.open(k, trees[k]->open(leaf % split.part_leaves()));
        const Opening expected = whole.open(leaf);
        EXPECT_EQ(combined.index, leaf);
        EXPECT_EQ(combined.opened_rows, expected.opened_rows) << "leaf " << leaf;
        EXPECT_EQ(combined.siblings, expected.siblings) << "leaf " << leaf;
      }
    }
  }
}

TEST(MerkleSubtree, OneLayerAndTheWideLeafHashAreThoseOfCommit) {
  REQUIRE_DEVICE();
  Hashers s;
  // Trees of two leaves and a root: root = compress_layer(hash_rows(leaf rows), injected rows).
  // The 40-wide rows take three absorptions at rate 8 (more than the state).
  const struct {
    Layout layout;
    std::vector<MatrixShape> shapes;  // the leaf matrices of height 2, then the injected of height 1
  } table[] = {
      {Layout::plonky3, {{40, 2}, {3, 2}, {5, 1}}},
      {Layout::plonky3, {{40, 2}}},  // pure compression
      {Layout::native, {{20, 2}, {9, 1}, {2, 1}}},
      {Layout::native, {{20, 2}}},  // the zero state injected
  };
  for (const auto& row : table) {
    SCOPED_TRACE("layout " + std::to_string(int(row.layout)) + ", " + std::to_string(row.shapes.size()) +
                 " matrices");
    const auto& hasher = row.layout == Layout::plonky3 ? *s.p3 : *s.native;
    const uint32_t d = row.layout == Layout::plonky3 ? 8 : 4;
    std::vector<HostMatrix> matrices = matrices_of(row.shapes);
    Tree tree(hasher, row.layout, d);
    ASSERT_EQ(tree.commit(all_records(matrices), s.ctx), cudaSuccess);
    std::vector<uint32_t> leaves, injected;
    for (uint32_t m = 0; m < row.shapes.size(); ++m) (row.shapes[m].height == 2 ? leaves : injected).push_back(m);
    const std::vector<M31> children = merkle::hash_rows(hasher, host_records(matrices, leaves), d, s.ctx);
    // Each leaf is the other's sibling.
    std::vector<M31> expected = tree.open(1).siblings[0];
    const std::vector<M31> right = tree.open(0).siblings[0];
    expected.insert(expected.end(), right.begin(), right.end());
    EXPECT_EQ(children, expected);
    EXPECT_EQ(merkle::compress_layer(hasher, row.layout, children, host_records(matrices, injected), 1, d, s.ctx),
              tree.root());
  }
}

TEST(MerkleSubtree, SavedTreesLoadBackAndDamagedOrForeignRecordsAreRefused) {
  REQUIRE_DEVICE();
  Hashers s;
  const std::vector<MatrixShape> shapes = {{8, 100}, {3, 50}, {2, 7}};  // case f: padded layers
  std::vector<HostMatrix> matrices = matrices_of(shapes);
  Tree tree(*s.p3, Layout::plonky3);
  ASSERT_EQ(tree.commit(all_records(matrices), s.ctx), cudaSuccess);
  const std::vector<uint8_t> record = tree.save();
  EXPECT_EQ(record.size(), tree.saved_size());

  Tree loaded(*s.p3, Layout::plonky3);
  ASSERT_EQ(loaded.load(record.data(), record.size(), s.ctx), cudaSuccess);
  EXPECT_EQ(loaded.root(), tree.root());
  for (uint64_t leaf : {0, 1, 49, 99}) {
    EXPECT_EQ(loaded.open(leaf).opened_rows, tree.open(leaf).opened_rows);
    EXPECT_EQ(loaded.open(leaf).siblings, tree.open(leaf).siblings);
  }
  EXPECT_EQ(loaded.save(), record);

  auto changed = [&](size_t at) {
    std::vector<uint8_t> r = record;
    r[at] ^= 1;
    return r;
  };
  const std::vector<uint8_t> truncated(record.begin(), record.end() - 9);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string text;
  } refused[] = {
      {"no header", changed(0), "not a saved tree"},
      {"another version", changed(8), "version"},
      {"a layer byte", changed(record.size() - 20), "damaged"},
      {"a row byte", changed(200), "damaged"},
      {"truncated", truncated, "damaged"},
      {"empty", {}, "not a saved tree"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    expect_refused([&] { (void)loaded.load(r.bytes.data(), r.bytes.size(), s.ctx); }, r.text);
    EXPECT_EQ(loaded.root(), tree.root());  // the refused record left the tree as it was
  }
  // Another hasher (the built-in width-16 set) or another layout.
  const poseidon2::Poseidon2<M31> builtin(16, 8, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, s.ctx);
  Tree foreign(builtin, Layout::plonky3);
  expect_refused([&] { (void)foreign.load(record.data(), record.size(), s.ctx); }, "other hasher parameters");
  Tree native(*s.p3, Layout::native, 8);
  expect_refused([&] { (void)native.load(record.data(), record.size(), s.ctx); }, "saved with layout 1");
}

TEST(MerkleSubtree, RefusesSplitsThatCannotEqualTheWholeTree) {
  REQUIRE_DEVICE();  // the hashers place their constants on the device
  Hashers s;
  const std::vector<MatrixShape> mixed = {{8, 256}, {5, 64}, {1, 4}};
  const struct {
    const char* name;
    std::vector<MatrixShape> shapes;
    uint64_t parts;
    std::string text;
  } table[] = {
      {"parts not a power of two", mixed, 3, "power of two"},
      {"no parts", mixed, 0, "power of two"},
      {"more parts than rows", mixed, 512, "more than the 256 rows"},
      {"a tallest height not a power of two", {{8, 100}, {3, 50}}, 2, "does not split"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    expect_refused([&] { (void)merkle::make_split(row.shapes, Layout::plonky3, 16, 8, 8, row.parts, "test"); },
                   row.text);
  }
  REQUIRE_DEVICE();
  const Split split = merkle::make_split(mixed, Layout::plonky3, 16, 8, 8, 4, "test");
  std::vector<HostMatrix> matrices = matrices_of(mixed);
  std::vector<HostMatrix> wrong = matrices_of({{8, 32}, {5, 16}, {1, 1}});
  Tree tree(*s.p3, Layout::plonky3);
  expect_refused([&] { (void)merkle::commit_part(tree, split, 4, host_records(matrices, split.tall), s.ctx); },
                 "past the last part 3");
  expect_refused([&] { (void)merkle::commit_part(tree, split, 0, all_records(wrong), s.ctx); },
                 "a part takes it whole");
  expect_refused([&] { (void)merkle::commit_part(tree, split, 0, host_records(matrices, {0}), s.ctx); },
                 "takes the 3 matrices of at least 4 rows, not 1");
  expect_refused([&] { merkle::Top(*s.p3, split, std::vector<M31>(3 * 8), {}, s.ctx); }, "4 part roots");
}

// Split commitments through the installed C++ interface: parts committed
// apart and the top finished from their roots give the root and openings of
// one commit of the whole set, one layer and the wide leaf hash are the
// commit's, a saved tree loads back and a damaged record is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <m31_poseidon2/errors.hpp>
#include <m31_poseidon2/hasher.hpp>
#include <m31_poseidon2/merkle.hpp>

#include "support/device.h"

namespace {

using m31p2::Layout;
using m31p2::MatrixShape;

// Element (m, r, c) = (1000003 m + 7919 r + c) mod p, as in the vector files.
struct Matrices {
  explicit Matrices(const std::vector<MatrixShape>& s) : shapes(s) {
    for (size_t m = 0; m < shapes.size(); ++m) {
      std::vector<uint32_t> v;
      for (uint64_t r = 0; r < shapes[m].height; ++r)
        for (uint64_t c = 0; c < shapes[m].width; ++c) v.push_back(uint32_t((1000003 * m + 7919 * r + c) % 0x7fffffffu));
      values.push_back(std::move(v));
    }
  }
  // Records of the matrices `which` (commit indices), rows [first, first + rows) of each, or whole with rows 0.
  std::vector<m31p2::Matrix> records(const std::vector<size_t>& which, uint64_t first = 0, uint64_t rows = 0) const {
    std::vector<m31p2::Matrix> r;
    for (size_t m : which)
      r.push_back({values[m].data() + first * shapes[m].width, shapes[m].width, rows ? rows : shapes[m].height});
    return r;
  }
  std::vector<size_t> all() const {
    std::vector<size_t> a;
    for (size_t m = 0; m < shapes.size(); ++m) a.push_back(m);
    return a;
  }
  std::vector<MatrixShape> shapes;
  std::vector<std::vector<uint32_t>> values;
};

struct Case {
  Layout layout;
  uint32_t width, rate, digest_len;
  std::vector<MatrixShape> shapes;  // {width, height}
  uint64_t parts;
};

}  // namespace

TEST(PublicSubtree, PartsAndTopGiveTheWholeCommitsRootAndOpenings) {
  REQUIRE_DEVICE();
  const std::vector<Case> cases = {
      {Layout::plonky3, 16, 8, 8, {{8, 256}, {5, 64}, {3, 64}, {20, 16}, {1, 4}}, 4},   // short matrices on top
      {Layout::plonky3, 16, 8, 8, {{8, 256}, {5, 64}, {3, 64}, {20, 16}, {1, 4}}, 64},  // parts of 4 leaves
      {Layout::native, 12, 6, 4, {{5, 16}, {13, 4}, {2, 16}, {7, 1}}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("layout " + std::to_string(int(c.layout)) + ", " + std::to_string(c.parts) + " parts");
    const m31p2::Poseidon2 hasher(c.width, c.rate);
    const Matrices data(c.shapes);
    m31p2::Tree whole(hasher, c.layout, c.digest_len);
    ASSERT_EQ(whole.commit(data.records(data.all())), m31p2::Status::Success);

    std::vector<size_t> tall, short_matrices;
    for (size_t m = 0; m < c.shapes.size(); ++m) (c.shapes[m].height >= c.parts ? tall : short_matrices).push_back(m);
    std::vector<m31p2::Tree> parts;
    std::vector<uint32_t> roots;
    for (uint64_t k = 0; k < c.parts; ++k) {
      parts.emplace_back(hasher, c.layout, c.digest_len);
      // Even parts get the matrices whole, odd ones only their rows.
      std::vector<m31p2::Matrix> own = data.records(tall);
      if (k % 2)
        for (size_t i = 0; i < own.size(); ++i) {
          const uint64_t h = c.shapes[tall[i]].height / c.parts;
          own[i] = data.records({tall[i]}, k * h, h)[0];
        }
      ASSERT_EQ(parts.back().commit_part(c.shapes, c.parts, k, own), m31p2::Status::Success);
      const std::vector<uint32_t> root = parts.back().root();
      roots.insert(roots.end(), root.begin(), root.end());
    }
    const m31p2::Top top(hasher, c.layout, c.digest_len, c.shapes, c.parts, roots, data.records(short_matrices));
    EXPECT_EQ(top.root(), whole.root());
    const uint64_t leaves = top.part_leaves();
    for (uint64_t leaf = 0; leaf < leaves * c.parts; leaf += 3) {
      const m31p2::Opening got = top.open(leaf / leaves, parts[leaf / leaves].open(leaf % leaves));
      const m31p2::Opening want = whole.open(leaf);
      EXPECT_EQ(got.index, leaf);
      EXPECT_EQ(got.opened_rows, want.opened_rows) << "leaf " << leaf;
      EXPECT_EQ(got.siblings, want.siblings) << "leaf " << leaf;
    }
  }
}

TEST(PublicSubtree, OneLayerTheWideLeafHashAndRecords) {
  REQUIRE_DEVICE();
  const m31p2::Poseidon2 hasher(16, 8);
  // Two leaf rows of 40 elements, wider than the state, and one injected row.
  const Matrices data({{40, 2}, {3, 1}});
  m31p2::Tree tree(hasher, Layout::plonky3);
  ASSERT_EQ(tree.commit(data.records({0, 1})), m31p2::Status::Success);
  const std::vector<uint32_t> leaves = m31p2::hash_rows(hasher, 8, data.records({0}));
  const m31p2::Opening first = tree.open(uint64_t(0)), second = tree.open(uint64_t(1));
  EXPECT_EQ(std::vector<uint32_t>(leaves.begin(), leaves.begin() + 8), second.siblings[0]);
  EXPECT_EQ(std::vector<uint32_t>(leaves.begin() + 8, leaves.end()), first.siblings[0]);
  EXPECT_EQ(m31p2::compress_layer(hasher, Layout::plonky3, 8, leaves, data.records({1})), tree.root());

  std::vector<uint8_t> record = tree.save();
  m31p2::Tree loaded(hasher, Layout::plonky3);
  ASSERT_EQ(loaded.load(record), m31p2::Status::Success);
  EXPECT_EQ(loaded.root(), tree.root());
  EXPECT_EQ(loaded.open(uint64_t(1)).siblings, second.siblings);
  record[record.size() - 30] ^= 1;
  try {
    (void)loaded.load(record);
    ADD_FAILURE() << "a damaged record was loaded";
  } catch (const m31p2::KovrelError& e) {
    EXPECT_NE(std::string(e.what()).find("damaged"), std::string::npos) << e.what();
  }
  EXPECT_EQ(loaded.root(), tree.root());  // left as it was
  EXPECT_THROW(m31p2::Top(hasher, Layout::plonky3, 8, data.shapes, 3, std::vector<uint32_t>(24), {}),
               m31p2::KovrelError);
}

// The Merkle functions of the C interface: Plonky3's roots and openings
// through commit, root and open with flat buffers, verify with explicit and
// built-in host tables, and every failure as a code with nothing left
// pending or allocated.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu_runtime/test_hooks.h"
#include "m31_poseidon2/m31_poseidon2.h"
#include "support/device_array.h"
#include "support/merkle_fixtures.h"
#include "support/runtime_fixture.h"

using cpu_runtime::hooks::Op;
using namespace merkle_test;
namespace hooks = cpu_runtime::hooks;

namespace {

// Takes Merkle trees through the C interface: commit builds a tree from flat matrices, root and
// open copy results into the caller's buffers, and verify checks an opening on the host from a
// description of the permutation, without the hasher. The fixture's hasher and its explicit host
// tables come from the same parameters, so what one commits the other can check. Return codes and
// verdicts are separate: a rejected opening still returns 0 and sets accepted to 0, a refused call
// returns 999, and a runtime failure returns the runtime's own code.
std::vector<uint32_t> words(const json::Value& array) {
  std::vector<uint32_t> w;
  for (const json::Value& v : array.items) w.push_back(uint32_t(v.number));
  return w;
}

// A view of the vector's storage, not a copy: it relies on an M31 being one 32-bit word and is
// valid only while the vector is neither resized nor destroyed.
const uint32_t* words(const std::vector<M31>& v) { return reinterpret_cast<const uint32_t*>(v.data()); }

class MerkleCInterface : public CleanRuntime {
 protected:
  void SetUp() override {
    CleanRuntime::SetUp();
    ASSERT_EQ(m31_poseidon2_create_cuda(&hasher, 16, 8, p.alpha, p.internal_rounds, p.external_rounds,
                                        words(p.round_constants), words(p.internal_matrix_diag), M31_CIRCULANT_M4,
                                        M31_STANDARD_DIFFUSION, &ctx),
              0);
    // The hasher lives until TearDown, so the allocation count starts again here; leaked() then
    // covers only what a test adds.
    rebaseline();
  }
  void TearDown() override {
    m31_poseidon2_delete_cuda(hasher);
    CleanRuntime::TearDown();
  }

  // The matrices of a vector-file case, host memory.
  std::vector<m31_matrix> matrices(const json::Value& c) {
    std::vector<m31_matrix> r;
    for (size_t m = 0; m < c["matrices"].size(); ++m) {
      const uint64_t width = c["matrices"][m][0].number, height = c["matrices"][m][1].number;
      // Growing the outer vector moves the inner ones, and a moved vector keeps its heap buffer,
      // so the data pointers already stored in r stay valid.
      kept.emplace_back();
      // Values are a fixed function of matrix, row and column, reduced below p = 2^31 - 1. Matrix
      // 1, row 2, column 3 gives 1000003 + 15838 + 3 = 1015844. Changing the formula would change
      // the roots, which must match those in the file.
      for (uint64_t row = 0; row < height; ++row)
        for (uint64_t col = 0; col < width; ++col)
          kept.back().push_back(uint32_t((1000003 * m + 7919 * row + col) % 0x7fffffffu));
      r.push_back({kept.back().data(), width, height});
    }
    return r;
  }

  // A null handle is the default stream. The context stores the address of this member, not the
  // handle.
  void* stream = nullptr;
  m31_device_context ctx{&stream, 0, nullptr};
  // Must stay declared before explicit_tables, which is initialized with pointers into these
  // vectors and borrows them.
  merkle::HostParameters p = reference_parameters();
  m31_host_permutation explicit_tables{16,
                                       8,
                                       p.alpha,
                                       p.internal_rounds,
                                       p.external_rounds,
                                       M31_CIRCULANT_M4,
                                       M31_STANDARD_DIFFUSION,
                                       words(p.round_constants),
                                       words(p.internal_matrix_diag)};
  m31_poseidon2_hasher* hasher = nullptr;
  std::vector<std::vector<uint32_t>> kept;
};

TEST_F(MerkleCInterface, ReproducesPlonky3AndVerifies) {
  const json::Value file = json::read_file(vector_path("plonky3_mmcs_w16.json"));
  for (const json::Value& c : file["cases"].items) {
    if (!c.has("openings")) continue;
    SCOPED_TRACE("case " + c["name"].text);
    const std::vector<m31_matrix> set = matrices(c);
    m31_merkle_tree* tree = nullptr;
    ASSERT_EQ(m31_merkle_commit(&tree, hasher, M31_MERKLE_PLONKY3, 8, set.data(), uint32_t(set.size()), &ctx), 0);
    std::vector<uint32_t> root(8);
    ASSERT_EQ(m31_merkle_root(tree, root.data()), 0);
    EXPECT_EQ(root, words(c["root"]));

    std::vector<uint64_t> indices;
    // Flattened to the layout open writes: one opening after another in the order of the indices,
    // with the words of its rows, or of its siblings, back to back.
    std::vector<uint32_t> known_rows, known_siblings;
    for (const json::Value& o : c["openings"].items) {
      indices.push_back(o["index"].number);
      for (const json::Value& row : o["opened_rows"].items)
        for (uint32_t w : words(row)) known_rows.push_back(w);
      for (const json::Value& s : o["siblings"].items)
        for (uint32_t w : words(s)) known_siblings.push_back(w);
    }
    std::vector<uint32_t> rows(known_rows.size()), siblings(known_siblings.size());
    ASSERT_EQ(m31_merkle_open(tree, indices.data(), uint32_t(indices.size()), rows.data(), siblings.data()), 0);
    EXPECT_EQ(rows, known_rows);
    EXPECT_EQ(siblings, known_siblings);
    // The tree goes before anything is verified, so verify has to work from the copied root, rows
    // and siblings.
    EXPECT_EQ(m31_merkle_delete(tree), 0);

    // All openings of a tree have the same shape, so dividing by their number gives the stride at
    // which opening k begins.
    const size_t row_len = rows.size() / indices.size(), path_len = siblings.size() / indices.size();
    for (size_t k = 0; k < indices.size(); ++k) {
      // Neither verdict is -1, so an output left unwritten cannot pass for one.
      int32_t accepted = -1;
      ASSERT_EQ(
          m31_merkle_verify(&explicit_tables, M31_MERKLE_PLONKY3, 8, root.data(), indices[k], rows.data() + k * row_len,
                            siblings.data() + k * path_len, set.data(), uint32_t(set.size()), &accepted),
          0);
      EXPECT_EQ(accepted, 1);
      // Changes one bit of the first opened element. It need not be restored, since the next k
      // reads its own slice.
      rows[k * row_len] ^= 1;
      ASSERT_EQ(
          m31_merkle_verify(&explicit_tables, M31_MERKLE_PLONKY3, 8, root.data(), indices[k], rows.data() + k * row_len,
                            siblings.data() + k * path_len, set.data(), uint32_t(set.size()), &accepted),
          0);
      EXPECT_EQ(accepted, 0);
    }
  }
  EXPECT_EQ(leaked(), 0u);
}

// The built-in tables (NULL) verify what a hasher loaded from them commits.
TEST_F(MerkleCInterface, BuiltinHostTablesVerifyANativeTree) {
  m31_poseidon2_hasher* builtin = nullptr;
  ASSERT_EQ(m31_poseidon2_load_cuda(&builtin, 8, 4, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &ctx), 0);
  // Distinct values: with equal rows, neighbouring leaves would share their paths.
  std::vector<uint32_t> a(16 * 3), b(4 * 2);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint32_t(i);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint32_t(1000 + i);
  const m31_matrix set[] = {{a.data(), 3, 16}, {b.data(), 2, 4}};
  m31_merkle_tree* tree = nullptr;
  ASSERT_EQ(m31_merkle_commit(&tree, builtin, M31_MERKLE_NATIVE, 4, set, 2, &ctx), 0);
  // One opening holds a row of each matrix, 3 + 2 = 5 words, and one 4-word sibling per level; 16
  // leaves make 4 levels.
  std::vector<uint32_t> root(4), rows(5), siblings(4 * 4);
  const uint64_t index = 13;
  ASSERT_EQ(m31_merkle_root(tree, root.data()), 0);
  ASSERT_EQ(m31_merkle_open(tree, &index, 1, rows.data(), siblings.data()), 0);
  m31_merkle_delete(tree);
  m31_poseidon2_delete_cuda(builtin);
  // The round numbers and alpha may stay 0 here, because the null tables select the built-in set
  // for width 8.
  const m31_host_permutation tables{8, 4, 0, 0, 0, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, nullptr, nullptr};
  int32_t accepted = -1;
  ASSERT_EQ(m31_merkle_verify(&tables, M31_MERKLE_NATIVE, 4, root.data(), index, rows.data(), siblings.data(), set, 2,
                              &accepted),
            0);
  EXPECT_EQ(accepted, 1);
  // 13 is 1101 in binary and 12 is 1100, so the two leaves are neighbours under one parent. Only
  // the side on which the lowest sibling is hashed differs, and that has to be enough for a
  // rejection.
  ASSERT_EQ(m31_merkle_verify(&tables, M31_MERKLE_NATIVE, 4, root.data(), index - 1, rows.data(), siblings.data(), set,
                              2, &accepted),
            0);
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(leaked(), 0u);
}

// An element plus p is the same residue: accepting it would let an opening be
// altered and still prove. Every element of the root, the rows and the
// siblings must be canonical.
TEST_F(MerkleCInterface, VerifyRejectsElementsThatAreNotCanonical) {
  std::vector<uint32_t> a(8 * 3), b(4 * 2);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint32_t(7 * i + 2);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint32_t(500 + i);
  const m31_matrix set[] = {{a.data(), 3, 8}, {b.data(), 2, 4}};
  m31_merkle_tree* tree = nullptr;
  ASSERT_EQ(m31_merkle_commit(&tree, hasher, M31_MERKLE_PLONKY3, 8, set, 2, &ctx), 0);
  const uint64_t index = 5;
  std::vector<uint32_t> root(8), rows(3 + 2), siblings(3 * 8);
  ASSERT_EQ(m31_merkle_root(tree, root.data()), 0);
  ASSERT_EQ(m31_merkle_open(tree, &index, 1, rows.data(), siblings.data()), 0);
  ASSERT_EQ(m31_merkle_delete(tree), 0);
  // Returns the verdict alone; the call itself must succeed even for a rejected opening.
  auto accepted = [&](const std::vector<uint32_t>& r, const std::vector<uint32_t>& o, const std::vector<uint32_t>& s) {
    int32_t result = -1;
    EXPECT_EQ(m31_merkle_verify(&explicit_tables, M31_MERKLE_PLONKY3, 8, r.data(), index, o.data(), s.data(), set, 2,
                                &result),
              0);
    return result;
  };
  // The unaltered opening has to pass first, or the zeros below would prove nothing.
  ASSERT_EQ(accepted(root, rows, siblings), 1);
  const struct {
    const char* name;
    std::vector<uint32_t>* words;
    // Index 4 is the last word of the second row (3 + 2 words in all), and 23 the last of 3 * 8
    // sibling words, so the ends of the buffers are covered too.
    size_t at;
  } cases[] = {
      {"root", &root, 0},        {"first row", &rows, 0},        {"second row", &rows, 4},
      {"sibling", &siblings, 3}, {"last sibling", &siblings, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sum fits in 32 bits: even the largest canonical element gives 0x7ffffffe + 0x7fffffff =
    // 0xfffffffd. The old word is put back after the check, so each case alters one element only.
    // This local hides the fixture's member of the same name.
    const uint32_t kept = (*c.words)[c.at];
    (*c.words)[c.at] = kept + 0x7fffffffu;
    EXPECT_EQ(accepted(root, rows, siblings), 0);
    (*c.words)[c.at] = kept;
  }
  EXPECT_EQ(leaked(), 0u);
}

// The context's device_id selects nothing, in a commit as in a batch: work
// runs on the calling thread's current device, and device memory is read in
// place whatever the record holds.
TEST_F(MerkleCInterface, TheContextsDeviceIdSelectsNoDevice) {
  std::vector<uint32_t> values(16 * 8);
  for (size_t i = 0; i < values.size(); ++i) values[i] = uint32_t(3 * i + 1);
  {
    // The inner scope frees this array before leaked() is read at the end.
    const DeviceArray<uint32_t> device(values);
    const m31_matrix set[] = {{device.get(), 16, 8}};
    auto root_with = [&](uint64_t device_id, std::vector<uint32_t>& root) {
      const m31_device_context with_id{&stream, device_id, nullptr};
      m31_merkle_tree* tree = nullptr;
      const int32_t committed = m31_merkle_commit(&tree, hasher, M31_MERKLE_PLONKY3, 8, set, 1, &with_id);
      // A failed commit hands out no tree, so there is nothing to read or delete.
      if (committed != 0) return committed;
      const int32_t read = m31_merkle_root(tree, root.data());
      EXPECT_EQ(m31_merkle_delete(tree), 0);
      return read;
    };
    auto hash_with = [&](uint64_t device_id, std::vector<uint32_t>& digests) {
      const m31_sponge_config cfg{{&stream, device_id, nullptr}, 1, 0, 0, {0}};
      return m31_poseidon2_hash_many_cuda(hasher, device.get(), digests.data(), 8, 16, 8, &cfg);
    };
    // Results under device_id 0 are the reference that the other ids have to reproduce.
    std::vector<uint32_t> root0(8), digests0(8 * 8);
    ASSERT_EQ(root_with(0, root0), 0);
    ASSERT_EQ(hash_with(0, digests0), 0);
    for (const uint64_t id : {uint64_t(1), uint64_t(7), ~uint64_t(0)}) {
      SCOPED_TRACE(id);
      std::vector<uint32_t> root(8), digests(8 * 8);
      EXPECT_EQ(root_with(id, root), 0);
      EXPECT_EQ(root, root0);
      EXPECT_EQ(hash_with(id, digests), 0);
      EXPECT_EQ(digests, digests0);
    }
  }
  EXPECT_EQ(leaked(), 0u);
}

TEST_F(MerkleCInterface, FailuresComeBackAsCodesWithNothingPending) {
  std::vector<uint32_t> values(6 * 3, 1);
  // Height 6 is not a power of two: the Plonky3 layout accepts it, as the commit after the loop
  // shows, while the native layout refuses it.
  const m31_matrix good[] = {{values.data(), 3, 6}};
  const m31_matrix native_bad[] = {{values.data(), 3, 6}};
  // A marker that is never dereferenced. A failed commit must leave the caller's pointer as it
  // was, and null could not be told from a cleared output.
  m31_merkle_tree* const untouched = reinterpret_cast<m31_merkle_tree*>(0x1);
  const struct {
    const char* name;
    std::function<int32_t(m31_merkle_tree**)> call;
    int32_t code;
  } cases[] = {
      {"unknown layout", [&](m31_merkle_tree** t) { return m31_merkle_commit(t, hasher, 7, 8, good, 1, &ctx); }, 999},
      {"digest too long",
       [&](m31_merkle_tree** t) { return m31_merkle_commit(t, hasher, M31_MERKLE_NATIVE, 9, good, 1, &ctx); }, 999},
      {"height 6 in the native layout",
       [&](m31_merkle_tree** t) { return m31_merkle_commit(t, hasher, M31_MERKLE_NATIVE, 8, native_bad, 1, &ctx); },
       999},
      {"null tree_out",
       [&](m31_merkle_tree**) { return m31_merkle_commit(nullptr, hasher, M31_MERKLE_PLONKY3, 8, good, 1, &ctx); }, 999},
      {"null context",
       [&](m31_merkle_tree** t) { return m31_merkle_commit(t, hasher, M31_MERKLE_PLONKY3, 8, good, 1, nullptr); },
       999},
      {"no matrices",
       [&](m31_merkle_tree** t) { return m31_merkle_commit(t, hasher, M31_MERKLE_PLONKY3, 8, good, 0, &ctx); }, 999},
      {"failed allocation",
       [&](m31_merkle_tree** t) {
         // Armed inside the call, right before the commit, so that none of the earlier cases can
         // use up the fault.
         hooks::fail_next(Op::MallocAsync, cudaErrorMemoryAllocation, 1);
         return m31_merkle_commit(t, hasher, M31_MERKLE_PLONKY3, 8, good, 1, &ctx);
       },
       cudaErrorMemoryAllocation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m31_merkle_tree* tree = untouched;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.call(&tree), c.code);
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
    EXPECT_EQ(tree, untouched);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // Checked for each case, so whatever a commit had allocated before it failed is already
    // released.
    EXPECT_EQ(leaked(), 0u);
  }

  m31_merkle_tree* tree = nullptr;
  ASSERT_EQ(m31_merkle_commit(&tree, hasher, M31_MERKLE_PLONKY3, 8, good, 1, &ctx), 0);
  // The first index past the 6 rows. It would still fit a tree of depth 3 with 8 leaves, so the
  // bound must be the matrix height and not the padded size.
  const uint64_t past = 6;
  std::vector<uint32_t> rows(3), siblings(3 * 8);
  testing::internal::CaptureStderr();
  EXPECT_EQ(m31_merkle_open(tree, &past, 1, rows.data(), siblings.data()), 999);
  // Makes the copy of the root fail, and the runtime's code comes back in place of 999.
  hooks::fail_next(Op::MemcpyAsync, cudaErrorInvalidValue);
  std::vector<uint32_t> root(8);
  EXPECT_EQ(m31_merkle_root(tree, root.data()), cudaErrorInvalidValue);
  int32_t accepted = -1;
  // The native layout cannot have height 6, so this is a refused call and not a rejected opening:
  // accepted must keep its -1.
  EXPECT_EQ(m31_merkle_verify(&explicit_tables, M31_MERKLE_NATIVE, 8, root.data(), 0, rows.data(), siblings.data(),
                              good, 1, &accepted),
            999);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(accepted, -1);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // The same tree still answers, so the failed open and root calls above did not damage it.
  EXPECT_EQ(m31_merkle_root(tree, root.data()), 0);
  EXPECT_EQ(m31_merkle_delete(tree), 0);
  EXPECT_EQ(leaked(), 0u);
}

}  // namespace

// The C interface of the Merkle trees, with the boundary of the hasher's
// functions: pointers checked before they are read, no C++ exception across
// (each becomes 999 after its report), no failure left pending.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "m31_poseidon2/m31_poseidon2.h"
#include "merkle/tree.h"
#include "../poseidon2/c_boundary.h"
#include "c_tree.h"

namespace {

using m31::M31;
using merkle::Tree;

// m31_merkle_commit casts the caller's array to the C++ type instead of converting each record, so
// size and field offsets have to agree.
static_assert(sizeof(m31_matrix) == sizeof(matrix::Matrix<M31>) && offsetof(m31_matrix, width) == 8 &&
                  offsetof(m31_matrix, height) == 16,
              "a C matrix record is the C++ one");
// Layout arguments are cast straight to the enum, with no translation table, so the numbers must
// stay equal on both sides.
static_assert(int(M31_MERKLE_NATIVE) == int(merkle::Layout::native) &&
                  int(M31_MERKLE_PLONKY3) == int(merkle::Layout::plonky3),
              "layout values");

// Takes only the dimensions; the records' element pointers are not touched. With n = 0 the array
// is not read and may be null.
std::vector<merkle::MatrixShape> shapes_of(const m31_matrix* matrices, uint32_t n) {
  std::vector<merkle::MatrixShape> shapes;
  for (uint32_t m = 0; m < n; ++m) shapes.push_back({matrices[m].width, matrices[m].height});
  return shapes;
}

// Copies n elements out of the caller's memory. With n = 0 nothing is read, so a null pointer then
// gives an empty vector.
std::vector<M31> elements(const uint32_t* p, uint64_t n) {
  const M31* e = reinterpret_cast<const M31*>(p);
  return std::vector<M31>(e, e + n);
}

// Two null tables select the built-in set for the width, and then the alpha and round counts in p
// are ignored. Two given tables are copied with the stated parameters; one alone is refused.
merkle::HostParameters host_parameters(const m31_host_permutation& p) {
  const auto mds = poseidon2::MdsType(p.mds_type);
  const auto diffusion = poseidon2::DiffusionStrategy(p.diffusion);
  if (p.round_constants == nullptr && p.internal_matrix_diag == nullptr)
    return merkle::HostParameters::builtin(p.width, p.rate, mds, diffusion);
  if (p.round_constants == nullptr || p.internal_matrix_diag == nullptr)
    argument_error("give both host tables or neither", "m31_merkle_verify", M31_HERE);
  // The tables are read for the stated width and rounds: refuse what the
  // permutation could not take before reading them.
  merkle::HostParameters shape{p.width, p.rate, p.alpha, p.internal_rounds, p.external_rounds, mds, diffusion, {}, {}};
  // The shape carries empty tables because check needs only the scalars. Once it passes, the
  // lengths computed below are bounded.
  shape.check("m31_merkle_verify");
  // The caller's tables must hold as many elements as the parameters state: width 16 with 8
  // external and 14 internal rounds reads 142 constants and 16 diagonal elements.
  return merkle::HostParameters{p.width,
                                p.rate,
                                p.alpha,
                                p.internal_rounds,
                                p.external_rounds,
                                mds,
                                diffusion,
                                elements(p.round_constants, uint64_t(p.width) * p.external_rounds + p.internal_rounds),
                                elements(p.internal_matrix_diag, p.width)};
}

}  // namespace

extern "C" {

// On success the caller owns the tree in *tree_out and gives it back through m31_merkle_delete. On
// a failure *tree_out is left unwritten.
M31_API int32_t m31_merkle_commit(m31_merkle_tree** tree_out, const m31_poseidon2_hasher* hasher, int32_t layout,
                                  uint32_t digest_len, const m31_matrix* matrices, uint32_t number_of_matrices,
                                  const m31_device_context* ctx) {
  const char* const function = "m31_merkle_commit";
  return c_boundary::call(function, [&]() -> int32_t {
    c_boundary::require(tree_out, "tree_out", function, M31_HERE);
    c_boundary::require(hasher, "hasher", function, M31_HERE);
    if (number_of_matrices != 0) c_boundary::require(matrices, "matrices", function, M31_HERE);
    const device_context::DeviceContext context = c_boundary::to_context(ctx, "ctx", "ctx->stream", function, M31_HERE);
    // Held by a unique_ptr so that an exception or a failed commit frees the tree.
    auto handle = std::make_unique<m31_merkle_tree>(*reinterpret_cast<const poseidon2::Poseidon2<M31>*>(hasher),
                                                    merkle::Layout(layout), digest_len);
    const auto* records = reinterpret_cast<const matrix::Matrix<M31>*>(matrices);
    const cudaError_t status =
        handle->tree.commit(std::vector<matrix::Matrix<M31>>(records, records + number_of_matrices), context);
    // Ownership leaves the unique_ptr only here, after the commit succeeded.
    if (status == cudaSuccess) *tree_out = handle.release();
    return status;
  });
}

M31_API int32_t m31_merkle_root(m31_merkle_tree* tree, uint32_t* root) {
  const char* const function = "m31_merkle_root";
  return c_boundary::call(function, [&]() -> int32_t {
    c_boundary::require(tree, "tree", function, M31_HERE);
    // Comes after the null check, because the mark lives inside the tree, and lasts until the
    // lambda returns.
    const CallOnTree call(*tree, function);
    c_boundary::require(root, "root", function, M31_HERE);
    return tree->tree.root(reinterpret_cast<M31*>(root));
  });
}

// Writes the openings back to back in the order of the indices, each output with its own cursor.
// With rows of 3 and 5 elements and 4 siblings of 8, an index takes 8 elements of opened_rows and
// 32 of siblings, so the second index starts at offsets 8 and 32.
M31_API int32_t m31_merkle_open(m31_merkle_tree* tree, const uint64_t* indices, uint32_t number_of_indices,
                                uint32_t* opened_rows, uint32_t* siblings) {
  const char* const function = "m31_merkle_open";
  return c_boundary::call(function, [&]() -> int32_t {
    c_boundary::require(tree, "tree", function, M31_HERE);
    const CallOnTree call(*tree, function);
    if (number_of_indices != 0) c_boundary::require(indices, "indices", function, M31_HERE);
    Tree& t = tree->tree;
    std::vector<merkle::Opening> openings;
    // The openings are gathered in host vectors first, so a failed status returns with both
    // outputs untouched.
    const cudaError_t status = t.open(std::vector<uint64_t>(indices, indices + number_of_indices), openings);
    if (status != cudaSuccess) return status;
    // Every opening has the same lengths; an output it needs must be there
    // before anything is written.
    if (!openings.empty()) {
      const auto& first = openings[0];
      // Rows can all be empty and the sibling list can be empty; the matching output pointer may
      // then be null.
      if (std::any_of(first.opened_rows.begin(), first.opened_rows.end(), [](const auto& r) { return !r.empty(); }))
        c_boundary::require(opened_rows, "opened_rows", function, M31_HERE);
      if (!first.siblings.empty()) c_boundary::require(siblings, "siblings", function, M31_HERE);
    }
    M31* rows = reinterpret_cast<M31*>(opened_rows);
    M31* path = reinterpret_cast<M31*>(siblings);
    for (const merkle::Opening& o : openings) {
      // std::copy returns the end of what it wrote, which is where the next row begins.
      for (const auto& row : o.opened_rows) rows = std::copy(row.begin(), row.end(), rows);
      for (const auto& digest : o.siblings) path = std::copy(digest.begin(), digest.end(), path);
    }
    return cudaSuccess;
  });
}

// Works from host data alone, without a tree or a device context. A proof that does not verify is
// not an error: the call returns cudaSuccess with *accepted = 0. When an argument is refused,
// *accepted is not written.
M31_API int32_t m31_merkle_verify(const m31_host_permutation* permutation, int32_t layout, uint32_t digest_len,
                                  const uint32_t* root, uint64_t index, const uint32_t* opened_rows,
                                  const uint32_t* siblings, const m31_matrix* shapes, uint32_t number_of_matrices,
                                  int32_t* accepted) {
  const char* const function = "m31_merkle_verify";
  return c_boundary::call(function, [&]() -> int32_t {
    c_boundary::require(permutation, "permutation", function, M31_HERE);
    c_boundary::require(root, "root", function, M31_HERE);
    c_boundary::require(accepted, "accepted", function, M31_HERE);
    if (number_of_matrices != 0) c_boundary::require(shapes, "shapes", function, M31_HERE);
    // Built before the plan, which takes its width and rate from here; with the built-in set these
    // are the caller's values too.
    const merkle::HostParameters parameters = host_parameters(*permutation);
    const std::vector<merkle::MatrixShape> s = shapes_of(shapes, number_of_matrices);
    // The lengths come from the shapes; the plan refuses shapes before any is read.
    const merkle::Plan plan =
        merkle::make_plan(s, merkle::Layout(layout), parameters.width, parameters.rate, digest_len, function);
    merkle::Opening opening{index, {}, {}};
    for (const merkle::MatrixShape& shape : s) {
      // A matrix of width 0 contributes an empty row and needs no pointer, so opened_rows may be
      // null when all widths are 0.
      if (shape.width != 0) c_boundary::require(opened_rows, "opened_rows", function, M31_HERE);
      opening.opened_rows.push_back(elements(opened_rows, shape.width));
      opened_rows += shape.width;
    }
    // Layer 0 is skipped: there is one sibling for each step between layers. With 4 layers and a
    // digest_len of 8 this reads 24 elements; with a single layer it reads none, and siblings may
    // be null.
    for (size_t j = 1; j < plan.layers.size(); ++j, siblings += digest_len) {
      c_boundary::require(siblings, "siblings", function, M31_HERE);
      opening.siblings.push_back(elements(siblings, digest_len));
    }
    *accepted =
        Tree::verify(parameters, merkle::Layout(layout), digest_len, elements(root, digest_len), opening, s) ? 1 : 0;
    return cudaSuccess;
  });
}

// Null is accepted and does nothing. The busy mark is read but not taken: a CallOnTree declared
// ahead of the owning handle would be destroyed after it and write its mark into freed memory.
M31_API int32_t m31_merkle_delete(m31_merkle_tree* tree) {
  const char* const function = "m31_merkle_delete";
  return c_boundary::call(function, [&]() -> int32_t {
    if (tree == nullptr) return cudaSuccess;
    // A tree another call is using stays: freeing it would pull it from under that call.
    if (kMarkCalls && tree->busy.load(std::memory_order_acquire)) argument_error(kInUse, function, M31_HERE);
    // Deleted however the release ends; a failed step has been reported.
    const std::unique_ptr<m31_merkle_tree> handle(tree);
    // The status is computed before handle goes out of scope, so the release still runs on a live
    // tree.
    return handle->tree.release();
  });
}

}  // extern "C"

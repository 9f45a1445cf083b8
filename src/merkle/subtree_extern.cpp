// The C interface of split commitments and tree records, with the boundary
// of the other C functions: pointers checked before they are read, no C++
// exception across, no failure left pending.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "m31_poseidon2/m31_poseidon2.h"
#include "merkle/subtree.h"
#include "../poseidon2/c_boundary.h"
#include "c_tree.h"

namespace {

using m31::M31;
using merkle::Tree;
using Records = std::vector<matrix::Matrix<M31>>;

// The C handle is the C++ hasher under another type, so the reference is valid only as long as the
// caller keeps the handle.
const poseidon2::Poseidon2<M31>& hasher_of(const m31_poseidon2_hasher* hasher, const char* function) {
  c_boundary::require(hasher, "hasher", function, M31_HERE);
  return *reinterpret_cast<const poseidon2::Poseidon2<M31>*>(hasher);
}

// A null pointer is accepted when n is 0 and gives an empty list. The cast needs m31_matrix and
// matrix::Matrix<M31> to have the same layout, so a change to one must be made to the other. Only
// the records are copied; their values still belong to the caller.
Records records_of(const m31_matrix* matrices, uint32_t n, const char* argument, const char* function) {
  if (n != 0) c_boundary::require(matrices, argument, function, M31_HERE);
  const auto* r = reinterpret_cast<const matrix::Matrix<M31>*>(matrices);
  return Records(r, r + n);
}

// Only width and height are used, so the value pointers in `shapes` are not read and may be null.
std::vector<merkle::MatrixShape> shapes_of(const m31_matrix* shapes, uint32_t n, const char* function) {
  std::vector<merkle::MatrixShape> s;
  for (const matrix::Matrix<M31>& m : records_of(shapes, n, "shapes", function)) s.push_back({m.width, m.height});
  return s;
}

// The split is worked out afresh in each call and no handle to it is kept. Committing the parts
// and finishing the top must therefore be given the same shapes, layout, digest length and number
// of parts, or the roots will not belong together. A layout number outside the enum is refused by
// check_parameters.
merkle::Split split_of(const poseidon2::Poseidon2<M31>& hasher, int32_t layout, uint32_t digest_len,
                       const m31_matrix* shapes, uint32_t number_of_matrices, uint64_t parts, const char* function) {
  return merkle::make_split(shapes_of(shapes, number_of_matrices, function), merkle::Layout(layout), hasher.width,
                            hasher.rate, digest_len, parts, function);
}

// Outputs are checked before any work, so a missing one costs no hashing.
void write(const std::vector<M31>& values, uint32_t* out) {
  // The length is not passed on, so `out` must have room for all of `values`. The cast relies on
  // an M31 being stored as one uint32_t.
  std::copy(values.begin(), values.end(), reinterpret_cast<M31*>(out));
}

}  // namespace

extern "C" {

// `shapes` describes all matrices of the whole commitment, `matrices` only the tall ones that this
// part commits.
M31_API int32_t m31_merkle_commit_part(m31_merkle_tree** tree_out, const m31_poseidon2_hasher* hasher,
                                       int32_t layout, uint32_t digest_len, const m31_matrix* shapes,
                                       uint32_t number_of_matrices, uint64_t parts, uint64_t part,
                                       const m31_matrix* matrices, uint32_t number_of_part_matrices,
                                       const m31_device_context* ctx) {
  const char* const function = "m31_merkle_commit_part";
  return c_boundary::call(function, [&]() -> int32_t {
    c_boundary::require(tree_out, "tree_out", function, M31_HERE);
    const auto& h = hasher_of(hasher, function);
    const device_context::DeviceContext context = c_boundary::to_context(ctx, "ctx", "ctx->stream", function, M31_HERE);
    const merkle::Split split = split_of(h, layout, digest_len, shapes, number_of_matrices, parts, function);
    // Owned here until the commit succeeds. On a failure status or an exception the tree is
    // destroyed, which waits for work still in flight, and *tree_out is left as it was.
    auto tree = std::make_unique<m31_merkle_tree>(h, merkle::Layout(layout), digest_len);
    const cudaError_t status =
        merkle::commit_part(tree->tree, split, part,
                            records_of(matrices, number_of_part_matrices, "matrices", function), context);
    // The caller owns the tree from here. Queued copies may still be reading host matrices at this
    // point, so those must stay in place until a call that waits, such as reading the root.
    if (status == cudaSuccess) *tree_out = tree.release();
    return status;
  });
}

M31_API int32_t m31_merkle_finish_top(const m31_poseidon2_hasher* hasher, int32_t layout, uint32_t digest_len,
                                      const m31_matrix* shapes, uint32_t number_of_matrices, uint64_t parts,
                                      const uint32_t* part_roots, const m31_matrix* short_matrices,
                                      uint32_t number_of_short_matrices, uint32_t* root, uint32_t* paths,
                                      const m31_device_context* ctx) {
  const char* const function = "m31_merkle_finish_top";
  return c_boundary::call(function, [&]() -> int32_t {
    const auto& h = hasher_of(hasher, function);
    c_boundary::require(part_roots, "part_roots", function, M31_HERE);
    const device_context::DeviceContext context = c_boundary::to_context(ctx, "ctx", "ctx->stream", function, M31_HERE);
    // Must come before part_roots is read: its length is parts * digest_len, and both numbers are
    // checked while the split is made.
    const merkle::Split split = split_of(h, layout, digest_len, shapes, number_of_matrices, parts, function);
    c_boundary::require(root, "root", function, M31_HERE);
    // A single part has no siblings, so `paths` may be null then. Both outputs are checked ahead
    // of the hashing that the constructor of Top does.
    if (parts > 1) c_boundary::require(paths, "paths", function, M31_HERE);
    const M31* roots = reinterpret_cast<const M31*>(part_roots);
    const merkle::Top top(h, split, std::vector<M31>(roots, roots + parts * digest_len),
                          records_of(short_matrices, number_of_short_matrices, "short_matrices", function), context);
    std::vector<M31> all;
    // Paths lie part after part, each from the part's root upwards, in parts * log2(parts)
    // digests. For 4 parts and digests of 8 elements that is 64 elements, with part k starting at
    // element 16 k.
    for (uint64_t k = 0; k < parts; ++k)
      for (const std::vector<M31>& s : top.path(k)) all.insert(all.end(), s.begin(), s.end());
    // Skipped for a single part, where there is nothing to write and `paths` may be null.
    if (!all.empty()) write(all, paths);
    write(top.root(), root);
    return cudaSuccess;
  });
}

M31_API int32_t m31_merkle_compress_layer(const m31_poseidon2_hasher* hasher, int32_t layout, uint32_t digest_len,
                                          const uint32_t* children, uint64_t nodes, const m31_matrix* matrices,
                                          uint32_t number_of_matrices, uint32_t* output,
                                          const m31_device_context* ctx) {
  const char* const function = "m31_merkle_compress_layer";
  return c_boundary::call(function, [&]() -> int32_t {
    const auto& h = hasher_of(hasher, function);
    c_boundary::require(children, "children", function, M31_HERE);
    c_boundary::require(output, "output", function, M31_HERE);
    const device_context::DeviceContext context = c_boundary::to_context(ctx, "ctx", "ctx->stream", function, M31_HERE);
    // The children's length comes from nodes and digest_len: both checked
    // before they are read.
    merkle::check_parameters(merkle::Layout(layout), h.width, h.rate, digest_len, function);
    // compress_layer has the same limit, but the vector of children is built before it runs, so
    // the count has to be bounded here as well.
    if (nodes == 0 || nodes > (uint64_t(1) << 31))
      argument_error("a layer has 1 to 2^31 nodes", function, M31_HERE);
    const M31* c = reinterpret_cast<const M31*>(children);
    // The vector is cut to the length that compress_layer demands, so its length check cannot fail
    // here: the caller must supply 2 * nodes * digest_len elements. `output` receives nodes *
    // digest_len elements.
    write(merkle::compress_layer(h, merkle::Layout(layout), std::vector<M31>(c, c + 2 * nodes * digest_len),
                                 records_of(matrices, number_of_matrices, "matrices", function), nodes, digest_len,
                                 context),
          output);
    return cudaSuccess;
  });
}

M31_API int32_t m31_merkle_hash_rows(const m31_poseidon2_hasher* hasher, uint32_t digest_len,
                                     const m31_matrix* matrices, uint32_t number_of_matrices, uint32_t* output,
                                     const m31_device_context* ctx) {
  const char* const function = "m31_merkle_hash_rows";
  return c_boundary::call(function, [&]() -> int32_t {
    const auto& h = hasher_of(hasher, function);
    c_boundary::require(output, "output", function, M31_HERE);
    const device_context::DeviceContext context = c_boundary::to_context(ctx, "ctx", "ctx->stream", function, M31_HERE);
    // `output` needs one digest for each row of the first matrix. A count of 0 passes records_of,
    // even with a null pointer, and is refused by hash_rows.
    write(merkle::hash_rows(h, records_of(matrices, number_of_matrices, "matrices", function), digest_len, context),
          output);
    return cudaSuccess;
  });
}

// Meant to be called twice: with null `bytes` to learn the size, then with a buffer of at least
// that size.
M31_API int32_t m31_merkle_save(m31_merkle_tree* tree, uint8_t* bytes, uint64_t capacity, uint64_t* size) {
  const char* const function = "m31_merkle_save";
  return c_boundary::call(function, [&]() -> int32_t {
    c_boundary::require(tree, "tree", function, M31_HERE);
    c_boundary::require(size, "size", function, M31_HERE);
    const CallOnTree call(*tree, function);
    Tree& t = tree->tree;
    *size = t.saved_size();
    // *size is already set, so both this query and a call refused for a short buffer tell the
    // caller how much room is needed.
    if (bytes == nullptr) return cudaSuccess;
    if (capacity < *size) argument_error("the buffer is shorter than the record", function, M31_HERE);
    // The record is built in full before any byte goes out, so a save that fails leaves the
    // caller's buffer untouched.
    const std::vector<uint8_t> record = t.save();
    std::memcpy(bytes, record.data(), record.size());
    return cudaSuccess;
  });
}

// The hasher, layout and digest length are given by the caller, as for a new commitment, and the
// tree is built with them before the record is loaded into it.
M31_API int32_t m31_merkle_load(m31_merkle_tree** tree_out, const m31_poseidon2_hasher* hasher, int32_t layout,
                                uint32_t digest_len, const uint8_t* bytes, uint64_t size,
                                const m31_device_context* ctx) {
  const char* const function = "m31_merkle_load";
  return c_boundary::call(function, [&]() -> int32_t {
    c_boundary::require(tree_out, "tree_out", function, M31_HERE);
    const auto& h = hasher_of(hasher, function);
    c_boundary::require(bytes, "bytes", function, M31_HERE);
    const device_context::DeviceContext context = c_boundary::to_context(ctx, "ctx", "ctx->stream", function, M31_HERE);
    auto tree = std::make_unique<m31_merkle_tree>(h, merkle::Layout(layout), digest_len);
    const cudaError_t status = tree->tree.load(bytes, size, context);
    // As in the part commit, ownership passes to the caller only on success; otherwise the new
    // tree is destroyed and *tree_out keeps its value.
    if (status == cudaSuccess) *tree_out = tree.release();
    return status;
  });
}

}  // extern "C"

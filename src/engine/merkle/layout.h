// The shape of a Merkle tree over a set of matrices: which heights a layout
// takes, which layer each matrix's rows enter, how long every layer is and
// where it sits in the block that holds all layers. Commit, open and verify
// all walk the same plan, so the three cannot disagree about the tree.
#pragma once

#include <cstdint>
#include <vector>

#include <m31_poseidon2/merkle.hpp>

#include "gpu-utils/export.h"

namespace merkle {

// The layouts and the shape record are the public ones (merkle.hpp).
using m31p2::Layout;
using m31p2::MatrixShape;

struct Layer {
  uint64_t nodes;                 // digests computed here
  bool padded;                    // one all-zero digest follows them
  bool injects;                   // built by compress_and_inject (else hash_2d or pure compression)
  std::vector<uint32_t> matrices; // whose rows enter here (commit indices, absorb order)
  uint64_t offset;                // first element of the layer in the layer block
  uint64_t capacity;              // digests its region holds: the kernels may write and read past the nodes
};

struct Plan {
  Layout layout;
  uint32_t digest_len;
  uint64_t max_height;
  std::vector<MatrixShape> shapes;  // commit order
  std::vector<Layer> layers;        // the leaves first, the root layer (one node) last
  uint64_t layer_elements;          // size of the layer block

  // Row of matrix m that the opening of leaf `index` shows.
  uint64_t opened_row(uint32_t m, uint64_t index) const;
};

// Digests compress_and_inject writes for a layer of n nodes launched with n
// threads; it reads twice as many children.
M31_API uint64_t written_by_compress_and_inject(uint64_t n);

// ceil(log2(v)) for v >= 1.
M31_API uint32_t log2_ceil(uint64_t v);

// The plan of `shapes` in `layout` for a hasher of `width` and `rate` with
// digests of `digest_len`. Refused with KovrelError (InvalidArgument),
// naming `function` and the failing check's site: no matrices, a height the
// layout does not take, a matrix whose width x height x 4 bytes do not fit in
// 64 bits, a width, rate or digest length the layout cannot use.
M31_API Plan make_plan(const std::vector<MatrixShape>& shapes, Layout layout, uint32_t width, uint32_t rate,
                       uint32_t digest_len, const char* function);

// The hasher parameters alone (the part of make_plan that needs no shapes).
M31_API void check_parameters(Layout layout, uint32_t width, uint32_t rate, uint32_t digest_len,
                              const char* function);

}  // namespace merkle

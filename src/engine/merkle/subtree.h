// A commitment split into 2^s parts that can be committed apart, each part
// on its own machine: part k holds rows [k h / 2^s, (k + 1) h / 2^s) of every
// matrix of height h >= 2^s and is an ordinary tree over them; the top s
// layers are finished from the 2^s part roots and the matrices too short to
// split. Root and openings equal those of one commit over the whole set.
#pragma once

#include <cstdint>
#include <vector>

#include "fields/m31.h"
#include "gpu-utils/device_context.h"
#include "gpu-utils/export.h"
#include "gpu-utils/runtime.h"
#include "matrix/matrix.h"
#include "merkle/layout.h"
#include "merkle/tree.h"
#include "poseidon2/poseidon2.h"

namespace merkle {

struct Split {
  Plan plan;                              // the whole commitment's
  uint64_t parts;                         // 2^s
  uint32_t part_layer;                    // layer of the whole tree that holds the part roots
  std::vector<uint32_t> tall;             // matrices split over the parts (commit indices)
  std::vector<uint32_t> short_matrices;   // matrices injected above the parts (commit indices)
  std::vector<MatrixShape> part_shapes;   // a part's rows of each tall matrix, in commit order

  // Leaves of one part; global leaf = part * part_leaves() + local leaf.
  uint64_t part_leaves() const { return plan.max_height / parts; }
};

// The split of `shapes` into `parts` parts. Refused (InvalidArgument, naming
// `function`): what make_plan refuses, parts not a power of two, more parts
// than the tallest height, and shapes whose part trees would not line up
// with the whole tree (a plonky3 tallest height that is not a power of two).
M31_API Split make_split(const std::vector<MatrixShape>& shapes, Layout layout, uint32_t width, uint32_t rate,
                         uint32_t digest_len, uint64_t parts, const char* function);

// Commits part `part` into `tree`. `matrices` are the tall matrices in
// commit order, each either whole (its part's rows are taken) or only the
// part's rows. The tree opens with local leaf indices. Returns as
// Tree::commit; the shapes are refused before anything is queued.
M31_API cudaError_t commit_part(Tree& tree, const Split& split, uint64_t part,
                                const std::vector<matrix::Matrix<m31::M31>>& matrices,
                                const device_context::DeviceContext& ctx);

// The layers above the parts, finished on the driver.
class M31_API Top {
 public:
  // From the part roots (parts * digest_len elements, part after part) and
  // the short matrices in commit order (host memory, whole; copied).
  Top(const poseidon2::Poseidon2<m31::M31>& hasher, const Split& split, const std::vector<m31::M31>& part_roots,
      const std::vector<matrix::Matrix<m31::M31>>& short_matrices, const device_context::DeviceContext& ctx);

  std::vector<m31::M31> root() const { return layers_.back(); }
  // The siblings above part `part`: from the part roots' layer up to just below the root.
  std::vector<std::vector<m31::M31>> path(uint64_t part) const;
  // The opening of the whole tree at global leaf `part * part_leaves + local.index`
  // from a part's opening of its local leaf.
  Opening open(uint64_t part, const Opening& local) const;

 private:
  Split split_;
  std::vector<std::vector<m31::M31>> layers_;        // the part roots' layer (padded) up to the root
  std::vector<std::vector<m31::M31>> short_values_;  // per short matrix, row-major
};

// One layer as commit builds it, on host data: `children` (2 n digests,
// padding included) compressed into n digests, injecting the rows of
// `matrices` (host memory, each of height n; none for pure compression in
// the plonky3 layout, the zero state in the native one).
M31_API std::vector<m31::M31> compress_layer(const poseidon2::Poseidon2<m31::M31>& hasher, Layout layout,
                                             const std::vector<m31::M31>& children,
                                             const std::vector<matrix::Matrix<m31::M31>>& matrices, uint64_t n,
                                             uint32_t digest_len, const device_context::DeviceContext& ctx);

// The leaf hash of rows of any width (host memory, all matrices of one
// height n): row r of every matrix absorbed in order, rate elements at a time.
// n * digest_len elements.
M31_API std::vector<m31::M31> hash_rows(const poseidon2::Poseidon2<m31::M31>& hasher,
                                        const std::vector<matrix::Matrix<m31::M31>>& matrices, uint32_t digest_len,
                                        const device_context::DeviceContext& ctx);

}  // namespace merkle

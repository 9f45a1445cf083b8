// Merkle commitments over a set of matrices: commit queues the whole tree on
// the caller's stream and keeps every layer on the device; root and open
// copy what they return to the host; verify checks an opening on the host
// with the host permutation and needs no device.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "fields/m31.h"
#include "gpu-utils/device_context.h"
#include "gpu-utils/export.h"
#include "gpu-utils/runtime.h"
#include "matrix/matrix.h"
#include "merkle/host_parameters.h"
#include "merkle/layout.h"
#include "poseidon2/poseidon2.h"

namespace merkle {

using m31::M31;

// What open returns for one leaf index, and what verify checks.
struct Opening {
  uint64_t index;
  std::vector<std::vector<M31>> opened_rows;  // one row per matrix, commit order
  std::vector<std::vector<M31>> siblings;     // from the leaf layer up to just below the root
};

class M31_API Tree {
 public:
  // Refuses a width, rate or digest length the layout cannot use. The hasher
  // must outlive the tree's commits (its constants travel with each launch).
  Tree(const poseidon2::Poseidon2<M31>& hasher, Layout layout, uint32_t digest_len = 8);
  // release(), with a failure reported but not raised.
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Queues the commitment of `matrices` (host records; values in device or
  // host memory, any mix) on ctx.stream and returns without waiting.
  // ctx.device_id is not read: the work runs on the calling thread's current
  // device. Device matrices are read in place: they must stay unchanged while
  // the tree lives, since openings read their rows. Host matrices are staged
  // into buffers the tree owns; they must stay valid until the stream has
  // passed the commit (root(), open() or a synchronisation). The stream must
  // exist until then, and while root() and open() are called, which queue on
  // it too. A previous commitment is dropped first (as by release()), so a
  // commit that fails in any way leaves the tree empty: refused shapes raise
  // KovrelError (InvalidArgument) before anything is queued; otherwise the
  // first failing runtime step's code is returned, else the closing check's,
  // after waiting for what was queued, so no copy still reads the caller's
  // memory.
  cudaError_t commit(const std::vector<matrix::Matrix<M31>>& matrices, const device_context::DeviceContext& ctx);

  // Copy the root (digest_len elements) or the openings of `indices` to the
  // host, with one wait on the commit's stream. Return the first failing
  // runtime step's code (reported), else the closing check. A call before
  // any commitment, or an index past the tallest matrix, is refused.
  cudaError_t root(M31* digest);
  cudaError_t open(const std::vector<uint64_t>& indices, std::vector<Opening>& openings);
  // The same, raising a runtime failure as KovrelError with its code.
  std::vector<M31> root();
  std::vector<Opening> open(const std::vector<uint64_t>& indices);
  Opening open(uint64_t index);

  // Waits for a commit still in flight (with a device synchronisation, so
  // the commit's stream need not exist any more), releases the device
  // buffers on the default stream and leaves the tree empty. Returns the
  // first failing step's code (reported); the tree is empty either way.
  cudaError_t release();

  // The plan of the commitment; an empty plan when there is none.
  const Plan& plan() const { return plan_; }

  // The commitment as bytes: a versioned record of the layout, digest
  // length, hasher parameters' digest, the shapes, every matrix's rows and
  // every layer, with a checksum. A call before any commitment is refused.
  std::vector<uint8_t> save();
  // The length of the record save() writes.
  uint64_t saved_size() const;
  // Replaces the commitment with the one `bytes` hold, which then opens as
  // the saved tree did. A damaged or truncated record, another version, or
  // one saved with another layout, digest length or hasher parameters is
  // refused (InvalidArgument) and leaves the tree as it was.
  cudaError_t load(const uint8_t* bytes, uint64_t size, const device_context::DeviceContext& ctx);

  // Whether `opening` proves the rows it holds against `root` for matrices
  // of `shapes` (commit order) in `layout`. Inconsistent lengths, an index
  // past the tallest matrix or an element that is not canonical (p or more)
  // give false; shapes or parameters the layout does not take are refused as
  // in commit.
  static bool verify(const HostParameters& parameters, Layout layout, uint32_t digest_len,
                     const std::vector<M31>& root, const Opening& opening, const std::vector<MatrixShape>& shapes);

 private:
  void discard() noexcept;  // release(), a sticky failure reported and dropped
  cudaError_t wait();
  cudaError_t enqueue(const std::vector<matrix::Matrix<M31>>& matrices, const device_context::DeviceContext& ctx);
  cudaError_t enqueue_leaf_chunks(const std::vector<matrix::Matrix<M31>>& matrices, const std::vector<bool>& staged,
                                  const matrix::Matrix<M31>* chunk_records, uint64_t rows_per_chunk,
                                  const device_context::DeviceContext& ctx);
  cudaError_t queue_copies(std::vector<Opening>& openings);
  template <class Queue>
  cudaError_t queue_or_drain(Queue&& queue);
  cudaError_t queue_or_drain_fn(const std::function<cudaError_t()>& queue);  // for other source files

  const poseidon2::Poseidon2<M31>& hasher_;
  Layout layout_;
  uint32_t digest_len_;
  Plan plan_{};
  bool committed_ = false;
  bool in_flight_ = false;
  cudaStream_t stream_{};
  std::vector<const M31*> values_;             // per matrix, commit order: where its rows are read
  std::vector<matrix::Matrix<M31>> records_;   // host side of the device record array, read by a queued copy
  std::vector<void*> owned_;                   // device buffers: staged matrices, records, layers
  M31* d_layers_ = nullptr;
};

}  // namespace merkle

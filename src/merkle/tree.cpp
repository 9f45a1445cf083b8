// Committing on the device and copying roots and openings back.
#include "merkle/tree.h"

#include <algorithm>
#include <string>

#include "gpu-utils/error.h"
#include "gpu-utils/owned_streams.h"
#include "hash/hash.h"
#include "merkle/layer_step.h"
#include "poseidon2/kernels/launch_geometry.h"

namespace merkle {

namespace {

// The forms of root and open that return host data have no status to carry
// a failure in: it is raised with its code (already reported by its check).
void raise_failure(cudaError_t status, const char* function) {
  if (status != cudaSuccess) throw KovrelError(status, std::string("by: ") + function);
}

}  // namespace

Tree::Tree(const poseidon2::Poseidon2<M31>& hasher, Layout layout, uint32_t digest_len)
    : hasher_(hasher), layout_(layout), digest_len_(digest_len) {
  check_parameters(layout, hasher.width, hasher.rate, digest_len, "Tree");
}

Tree::~Tree() { discard(); }

void Tree::discard() noexcept {
  try {
    (void)release();
  } catch (const KovrelError&) {
    // A sticky failure was reported by the check; it must not end the process from here.
  }
}

cudaError_t Tree::wait() {
  if (!in_flight_) return cudaSuccess;
  in_flight_ = false;
  if (const cudaError_t failed = checked(cudaStreamSynchronize(stream_), "cudaStreamSynchronize(stream)", M31_HERE))
    return failed;
  return closing_check(M31_HERE);
}

// Runs queue(); when it fails or throws, waits for what it queued before
// passing the outcome on, since that work may still touch host memory.
template <class Queue>
cudaError_t Tree::queue_or_drain(Queue&& queue) {
  cudaError_t status;
  try {
    status = queue();
  } catch (...) {
    (void)cudaStreamSynchronize(stream_);
    in_flight_ = false;
    throw;
  }
  if (status != cudaSuccess) {
    (void)cudaStreamSynchronize(stream_);
    in_flight_ = false;
  }
  return status;
}

cudaError_t Tree::queue_or_drain_fn(const std::function<cudaError_t()>& queue) { return queue_or_drain(queue); }

cudaError_t Tree::release() {
  committed_ = false;
  plan_ = Plan{};
  cudaError_t status = cudaSuccess;
  // The queued copies may still read records_ and the caller's host matrices.
  // A device synchronisation waits for them without the commit's stream,
  // which the caller may have destroyed after synchronising it.
  if (in_flight_) {
    in_flight_ = false;
    status = checked(cudaDeviceSynchronize(), "cudaDeviceSynchronize()", M31_HERE);
  }
  // Nothing queued uses the buffers any more: they are released on the
  // default stream, which always exists.
  for (void* p : owned_) {
    const cudaError_t freed = checked(cudaFreeAsync(p, nullptr), "cudaFreeAsync(p, 0)", M31_HERE);
    if (status == cudaSuccess) status = freed;
  }
  owned_.clear();
  records_.clear();
  values_.clear();
  d_layers_ = nullptr;
  return status;
}

cudaError_t Tree::commit(const std::vector<matrix::Matrix<M31>>& matrices, const device_context::DeviceContext& ctx) {
  // The previous commitment goes first, so a commit that fails in any way
  // (refused, or failing in the runtime) leaves the tree empty.
  if (const cudaError_t failed = release()) return failed;
  std::vector<MatrixShape> shapes;
  for (const matrix::Matrix<M31>& m : matrices) shapes.push_back({m.width, m.height});
  plan_ = make_plan(shapes, layout_, hasher_.width, hasher_.rate, digest_len_, "commit");
  stream_ = ctx.stream;
  // A commit that stops early may have queued copies that read the caller's
  // host matrices; they must be done before the caller sees the outcome.
  cudaError_t status;
  try {
    status = queue_or_drain([&] { return enqueue(matrices, ctx); });
  } catch (...) {
    discard();
    throw;
  }
  if (status == cudaSuccess)
    committed_ = true;
  else
    discard();
  return status;
}

cudaError_t Tree::enqueue(const std::vector<matrix::Matrix<M31>>& matrices, const device_context::DeviceContext& ctx) {
  const std::vector<MatrixShape>& shapes = plan_.shapes;
  const uint32_t d = digest_len_;
  if (const cudaError_t failed = entry_check(M31_HERE)) return failed;
  in_flight_ = true;

  // Host matrices go to buffers of their own; device ones are read in place.
  // ctx.device_id selects nothing: the work runs on the calling thread's
  // current device, as hash_many's does.
  std::vector<bool> staged(matrices.size(), false);
  for (size_t m = 0; m < matrices.size(); ++m)
    staged[m] = matrices[m].width != 0 && device_context::get_cuda_device(matrices[m].values) < 0;
  // Host leaf rows of at least two chunks, with the work on the legacy
  // default stream, are copied and hashed chunk by chunk over two streams of
  // the commit's own (enqueue_leaf_chunks), so that copies overlap kernels:
  // the default stream's later work waits for those streams as for every
  // blocking stream. Chunks hold whole blocks of rows.
  const Layer& leaves = plan_.layers[0];
  uint64_t staged_row_bytes = 0;
  for (uint32_t m : leaves.matrices)
    if (staged[m]) staged_row_bytes += shapes[m].width * sizeof(M31);
  uint64_t rows_per_chunk = 0;
  if (ctx.stream == nullptr && staged_row_bytes != 0) {
    const uint64_t rows = hash::SpongeHasher<M31, M31>::kChunkBytes / staged_row_bytes;
    const uint64_t block = poseidon2::kThreadsPerBlock;
    rows_per_chunk = std::max(block, rows / block * block);
    if (leaves.nodes <= rows_per_chunk) rows_per_chunk = 0;
  }
  for (size_t m = 0; m < matrices.size(); ++m) {
    const M31* values = matrices[m].values;
    if (staged[m]) {
      const uint64_t bytes = matrices[m].width * matrices[m].height * sizeof(M31);  // fits: the plan checked it
      void* buffer = nullptr;
      if (const cudaError_t failed =
              checked(cudaMallocAsync(&buffer, bytes, stream_), "cudaMallocAsync(&staged, bytes, stream)", M31_HERE))
        return failed;
      owned_.push_back(buffer);
      const bool in_chunks =
          rows_per_chunk != 0 && std::count(leaves.matrices.begin(), leaves.matrices.end(), uint32_t(m)) != 0;
      if (!in_chunks) {
        if (const cudaError_t failed =
                checked(cudaMemcpyAsync(buffer, values, bytes, cudaMemcpyHostToDevice, stream_),
                        "cudaMemcpyAsync(staged, values, bytes, cudaMemcpyHostToDevice, stream)", M31_HERE))
          return failed;
      }
      values = static_cast<const M31*>(buffer);
    }
    values_.push_back(values);
  }

  // One device array of records, layer after layer: the kernels read them
  // there. A native layer that injects nothing gets one record of width 0
  // whose height sets the layer size.
  std::vector<size_t> first_record;
  for (const Layer& layer : plan_.layers) {
    first_record.push_back(records_.size());
    if (!layer.injects && &layer != &plan_.layers[0]) continue;
    for (uint32_t m : layer.matrices)
      records_.push_back({const_cast<M31*>(values_[m]), shapes[m].width, shapes[m].height});
    if (layer.matrices.empty()) records_.push_back({nullptr, 0, layer.nodes});
  }
  // The leaf matrices' records of each chunk: its rows only.
  const size_t chunk_records = records_.size();
  for (uint64_t first = 0; rows_per_chunk != 0 && first < leaves.nodes; first += rows_per_chunk)
    for (uint32_t m : leaves.matrices)
      records_.push_back({const_cast<M31*>(values_[m]) + first * shapes[m].width, shapes[m].width,
                          std::min(rows_per_chunk, leaves.nodes - first)});
  void* d_records = nullptr;
  const uint64_t record_bytes = records_.size() * sizeof(matrix::Matrix<M31>);
  if (const cudaError_t failed = checked(cudaMallocAsync(&d_records, record_bytes, stream_),
                                         "cudaMallocAsync(&d_records, record_bytes, stream)", M31_HERE))
    return failed;
  owned_.push_back(d_records);
  if (const cudaError_t failed =
          checked(cudaMemcpyAsync(d_records, records_.data(), record_bytes, cudaMemcpyHostToDevice, stream_),
                  "cudaMemcpyAsync(d_records, records, record_bytes, cudaMemcpyHostToDevice, stream)", M31_HERE))
    return failed;
  const auto* records = static_cast<const matrix::Matrix<M31>*>(d_records);

  void* d_layers = nullptr;
  const uint64_t layer_bytes = plan_.layer_elements * sizeof(M31);
  if (const cudaError_t failed = checked(cudaMallocAsync(&d_layers, layer_bytes, stream_),
                                         "cudaMallocAsync(&d_layers, layer_bytes, stream)", M31_HERE))
    return failed;
  owned_.push_back(d_layers);
  d_layers_ = static_cast<M31*>(d_layers);

  for (size_t j = 0; j < plan_.layers.size(); ++j) {
    const Layer& layer = plan_.layers[j];
    if (j == 0 && rows_per_chunk != 0) {
      if (const cudaError_t failed =
              enqueue_leaf_chunks(matrices, staged, records + chunk_records, rows_per_chunk, ctx))
        return failed;
      continue;
    }
    const M31* const prev = j == 0 ? nullptr : d_layers_ + plan_.layers[j - 1].offset;
    if (const cudaError_t failed = queue_layer(hasher_, layer, j == 0, records + first_record[j],
                                               uint32_t(layer.matrices.size()), prev, d_layers_ + layer.offset, d, ctx))
      return failed;
  }
  return closing_check(M31_HERE);
}

// Chunk c of the leaves, rows [c r, c r + r) for r = rows_per_chunk, on
// stream c mod 2: the rows of each staged leaf matrix copied into its
// buffer, then hash_2d over the chunk's records (chunk_records, count per
// chunk) into its leaf digests, the padding after the last. Copy c + 1 then overlaps kernel c. The
// streams are destroyed behind their queued work; on a failure they are
// waited for first, as the copies read the caller's matrices.
cudaError_t Tree::enqueue_leaf_chunks(const std::vector<matrix::Matrix<M31>>& matrices,
                                      const std::vector<bool>& staged, const matrix::Matrix<M31>* chunk_records,
                                      uint64_t rows_per_chunk, const device_context::DeviceContext& ctx) {
  const Layer& leaves = plan_.layers[0];
  const uint32_t count = uint32_t(leaves.matrices.size());
  gpu::OwnedStreams<2> streams;
  for (cudaStream_t& s : streams.stream)
    if (const cudaError_t failed = checked(cudaStreamCreate(&s), "cudaStreamCreate(&stream)", M31_HERE)) return failed;
  for (uint64_t c = 0, first = 0; first < leaves.nodes; ++c, first += rows_per_chunk) {
    cudaStream_t& stream = streams.stream[c % 2];
    const uint64_t rows = std::min(rows_per_chunk, leaves.nodes - first);
    for (uint32_t m : leaves.matrices) {
      if (!staged[m]) continue;
      const uint64_t width = plan_.shapes[m].width;
      if (const cudaError_t failed = checked(
              cudaMemcpyAsync(const_cast<M31*>(values_[m]) + first * width, matrices[m].values + first * width,
                              rows * width * sizeof(M31), cudaMemcpyHostToDevice, stream),
              "cudaMemcpyAsync(staged + first * width, values + first * width, rows * width * sizeof(M31), "
              "cudaMemcpyHostToDevice, stream)",
              M31_HERE))
        return failed;
    }
    const device_context::DeviceContext chunk_ctx{stream, ctx.device_id, ctx.reserved_handle};
    M31* const next = d_layers_ + leaves.offset + first * digest_len_;
    // The chunk as a leaf layer of its own; the last one pads the leaves.
    Layer chunk = leaves;
    chunk.nodes = rows;
    chunk.padded = leaves.padded && first + rows == leaves.nodes;
    if (const cudaError_t failed =
            queue_layer(hasher_, chunk, true, chunk_records + c * count, count, nullptr, next, digest_len_, chunk_ctx))
      return failed;
  }
  for (int k = 0; k < 2; ++k)
    if (const cudaError_t failed = checked(streams.destroy(k), "cudaStreamDestroy(stream)", M31_HERE)) return failed;
  return cudaSuccess;
}

cudaError_t Tree::root(M31* digest) {
  if (!committed_) argument_error("nothing has been committed", "root", M31_HERE);
  const uint64_t bytes = digest_len_ * sizeof(M31);
  if (const cudaError_t failed = checked(
          cudaMemcpyAsync(digest, d_layers_ + plan_.layers.back().offset, bytes, cudaMemcpyDeviceToHost, stream_),
          "cudaMemcpyAsync(digest, layers + root offset, bytes, cudaMemcpyDeviceToHost, stream)", M31_HERE))
    return failed;
  in_flight_ = true;
  return wait();
}

cudaError_t Tree::open(const std::vector<uint64_t>& indices, std::vector<Opening>& openings) {
  if (!committed_) argument_error("nothing has been committed", "open", M31_HERE);
  for (uint64_t index : indices)
    if (index >= plan_.max_height) {
      const std::string message =
          "index " + std::to_string(index) + " is past the last leaf " + std::to_string(plan_.max_height - 1);
      argument_error(message.c_str(), "open", M31_HERE);
    }
  // Sized before any copy is queued, so no vector moves while copies are pending.
  openings.assign(indices.size(), Opening{});
  for (size_t k = 0; k < indices.size(); ++k) {
    Opening& o = openings[k];
    o.index = indices[k];
    for (const MatrixShape& s : plan_.shapes) o.opened_rows.emplace_back(s.width);
    o.siblings.assign(plan_.layers.size() - 1, std::vector<M31>(digest_len_));
  }
  in_flight_ = true;
  // Copies queued before a failure still write into `openings`.
  if (const cudaError_t failed = queue_or_drain([&] { return queue_copies(openings); })) return failed;
  return wait();
}

std::vector<M31> Tree::root() {
  std::vector<M31> digest(digest_len_);
  raise_failure(root(digest.data()), "root");
  return digest;
}

std::vector<Opening> Tree::open(const std::vector<uint64_t>& indices) {
  std::vector<Opening> openings;
  raise_failure(open(indices, openings), "open");
  return openings;
}

Opening Tree::open(uint64_t index) { return std::move(open(std::vector<uint64_t>{index})[0]); }

cudaError_t Tree::queue_copies(std::vector<Opening>& openings) {
  const uint32_t d = digest_len_;
  for (Opening& o : openings) {
    for (uint32_t m = 0; m < plan_.shapes.size(); ++m) {
      const uint64_t width = plan_.shapes[m].width;
      if (width == 0) continue;
      if (const cudaError_t failed =
              checked(cudaMemcpyAsync(o.opened_rows[m].data(), values_[m] + plan_.opened_row(m, o.index) * width,
                                      width * sizeof(M31), cudaMemcpyDeviceToHost, stream_),
                      "cudaMemcpyAsync(row, values + row * width, width * sizeof(M31), cudaMemcpyDeviceToHost, stream)",
                      M31_HERE))
        return failed;
    }
    for (size_t s = 0; s + 1 < plan_.layers.size(); ++s) {
      const uint64_t sibling = (o.index >> s) ^ 1;
      if (const cudaError_t failed =
              checked(cudaMemcpyAsync(o.siblings[s].data(), d_layers_ + plan_.layers[s].offset + sibling * d,
                                      d * sizeof(M31), cudaMemcpyDeviceToHost, stream_),
                      "cudaMemcpyAsync(sibling, layer + sibling * d, d * sizeof(M31), cudaMemcpyDeviceToHost, stream)",
                      M31_HERE))
        return failed;
    }
  }
  return cudaSuccess;
}

}  // namespace merkle

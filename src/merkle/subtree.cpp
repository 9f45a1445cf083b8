// Split commitments: the split's checks, the part commit, and the layers
// finished on host data (the top, a single layer, a leaf hash), each staged
// to the device and built by queue_layer as commit builds it.
#include "merkle/subtree.h"

#include <algorithm>
#include <string>

#include "gpu-utils/error.h"
#include "merkle/layer_step.h"

namespace merkle {

namespace {

using m31::M31;
using Records = std::vector<matrix::Matrix<M31>>;

[[noreturn]] void refuse(const std::string& message, const char* function) {
  argument_error(message.c_str(), function, M31_HERE);
}

// Functions here that return host vectors have no status to return, so a failed one is thrown with
// its code kept; a success passes straight through.
void raise_failure(cudaError_t status, const char* function) {
  if (status != cudaSuccess) throw KovrelError(status, std::string("by: ") + function);
}

// Device buffers of one host-data call, released after the stream has
// passed everything queued on them.
class Staging {
 public:
  // Every allocation, copy and release of this object goes through the one stream, which must
  // outlive it.
  explicit Staging(cudaStream_t stream) : stream_(stream) {}
  ~Staging() {
    (void)cudaStreamSynchronize(stream_);
    // Statuses are dropped because a destructor can run while an exception unwinds, when a second
    // throw would end the process.
    for (void* p : owned_) (void)cudaFreeAsync(p, stream_);
    (void)cudaStreamSynchronize(stream_);
  }
  // A copy would hold the same pointers and free them a second time.
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // The memory is uninitialised and belongs to this object: the pointer is good until the
  // destructor runs. A count of 0 still asks for one element, so the request is never for zero
  // bytes.
  template <class T>
  T* allocate(uint64_t count, const char* function) {
    void* p = nullptr;
    raise_failure(checked(cudaMallocAsync(&p, std::max<uint64_t>(count, 1) * sizeof(T), stream_),
                          "cudaMallocAsync(&p, bytes, stream)", M31_HERE),
                  function);
    // Recorded only once the allocation has succeeded, so the destructor frees nothing that was
    // not obtained.
    owned_.push_back(p);
    return static_cast<T*>(p);
  }

  // Queues the copy and returns without waiting for it. The host range must therefore stay alive
  // and unchanged until the stream is synchronised, which is why run_layer keeps its own buffers
  // declared ahead of the Staging. A count of 0 queues no copy but still gives a pointer.
  template <class T>
  T* copy_in(const T* host, uint64_t count, const char* function) {
    T* p = allocate<T>(count, function);
    if (count != 0)
      raise_failure(checked(cudaMemcpyAsync(p, host, count * sizeof(T), cudaMemcpyHostToDevice, stream_),
                            "cudaMemcpyAsync(p, host, bytes, cudaMemcpyHostToDevice, stream)", M31_HERE),
                    function);
    return p;
  }

 private:
  cudaStream_t stream_;
  std::vector<void*> owned_;
};

// Builds `layer` from host children (two per node, padding included; none
// for the leaves) and host matrices of the layer's height; returns the
// layer's digests and its padding.
std::vector<M31> run_layer(const poseidon2::Poseidon2<M31>& hasher, const Layer& layer, bool leaves,
                           const std::vector<M31>& children, const Records& matrices, uint32_t d,
                           const device_context::DeviceContext& ctx, const char* function) {
  raise_failure(entry_check(M31_HERE), function);
  // Host buffers the queued copies read: declared before the staging, whose
  // release waits for the stream.
  Records records;
  std::vector<M31> padded;
  Staging staging(ctx.stream);
  // A matrix of width 0 has nothing to copy, but keeps its record with a null pointer, so records
  // stay in step with the matrices. The vector is complete before it is copied in below, since a
  // later push_back could move the data under a pending copy.
  for (const matrix::Matrix<M31>& m : matrices)
    records.push_back({m.width == 0 ? nullptr : staging.copy_in(m.values, m.width * m.height, function), m.width,
                       m.height});
  // Without matrices, one record of width 0 carries the node count in its height, as Tree::enqueue
  // does for its layers. The matrix count handed to queue_layer below stays 0.
  if (records.empty()) records.push_back({nullptr, 0, layer.nodes});
  const auto* d_records = staging.copy_in(records.data(), records.size(), function);
  // The kernels may read children and write nodes past the layer's own.
  const uint64_t reach = layer.injects ? written_by_compress_and_inject(layer.nodes) : layer.nodes;
  const M31* d_prev = nullptr;
  if (!leaves) {
    padded = children;
    // Threads past the last node read two children each as well, so the input is extended with
    // zeros up to them. For 5 nodes, d = 8 and blocks of at least 8 threads, reach is 8: the 10
    // children (80 elements) become 16 (128 elements).
    padded.resize(std::max<uint64_t>(children.size(), 2 * reach * d), M31::zero());
    d_prev = staging.copy_in(padded.data(), padded.size(), function);
  }
  // Room for whichever is larger: what the kernel writes past the layer, or the layer with its
  // padding digest.
  M31* d_next = staging.allocate<M31>(std::max(reach, layer.nodes + layer.padded) * d, function);
  raise_failure(queue_layer(hasher, layer, leaves, d_records, uint32_t(matrices.size()), d_prev, d_next, d, ctx),
                function);
  // Only the layer's own digests and its padding are copied back; nodes written past them stay on
  // the device and go with the staging.
  std::vector<M31> out((layer.nodes + layer.padded) * d);
  raise_failure(checked(cudaMemcpyAsync(out.data(), d_next, out.size() * sizeof(M31), cudaMemcpyDeviceToHost,
                                        ctx.stream),
                        "cudaMemcpyAsync(out, next, bytes, cudaMemcpyDeviceToHost, stream)", M31_HERE),
                function);
  // The copy into `out` is only queued until here, so returning earlier could hand back digests
  // that have not arrived.
  raise_failure(checked(cudaStreamSynchronize(ctx.stream), "cudaStreamSynchronize(stream)", M31_HERE), function);
  raise_failure(closing_check(M31_HERE), function);
  return out;
}

// A single layer takes one row per node from each of its matrices, so all heights must equal n. An
// empty list passes; callers that need a matrix check that themselves.
void require_height(const Records& matrices, uint64_t n, const char* function) {
  for (size_t m = 0; m < matrices.size(); ++m)
    if (matrices[m].height != n)
      refuse("matrix " + std::to_string(m) + " has height " + std::to_string(matrices[m].height) +
                 ", the layer has " + std::to_string(n) + " nodes",
             function);
}

}  // namespace

// Plans the whole tree, sorts the matrices into those the parts commit and those left for the top,
// then plans one part and compares it with the lower layers of the whole. For a tallest height of
// 1024 in 4 parts, the whole has layers 0 to 10 and each part covers layers 0 to 8 with 256
// leaves.
Split make_split(const std::vector<MatrixShape>& shapes, Layout layout, uint32_t width, uint32_t rate,
                 uint32_t digest_len, uint64_t parts, const char* function) {
  Plan plan = make_plan(shapes, layout, width, rate, digest_len, function);
  // Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, 6 & 5 is 4. Zero
  // would pass that test, so it is refused separately.
  if (parts == 0 || (parts & (parts - 1)) != 0)
    refuse("the number of parts must be a power of two, not " + std::to_string(parts), function);
  if (parts > plan.max_height)
    refuse(std::to_string(parts) + " parts are more than the " + std::to_string(plan.max_height) +
               " rows of the tallest matrix",
           function);
  // Read before the next line moves the plan into the split; `plan` must not be used after that.
  const uint32_t depth = uint32_t(plan.layers.size() - 1);
  Split split{std::move(plan), parts, depth - log2_ceil(parts), {}, {}, {}};
  for (uint32_t m = 0; m < shapes.size(); ++m) {
    // A matrix with exactly `parts` rows counts as tall: each part gets one row, which enters at
    // the part's root. With 4 parts, heights 1024, 4 and 2 give tall shares of 256 and 1, and the
    // last is short. The tallest matrix is always tall, so part_shapes is not empty.
    if (shapes[m].height >= parts) {
      split.tall.push_back(m);
      split.part_shapes.push_back({shapes[m].width, shapes[m].height / parts});
    } else {
      split.short_matrices.push_back(m);
    }
  }
  // Each part must be a whole subtree: every layer below the part roots
  // splits into equal, even, unpadded shares.
  const Plan part = make_plan(split.part_shapes, layout, width, rate, digest_len, function);
  // Equal layer counts come first because the loop indexes both plans by the same j. Under the
  // plonky3 layout, a tallest height of 6 in 2 parts gives part layers of 3, 2 and 1 nodes; the
  // counts match, but the 3 is padded inside the part and not in the whole tree, so the split is
  // refused.
  bool aligned = part.layers.size() == size_t(split.part_layer) + 1;
  for (uint32_t j = 0; aligned && j <= split.part_layer; ++j)
    aligned = part.layers[j].nodes * parts == split.plan.layers[j].nodes && !part.layers[j].padded;
  if (!aligned)
    refuse("the tallest height " + std::to_string(split.plan.max_height) + " does not split into " +
               std::to_string(parts) + " equal subtrees (it must be a power of two)",
           function);
  return split;
}

// `matrices` are the tall ones in the order of split.tall, each given whole or cut to this part's
// rows. Arguments that do not fit are thrown; failures of the device come back as the status of
// tree.commit.
cudaError_t commit_part(Tree& tree, const Split& split, uint64_t part, const Records& matrices,
                        const device_context::DeviceContext& ctx) {
  const char* const function = "commit_part";
  if (part >= split.parts)
    refuse("part " + std::to_string(part) + " is past the last part " + std::to_string(split.parts - 1), function);
  if (matrices.size() != split.tall.size())
    refuse("a part takes the " + std::to_string(split.tall.size()) + " matrices of at least " +
               std::to_string(split.parts) + " rows, not " + std::to_string(matrices.size()),
           function);
  // Views into the caller's values, not copies. The tree reads device matrices in place, also when
  // it opens rows later, so those must outlive the commitment.
  Records rows;
  for (size_t i = 0; i < matrices.size(); ++i) {
    const matrix::Matrix<M31>& m = matrices[i];
    const MatrixShape& share = split.part_shapes[i];
    const MatrixShape& whole = split.plan.shapes[split.tall[i]];
    if (m.width != whole.width || (m.height != whole.height && m.height != share.height))
      refuse("matrix " + std::to_string(split.tall[i]) + " is " + std::to_string(m.height) + " x " +
                 std::to_string(m.width) + ": a part takes it whole (" + std::to_string(whole.height) + " x " +
                 std::to_string(whole.width) + ") or its own " + std::to_string(share.height) + " rows",
             function);
    // A whole matrix is entered at the part's first row: for 1024 rows in 4 parts, part 2 starts
    // at row 512. With a single part both heights agree and the offset is 0 either way.
    const uint64_t first = m.height == share.height ? 0 : part * share.height;
    rows.push_back({m.values == nullptr ? nullptr : m.values + first * m.width, m.width, share.height});
  }
  return tree.commit(rows, ctx);
}

// Finishes the tree on host data: layers_ starts with the part roots and gains one layer per step
// until the root. The roots must come in part order, since neighbours are compressed together.
Top::Top(const poseidon2::Poseidon2<M31>& hasher, const Split& split, const std::vector<M31>& part_roots,
         const Records& short_matrices, const device_context::DeviceContext& ctx)
    : split_(split) {
  const char* const function = "finish_top";
  const uint32_t d = split.plan.digest_len;
  if (part_roots.size() != split.parts * d)
    refuse("the top takes " + std::to_string(split.parts) + " part roots of " + std::to_string(d) +
               " elements, not " + std::to_string(part_roots.size()) + " elements",
           function);
  if (short_matrices.size() != split.short_matrices.size())
    refuse("the top takes the " + std::to_string(split.short_matrices.size()) + " matrices shorter than " +
               std::to_string(split.parts) + " rows, not " + std::to_string(short_matrices.size()),
           function);
  for (size_t i = 0; i < short_matrices.size(); ++i) {
    const matrix::Matrix<M31>& m = short_matrices[i];
    const MatrixShape& s = split.plan.shapes[split.short_matrices[i]];
    if (m.width != s.width || m.height != s.height)
      refuse("matrix " + std::to_string(split.short_matrices[i]) + " is " + std::to_string(m.height) + " x " +
                 std::to_string(m.width) + ", its shape is " + std::to_string(s.height) + " x " +
                 std::to_string(s.width),
             function);
    // The values are read by the host here and kept, because open later takes rows of the short
    // matrices from this copy.
    short_values_.emplace_back(m.values, m.values + m.width * m.height);
  }
  layers_.push_back(part_roots);
  if (split.plan.layers[split.part_layer].padded) layers_.back().resize((split.parts + 1) * d, M31::zero());
  // Each layer is built from the one pushed before it: 4 part roots give 2 nodes, then 1. With a
  // single part nothing is left to build and the part root is the root.
  for (size_t j = split.part_layer + 1; j < split.plan.layers.size(); ++j) {
    const Layer& layer = split.plan.layers[j];
    Records injected;
    for (uint32_t m : layer.matrices) {
      // Turns the matrix's index in the whole commitment into its place among the short ones. It
      // is always found: layers above the part roots have fewer than `parts` nodes, so a matrix
      // entering there is short.
      const size_t i = size_t(std::find(split.short_matrices.begin(), split.short_matrices.end(), m) -
                              split.short_matrices.begin());
      injected.push_back({short_values_[i].data(), split.plan.shapes[m].width, split.plan.shapes[m].height});
    }
    layers_.push_back(run_layer(hasher, layer, false, layers_.back(), injected, d, ctx, function));
  }
}

// The siblings from the part's root upwards, lowest first. At level t the path runs through node
// part >> t, whose sibling differs in the last bit: for part 2 of 4 these are node 3, then node 0.
// The root has no sibling, so a single part gives an empty path.
std::vector<std::vector<M31>> Top::path(uint64_t part) const {
  if (part >= split_.parts)
    refuse("part " + std::to_string(part) + " is past the last part " + std::to_string(split_.parts - 1), "path");
  const uint32_t d = split_.plan.digest_len;
  std::vector<std::vector<M31>> siblings;
  for (size_t t = 0; t + 1 < layers_.size(); ++t) {
    const uint64_t sibling = (part >> t) ^ 1;
    siblings.emplace_back(layers_[t].begin() + sibling * d, layers_[t].begin() + (sibling + 1) * d);
  }
  return siblings;
}

// Extends an opening made by a part's tree to one of the whole tree. The part can only supply rows
// of the tall matrices and siblings below its root; the rest comes from the host data kept here.
Opening Top::open(uint64_t part, const Opening& local) const {
  const char* const function = "open";
  const Plan& plan = split_.plan;
  if (local.index >= split_.part_leaves() || local.opened_rows.size() != split_.tall.size() ||
      local.siblings.size() != split_.part_layer)
    refuse("the opening is not one of a part of this split: index " + std::to_string(local.index) + ", " +
               std::to_string(local.opened_rows.size()) + " rows, " + std::to_string(local.siblings.size()) +
               " siblings",
           function);
  // The leaf's index in the whole tree: with 256 leaves per part, leaf 5 of part 2 is leaf 517.
  Opening whole{part * split_.part_leaves() + local.index, std::vector<std::vector<M31>>(plan.shapes.size()),
                local.siblings};
  // Rows go back to their matrices' places in the original commit order, which the split had
  // separated into two lists.
  for (size_t i = 0; i < split_.tall.size(); ++i) whole.opened_rows[split_.tall[i]] = local.opened_rows[i];
  for (size_t i = 0; i < split_.short_matrices.size(); ++i) {
    const uint32_t m = split_.short_matrices[i];
    // The row is found from the whole index, not the local one. For leaf 517 of 1024 and a matrix
    // of 2 rows, the shift is 10 - 1 = 9 and the row is 1.
    const uint64_t width = plan.shapes[m].width, row = plan.opened_row(m, whole.index);
    whole.opened_rows[m].assign(short_values_[i].begin() + row * width, short_values_[i].begin() + (row + 1) * width);
  }
  // Appended after the part's own siblings, which keeps the order from leaf to root.
  for (std::vector<M31>& s : path(part)) whole.siblings.push_back(std::move(s));
  return whole;
}

std::vector<M31> compress_layer(const poseidon2::Poseidon2<M31>& hasher, Layout layout,
                                const std::vector<M31>& children, const Records& matrices, uint64_t n,
                                uint32_t digest_len, const device_context::DeviceContext& ctx) {
  const char* const function = "compress_layer";
  check_parameters(layout, hasher.width, hasher.rate, digest_len, function);
  if (n == 0 || n > (uint64_t(1) << 31))
    refuse("a layer has 1 to 2^31 nodes, not " + std::to_string(n), function);
  // n and digest_len are bounded by the checks above, so this product cannot overflow 64 bits.
  if (children.size() != 2 * n * digest_len)
    refuse(std::to_string(n) + " nodes take " + std::to_string(2 * n) + " children of " +
               std::to_string(digest_len) + " elements, not " + std::to_string(children.size()) + " elements",
           function);
  require_height(matrices, n, function);
  // Injection follows make_plan's rule for layers above the leaves. No padding is asked for, so
  // the result is exactly n digests, and a caller that needs an even layer adds its own.
  const Layer layer{n, false, layout == Layout::native || !matrices.empty(), {}, 0, 0};
  return run_layer(hasher, layer, false, children, matrices, digest_len, ctx, function);
}

std::vector<M31> hash_rows(const poseidon2::Poseidon2<M31>& hasher, const Records& matrices, uint32_t digest_len,
                           const device_context::DeviceContext& ctx) {
  const char* const function = "hash_rows";
  // There is no layout argument; the native rules apply, which accept any supported width, a rate
  // up to it and a digest of at most half of it.
  check_parameters(Layout::native, hasher.width, hasher.rate, digest_len, function);
  if (matrices.empty()) refuse("the leaf hash needs at least one matrix", function);
  // The first matrix sets the number of rows, and require_height then holds the others to it.
  const uint64_t n = matrices[0].height;
  if (n == 0 || n > (uint64_t(1) << 31)) refuse("rows: 1 to 2^31, not " + std::to_string(n), function);
  require_height(matrices, n, function);
  const Layer layer{n, false, false, {}, 0, 0};
  return run_layer(hasher, layer, true, {}, matrices, digest_len, ctx, function);
}

}  // namespace merkle

// Merkle commitments over a set of matrices: commit queues the whole tree on
// the caller's stream and keeps every layer on the device; root and open copy
// what they return to the host; verify checks an opening on the host alone.
// Split commitments (parts committed apart, the top finished from their
// roots), single layers and tree records serve commits over many machines.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <m31_poseidon2/errors.hpp>
#include <m31_poseidon2/export.h>
#include <m31_poseidon2/hasher.hpp>

namespace m31p2 {

enum class Layout : int32_t {
  // The library's own tree: leaves by hash_2d over the tallest matrices,
  // every layer by compress_and_inject; heights are powers of two; any width,
  // rate >= 1 and 1 <= digest_len <= width / 2.
  native = 0,
  // Digest-compatible with Plonky3's MerkleTreeMmcs (width 16, rate 8,
  // digests of 8, arity 2, no cap) under Plonky3's permutation: matrices
  // sorted tallest first (stably), layers padded to even length with a zero
  // digest, pure compression where nothing is injected; heights ceil(H / 2^s),
  // H the tallest.
  plonky3 = 1,
};

struct MatrixShape {
  uint64_t width;
  uint64_t height;
};

// A permutation in host memory, for verifying with no device.
struct HostParameters {
  uint32_t width;
  uint32_t rate;
  uint32_t alpha;
  uint32_t internal_rounds;
  uint32_t external_rounds;
  MdsType mds_type;
  DiffusionStrategy diffusion;
  std::vector<uint32_t> round_constants;       // width * external_rounds + internal_rounds
  std::vector<uint32_t> internal_matrix_diag;  // width

  // The built-in set of `width`; an unsupported width is refused.
  M31_POSEIDON2_API static HostParameters builtin(uint32_t width, uint32_t rate,
                                                  MdsType mds_type = MdsType::STANDARD_M4,
                                                  DiffusionStrategy diffusion = DiffusionStrategy::STANDARD_DIFFUSION);
};

// What open returns for one leaf index, and what verify checks.
struct Opening {
  uint64_t index;
  std::vector<std::vector<uint32_t>> opened_rows;  // one row per matrix, commit order
  std::vector<std::vector<uint32_t>> siblings;     // from the leaf layer up to just below the root
};

// For a shorter matrix the opened row is index >> (log2_ceil(H) -
// log2_ceil(height)), H the tallest height. Movable, not copyable.
class M31_POSEIDON2_API Tree final {
 public:
  // Refuses a width, rate or digest length the layout cannot use. The hasher
  // must outlive the tree's commits (its constants travel with each launch).
  Tree(const Poseidon2& hasher, Layout layout, uint32_t digest_len = 8);
  // Waits for a commit still in flight, then releases the device buffers on
  // the commit's stream, which must still exist.
  ~Tree();
  Tree(Tree&&) noexcept;
  Tree& operator=(Tree&&) noexcept;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Queues the commitment of `matrices` (host records; values in device or
  // host memory, any mix) on ctx.stream and returns without waiting. Device
  // matrices are read in place and must stay unchanged while the tree lives
  // (openings read their rows); host matrices are staged into buffers of the
  // tree and must stay valid until the stream has passed the commit (root(),
  // open() or a synchronisation). Refused shapes raise KovrelError before
  // anything is queued. Returns the first failing step's status, else the
  // closing check's. A previous commitment is dropped first.
  Status commit(const std::vector<Matrix>& matrices, const DeviceContext& ctx = default_device_context());

  // The root (digest_len elements) or the openings of `indices`, copied to
  // the host with one wait on the commit's stream. A call before any
  // commitment, or an index past the tallest matrix, is refused.
  Status root(uint32_t* digest);
  Status open(const std::vector<uint64_t>& indices, std::vector<Opening>& openings);
  // The same, raising a runtime failure as KovrelError with its code.
  std::vector<uint32_t> root();
  std::vector<Opening> open(const std::vector<uint64_t>& indices);
  Opening open(uint64_t index);

  // Whether `opening` proves the rows it holds against `root` for matrices of
  // `shapes` (commit order) in `layout`. Inconsistent lengths or an index
  // past the tallest matrix give false; shapes or parameters the layout does
  // not take are refused as in commit.
  static bool verify(const HostParameters& parameters, Layout layout, uint32_t digest_len,
                     const std::vector<uint32_t>& root, const Opening& opening,
                     const std::vector<MatrixShape>& shapes);

  // Commits part `part` of a commitment to matrices of `shapes` (all of
  // them, commit order) split into `parts` (see Top): `matrices` are those of
  // at least `parts` rows, in commit order, each whole (its part's rows are
  // read) or only the part's rows. The tree then holds the part: root() is
  // the part root, open() takes leaf indices local to the part. Refused
  // before anything is queued: what commit refuses, parts not a power of
  // two or more than the tallest height, a plonky3 tallest height that is
  // not a power of two, a part past the last. Returns as commit.
  Status commit_part(const std::vector<MatrixShape>& shapes, uint64_t parts, uint64_t part,
                     const std::vector<Matrix>& matrices, const DeviceContext& ctx = default_device_context());

  // The commitment as a versioned record: layout, digest length, the hasher
  // parameters' digest, the shapes, every matrix's rows and every layer,
  // with a checksum. Refused before any commitment.
  std::vector<uint8_t> save();
  // Replaces the commitment with the one `record` holds, which then opens as
  // the saved tree did. A damaged or truncated record, another version, or
  // one saved with another layout, digest length or hasher parameters is
  // refused and leaves the tree as it was.
  Status load(const std::vector<uint8_t>& record, const DeviceContext& ctx = default_device_context());

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
};

// A commitment split into parts committed apart (on other machines, say):
// part k of 2^s holds rows [k h / 2^s, (k + 1) h / 2^s) of every matrix of
// height h >= 2^s (Tree::commit_part); the top s layers are finished here
// from the part roots and the matrices too short to split. Root and
// openings equal those of one commit over the whole set. Movable, not
// copyable.
class M31_POSEIDON2_API Top final {
 public:
  // From the part roots (parts * digest_len elements, part after part) and
  // the matrices shorter than `parts` rows (host memory, commit order,
  // copied). Waits. Refuses what Tree::commit_part refuses.
  Top(const Poseidon2& hasher, Layout layout, uint32_t digest_len, const std::vector<MatrixShape>& shapes,
      uint64_t parts, const std::vector<uint32_t>& part_roots, const std::vector<Matrix>& short_matrices,
      const DeviceContext& ctx = default_device_context());
  ~Top();
  Top(Top&&) noexcept;
  Top& operator=(Top&&) noexcept;
  Top(const Top&) = delete;
  Top& operator=(const Top&) = delete;

  std::vector<uint32_t> root() const;
  // Leaves of one part: a whole-tree leaf is part * part_leaves() + local leaf.
  uint64_t part_leaves() const;
  // The siblings above part `part`, from the part roots' layer up to just below the root.
  std::vector<std::vector<uint32_t>> path(uint64_t part) const;
  // The whole tree's opening of leaf part * part_leaves() + local.index from
  // the part tree's opening `local`.
  Opening open(uint64_t part, const Opening& local) const;

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
};

// One layer as commit builds it, on host memory: the 2 n digests of
// `children` (a padding digest included) compressed into n, injecting the
// rows of `matrices` (host memory, each of height n). With no matrices the
// plonky3 layout compresses only; the native one injects the zero state.
// Waits.
M31_POSEIDON2_API std::vector<uint32_t> compress_layer(const Poseidon2& hasher, Layout layout, uint32_t digest_len,
                                                       const std::vector<uint32_t>& children,
                                                       const std::vector<Matrix>& matrices,
                                                       const DeviceContext& ctx = default_device_context());

// The leaf hash of a commit over rows of any width (host memory, all
// matrices of one height n): row r of every matrix absorbed in order, rate
// elements at a time; n * digest_len elements. Waits.
M31_POSEIDON2_API std::vector<uint32_t> hash_rows(const Poseidon2& hasher, uint32_t digest_len,
                                                  const std::vector<Matrix>& matrices,
                                                  const DeviceContext& ctx = default_device_context());

}  // namespace m31p2

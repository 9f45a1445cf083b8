// The Poseidon2 hasher over the Mersenne-31 field (p = 2^31 - 1): batch
// hashing and the two matrix operations that build hash-tree layers.
//
// Field elements cross as uint32_t in canonical form [0, p - 1]; they are not
// reduced or checked on the way in. Operations that queue work return the
// runtime's Status; refused arguments and a lost device raise KovrelError
// (errors.hpp).
#pragma once

#include <cstdint>
#include <memory>

#include <m31_poseidon2/errors.hpp>
#include <m31_poseidon2/export.h>

// The runtime's opaque stream type: a CUDA program passes its cudaStream_t
// (which is a CUstream_st*) as it is.
struct CUstream_st;

namespace m31p2 {

using Stream = ::CUstream_st*;

// Where work goes. `stream` refers to the caller's stream-handle variable,
// read each time work is queued, so that variable must outlive every use of
// the context; a handle of nullptr is the default stream. device_id names the
// device the context belongs to (work goes to the calling thread's current
// device); reserved_handle is not read. 24 bytes, as the C interface's
// m31_device_context.
struct DeviceContext {
  Stream& stream;
  uint64_t device_id;
  void* reserved_handle;
};

// The default stream of device 0. Every default context refers to the same
// stream-handle variable, a static of the library.
M31_POSEIDON2_API DeviceContext default_device_context();
inline DeviceContext get_default_device_context() { return default_device_context(); }

// Per-call configuration of hash_many.
struct SpongeConfig {
  DeviceContext ctx;        // the stream every step of the call is queued on
  bool inputs_on_device;    // the input is device memory, read in place
  bool outputs_on_device;   // the output is device memory, written in place
  bool asynchronous;        // return once queued; the caller synchronises the stream
};

// Host input, host output, and the call waits for its stream.
inline SpongeConfig default_sponge_config(const DeviceContext& ctx = default_device_context()) {
  return SpongeConfig{ctx, false, false, false};
}

// The external linear layer: the standard 4x4 block or its circulant form.
enum class MdsType : int32_t { STANDARD_M4 = 0, CIRCULANT_M4 = 1 };
// The internal linear layer; both values name the same layer.
enum class DiffusionStrategy : int32_t { STANDARD_DIFFUSION = 0, ALTERNATE_DIFFUSION = 1 };

// One row-major matrix: element (row, column) at values[width * row + column].
// A width of 0 contributes nothing and its values are never read.
struct Matrix {
  const uint32_t* values;
  uint64_t width;
  uint64_t height;
};

class Tree;
class Challenger;

// A hasher of one state width, with its permutation's constants on the
// device from construction to destruction. Movable; a moved-from hasher may
// only be destroyed or assigned to. Its address may change by a move, but
// trees built over it keep working (the state they refer to does not move).
class M31_POSEIDON2_API Poseidon2 final {
 public:
  // Explicit constants, host tables read during the call only:
  // round_constants holds width * external_rounds + internal_rounds
  // elements, internal_matrix_diag holds width (the internal matrix's
  // diagonal minus one). Blocks until the constants are on the device. The
  // width is not checked here: one without kernels is refused by every
  // operation.
  Poseidon2(uint32_t width, uint32_t rate, uint32_t alpha, uint32_t internal_rounds, uint32_t external_rounds,
            const uint32_t* round_constants, const uint32_t* internal_matrix_diag, MdsType mds_type,
            DiffusionStrategy diffusion, const DeviceContext& ctx = default_device_context());
  // The built-in parameter set of `width` (constants.hpp lists the widths).
  Poseidon2(uint32_t width, uint32_t rate, MdsType mds_type = MdsType::STANDARD_M4,
            DiffusionStrategy diffusion = DiffusionStrategy::STANDARD_DIFFUSION,
            const DeviceContext& ctx = default_device_context());
  // Releases the constants on the default stream; never throws.
  ~Poseidon2();

  Poseidon2(Poseidon2&&) noexcept;
  Poseidon2& operator=(Poseidon2&&) noexcept;
  Poseidon2(const Poseidon2&) = delete;
  Poseidon2& operator=(const Poseidon2&) = delete;

  // Hashes number_of_states records of input_len elements (record after
  // record) into records of output_len elements: each record is zero-padded
  // to a state, permuted once, and its first output_len lanes are kept. Both
  // lengths must not exceed the width. Host or device memory as cfg says.
  // Returns the first failing step's status, else the closing check's.
  Status hash_many(const uint32_t* input, uint32_t* output, uint32_t number_of_states, uint32_t input_len,
                   uint32_t output_len, const SpongeConfig& cfg = default_sponge_config()) const;

  // Matrix hashing over device memory (the records too): each queues one
  // launch on ctx.stream and returns its status; nothing is allocated,
  // copied or awaited. hash_2d absorbs row r of every matrix into one sponge
  // and writes output_len elements per row, for rows 0 .. the first
  // matrix's height - 1. compress_and_inject builds the layer of N nodes,
  // N the smallest power of two not below the first matrix's height, from
  // 2N digests of digest_len elements in prev_layer, injecting the matrices'
  // rows. number_of_rows only sizes the grid. Refused before launching: an
  // unsupported width, output_len > width (2 * digest_len > width), a rate
  // of 0.
  Status hash_2d(const Matrix* matrices, uint32_t* output, uint32_t number_of_matrices, uint32_t output_len,
                 uint64_t number_of_rows, const DeviceContext& ctx = default_device_context()) const;
  Status compress_and_inject(const Matrix* matrices, uint32_t number_of_matrices, uint64_t number_of_rows,
                             const uint32_t* prev_layer, uint32_t* next_layer, uint32_t digest_len,
                             const DeviceContext& ctx = default_device_context()) const;

  uint32_t width() const noexcept;
  uint32_t rate() const noexcept;

 private:
  friend class Tree;
  friend struct EngineAccess;  // the library's split commitments
  friend class Challenger;
  struct Engine;
  std::unique_ptr<Engine> engine_;
};

// The names of the hasher interface: Poseidon2 is its one implementation.
using Hasher = Poseidon2;
using SpongeHasher = Poseidon2;

}  // namespace m31p2

// How the public types cross to the engine's: contexts and configurations
// field by field (the context still refers to the caller's stream-handle
// variable), elements and device matrix records by layout, since the
// engine's element is one 32-bit word and its record has the same slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include <m31_poseidon2/errors.hpp>
#include <m31_poseidon2/hasher.hpp>

#include "fields/m31.h"
#include "gpu-utils/device_context.h"
#include "gpu-utils/runtime.h"
#include "hash/hash.h"
#include "matrix/matrix.h"
#include "poseidon2/permutation.h"
#include "poseidon2/poseidon2.h"

namespace m31p2::bridge {

using m31::M31;
using EngineMatrix = matrix::Matrix<M31>;

static_assert(std::is_same_v<Stream, cudaStream_t>, "a runtime stream handle passes as it is");
static_assert(sizeof(DeviceContext) == 24 && sizeof(device_context::DeviceContext) == 24, "the context is 24 bytes");
static_assert(sizeof(M31) == sizeof(uint32_t), "an element is one 32-bit word");
static_assert(sizeof(Matrix) == sizeof(EngineMatrix) && offsetof(Matrix, width) == offsetof(EngineMatrix, width) &&
                  offsetof(Matrix, height) == offsetof(EngineMatrix, height),
              "a matrix record has the engine's slots");
static_assert(int32_t(MdsType::CIRCULANT_M4) == int32_t(poseidon2::CIRCULANT_M4) &&
                  int32_t(DiffusionStrategy::ALTERNATE_DIFFUSION) == int32_t(poseidon2::ALTERNATE_DIFFUSION),
              "enumeration values");

inline device_context::DeviceContext context(const DeviceContext& c) {
  return device_context::DeviceContext{c.stream, c.device_id, c.reserved_handle};
}

inline hash::SpongeConfig config(const SpongeConfig& c) {
  return hash::SpongeConfig{context(c.ctx), c.inputs_on_device, c.outputs_on_device, c.asynchronous};
}

inline Status status(cudaError_t code) { return Status(int32_t(code)); }

// Runs an engine operation that returns a runtime status. A failure it
// returns or raises has been reported, and it is cleared from the runtime
// here: a caller of these headers has no runtime call to clear it with, and
// left pending it would fail the caller's next operation (and the release of
// a hasher's constants) at that operation's first check.
template <class Operation>
Status settled(Operation&& operation) {
  cudaError_t code;
  try {
    code = operation();
  } catch (const KovrelError& e) {
    if (e.is_runtime_error()) (void)cudaGetLastError();
    throw;
  }
  if (code != cudaSuccess) (void)cudaGetLastError();
  return status(code);
}

// The value of an engine operation that raises its failures, settled as above.
template <class Make>
auto settled_value(Make&& make) {
  decltype(make()) value{};
  settled([&] {
    value = make();
    return cudaSuccess;
  });
  return value;
}

inline poseidon2::MdsType mds(MdsType m) { return poseidon2::MdsType(int32_t(m)); }
inline poseidon2::DiffusionStrategy diffusion(DiffusionStrategy d) { return poseidon2::DiffusionStrategy(int32_t(d)); }
inline MdsType mds(poseidon2::MdsType m) { return MdsType(int32_t(m)); }
inline DiffusionStrategy diffusion(poseidon2::DiffusionStrategy d) { return DiffusionStrategy(int32_t(d)); }

inline const M31* elements(const uint32_t* p) { return reinterpret_cast<const M31*>(p); }
inline M31* elements(uint32_t* p) { return reinterpret_cast<M31*>(p); }
inline const uint32_t* words(const M31* p) { return reinterpret_cast<const uint32_t*>(p); }
inline uint32_t* words(M31* p) { return reinterpret_cast<uint32_t*>(p); }

// A host table copied to the other element type, element for element and unreduced.
inline std::vector<M31> table(const std::vector<uint32_t>& v) {
  return std::vector<M31>(elements(v.data()), elements(v.data()) + v.size());
}
inline std::vector<uint32_t> table(const std::vector<M31>& v) {
  return std::vector<uint32_t>(words(v.data()), words(v.data()) + v.size());
}

// Host copies of public records, which the engine takes by value.
inline std::vector<EngineMatrix> records(const std::vector<Matrix>& matrices) {
  std::vector<EngineMatrix> r;
  r.reserve(matrices.size());
  for (const Matrix& m : matrices) r.push_back({const_cast<M31*>(elements(m.values)), m.width, m.height});
  return r;
}

// Records the kernels read in device memory: the same bytes.
inline const EngineMatrix* matrices(const Matrix* m) { return reinterpret_cast<const EngineMatrix*>(m); }

}  // namespace m31p2::bridge

// The state behind a public hasher: the engine's hasher, at a fixed address
// for the hasher's life, which trees refer to.
struct m31p2::Poseidon2::Engine {
  template <class... Args>
  explicit Engine(Args&&... args) : hasher(std::forward<Args>(args)...) {}
  poseidon2::Poseidon2<m31::M31> hasher;
};

// The engine's hasher behind a public one, for the library's functions that
// take a public hasher.
namespace m31p2 {
struct EngineAccess {
  static const poseidon2::Poseidon2<m31::M31>& hasher(const Poseidon2& h) { return h.engine_->hasher; }
};
}  // namespace m31p2

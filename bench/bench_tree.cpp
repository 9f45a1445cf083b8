// A whole hash tree over one matrix of 2^16 rows of 16 elements: the leaf
// absorb and every compress layer up to the root (width 16, rate 8, digests
// of 8), queued on one stream with device buffers and one wait per tree.
// Reports leaves per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gpu-utils/device_context.h"
#include "gpu-utils/runtime.h"
#include "matrix/matrix.h"
#include "poseidon2/poseidon2.h"
#include "support/device.h"

namespace {

using m31::M31;

constexpr uint64_t kLeaves = uint64_t(1) << 16;
constexpr uint64_t kRowWidth = 16;
constexpr uint32_t kDigest = 8;

template <class E>
E* device_copy(const std::vector<E>& host) {
  E* d = nullptr;
  if (cudaMalloc(&d, host.size() * sizeof(E)) != cudaSuccess) return nullptr;
  if (cudaMemcpy(d, host.data(), host.size() * sizeof(E), cudaMemcpyHostToDevice) != cudaSuccess) return nullptr;
  return d;
}

void BM_tree(benchmark::State& st) {
  const std::string no_device = no_device_reason();
  if (!no_device.empty()) {
    st.SkipWithError(("no device to run kernels on (" + no_device + ")").c_str());
    return;
  }
  cudaStream_t stream;
  cudaStreamCreate(&stream);
  device_context::DeviceContext ctx{stream, 0, nullptr};
  {
    poseidon2::Poseidon2<M31> hasher(16, 8, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);

    std::vector<M31> values(kLeaves * kRowWidth);
    for (uint64_t i = 0; i < values.size(); ++i) values[i] = M31::from_u32(uint32_t(i));
    M31* d_values = device_copy(values);
    matrix::Matrix<M31>* d_leaf_set = device_copy(std::vector<matrix::Matrix<M31>>{{d_values, kRowWidth, kLeaves}});
    // Layer k above the leaves has 2^(16-k) nodes and injects nothing: one
    // width-0 record whose height is the layer size.
    std::vector<matrix::Matrix<M31>*> d_layer_sets;
    for (uint64_t n = kLeaves / 2; n >= 1; n /= 2)
      d_layer_sets.push_back(device_copy(std::vector<matrix::Matrix<M31>>{{nullptr, 0, n}}));
    // All layers back to back: 2^16 + 2^15 + ... + 1 digests.
    M31* d_layers = nullptr;
    cudaMalloc(&d_layers, (2 * kLeaves - 1) * kDigest * sizeof(M31));

    for (auto _ : st) {
      cudaError_t status = hasher.hash_2d(d_leaf_set, d_layers, 1, kDigest, kLeaves, ctx);
      M31* prev = d_layers;
      uint64_t n = kLeaves / 2;
      for (matrix::Matrix<M31>* set : d_layer_sets) {
        if (status != cudaSuccess) break;
        M31* next = prev + 2 * n * kDigest;
        status = hasher.compress_and_inject(set, 1, n, prev, next, kDigest, ctx);
        prev = next;
        n /= 2;
      }
      if (status == cudaSuccess) status = cudaStreamSynchronize(stream);
      if (status != cudaSuccess) {
        st.SkipWithError(cudaGetErrorString(status));
        break;
      }
    }
    st.counters["leaves"] = benchmark::Counter(double(kLeaves), benchmark::Counter::kIsIterationInvariantRate);

    cudaFree(d_layers);
    for (matrix::Matrix<M31>* set : d_layer_sets) cudaFree(set);
    cudaFree(d_leaf_set);
    cudaFree(d_values);
  }
  cudaStreamDestroy(stream);
}

BENCHMARK(BM_tree)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

/* A C caller of the cpu backend that keeps its data on the device: it
 * allocates, copies and frees device memory and creates a stream through
 * cpu_runtime/runtime_c.h, hashes the benchmark batch device to device and
 * asynchronously on that stream, and compares every digest with the reference
 * file (argv[1]). Built as strict C99, so the runtime header proves it is C. */
#include <stdio.h>
#include <string.h>

#include "cpu_runtime/runtime_c.h"
#include "m31_poseidon2/m31_poseidon2.h"
#include "c_test_support.h"

static void hash_on_the_device(const uint32_t* reference) {
  static uint32_t input[STATES * WIDTH];
  static uint32_t output[STATES];
  cudaStream_t stream = NULL;
  void* d_input = NULL;
  void* d_output = NULL;
  m31_poseidon2_hasher* hasher = NULL;
  m31_device_context ctx;
  m31_sponge_config cfg;
  struct cudaPointerAttributes attributes;
  uint32_t i;

  for (i = 0; i < STATES * WIDTH; ++i) input[i] = i;
  expect_code("cudaStreamCreate", cudaStreamCreate(&stream), cudaSuccess);
  expect_code("cudaMalloc input", cudaMalloc(&d_input, sizeof input), cudaSuccess);
  expect_code("cudaMallocAsync output", cudaMallocAsync(&d_output, sizeof output, stream), cudaSuccess);
  expect_code("cudaMemcpyAsync in", cudaMemcpyAsync(d_input, input, sizeof input, cudaMemcpyHostToDevice, stream),
              cudaSuccess);
  expect_code("cudaPointerGetAttributes", cudaPointerGetAttributes(&attributes, d_input), cudaSuccess);
  expect_code("device memory type", attributes.type, cudaMemoryTypeDevice);

  ctx.stream = (void**)&stream;
  ctx.device_id = 0;
  ctx.reserved_handle = NULL;
  memset(&cfg, 0, sizeof cfg);
  cfg.ctx = ctx;
  cfg.inputs_on_device = 1;
  cfg.outputs_on_device = 1;
  cfg.asynchronous = 1;
  expect_code("load", m31_poseidon2_load_cuda(&hasher, WIDTH, WIDTH, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &ctx),
              M31_POSEIDON2_SUCCESS);
  if (hasher != NULL) {
    expect_code("hash device to device",
                m31_poseidon2_hash_many_cuda(hasher, (const uint32_t*)d_input, (uint32_t*)d_output, STATES, WIDTH, 1,
                                             &cfg),
                M31_POSEIDON2_SUCCESS);
    expect_code("cudaMemcpyAsync out",
                cudaMemcpyAsync(output, d_output, sizeof output, cudaMemcpyDeviceToHost, stream), cudaSuccess);
    expect_code("cudaStreamSynchronize", cudaStreamSynchronize(stream), cudaSuccess);
    expect_digests(output, reference);
    expect_code("delete", m31_poseidon2_delete_cuda(hasher), M31_POSEIDON2_SUCCESS);
  }

  /* A copy whose kind does not match its pointers fails, and the failure
   * stays pending until taken. */
  expect_code("mismatched copy", cudaMemcpy(output, input, sizeof output, cudaMemcpyDeviceToHost),
              cudaErrorInvalidValue);
  expect_code("cudaPeekAtLastError", cudaPeekAtLastError(), cudaErrorInvalidValue);
  expect_code("cudaGetLastError", cudaGetLastError(), cudaErrorInvalidValue);
  expect_code("cleared", cudaGetLastError(), cudaSuccess);
  if (strcmp(cudaGetErrorName(cudaErrorInvalidValue), "cudaErrorInvalidValue") != 0) {
    fprintf(stderr, "FAIL cudaGetErrorName: %s\n", cudaGetErrorName(cudaErrorInvalidValue));
    ++failures;
  }

  expect_code("cudaFreeAsync output", cudaFreeAsync(d_output, stream), cudaSuccess);
  expect_code("cudaFree input", cudaFree(d_input), cudaSuccess);
  expect_code("cudaStreamDestroy", cudaStreamDestroy(stream), cudaSuccess);
  expect_code("cudaDeviceSynchronize", cudaDeviceSynchronize(), cudaSuccess);
}

int main(int argc, char** argv) {
  static uint32_t reference[STATES];
  if (argc < 2 || !read_reference(argv[1], reference)) {
    fprintf(stderr, "usage: %s bench_1024.txt (1024 digests)\n", argv[0]);
    return 2;
  }
  hash_on_the_device(reference);
  if (failures == 0) printf("all C runtime checks passed\n");
  return failures == 0 ? 0 : 1;
}

/* A C caller that keeps its data on the device with the library's own stream
 * and memory functions only (no runtime header, nothing but the library
 * linked): it hashes the benchmark batch device to device on a stream of its
 * own, compares every digest with the reference file (argv[1]), and checks
 * that a copy of an unknown kind is refused with a readable message. */
#include <stdio.h>
#include <string.h>

#include "m31_poseidon2/m31_poseidon2.h"
#include "c_test_support.h"

static void hash_on_the_device(const uint32_t* reference) {
  static uint32_t input[STATES * WIDTH];
  static uint32_t output[STATES];
  void* stream = NULL;
  void* d_input = NULL;
  void* d_output = NULL;
  m31_poseidon2_hasher* hasher = NULL;
  m31_device_context ctx;
  m31_sponge_config cfg;
  uint32_t i;

  for (i = 0; i < STATES * WIDTH; ++i) input[i] = i;
  expect_code("m31_stream_create", m31_stream_create(&stream), M31_POSEIDON2_SUCCESS);
  expect_code("m31_device_malloc input", m31_device_malloc(&d_input, sizeof input), M31_POSEIDON2_SUCCESS);
  expect_code("m31_device_malloc output", m31_device_malloc(&d_output, sizeof output), M31_POSEIDON2_SUCCESS);
  expect_code("m31_memcpy in", m31_memcpy(d_input, input, sizeof input, M31_COPY_HOST_TO_DEVICE),
              M31_POSEIDON2_SUCCESS);

  ctx.stream = &stream;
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
    expect_code("m31_stream_synchronize", m31_stream_synchronize(stream), M31_POSEIDON2_SUCCESS);
    expect_code("m31_memcpy out", m31_memcpy(output, d_output, sizeof output, M31_COPY_DEVICE_TO_HOST),
                M31_POSEIDON2_SUCCESS);
    expect_digests(output, reference);
    expect_code("delete", m31_poseidon2_delete_cuda(hasher), M31_POSEIDON2_SUCCESS);
  }

  expect_code("copy of kind 0", m31_memcpy(output, input, sizeof output, 0), M31_POSEIDON2_ERROR_UNKNOWN);
  if (strstr(m31_last_error_message(), "m31_memcpy") == NULL ||
      strstr(m31_last_error_message(), "error: Invalid kind: must be 1, 2 or 3, is 0") == NULL) {
    fprintf(stderr, "FAIL message of the refused copy: %s\n", m31_last_error_message());
    ++failures;
  }
  /* A device-to-host copy from host memory is the runtime's refusal. */
  expect_code("mismatched copy", m31_memcpy(output, input, sizeof output, M31_COPY_DEVICE_TO_HOST), 1);
  expect_code("m31_device_free output", m31_device_free(d_output), M31_POSEIDON2_SUCCESS);
  expect_code("m31_device_free input", m31_device_free(d_input), M31_POSEIDON2_SUCCESS);
  expect_code("m31_stream_destroy", m31_stream_destroy(stream), M31_POSEIDON2_SUCCESS);
}

int main(int argc, char** argv) {
  static uint32_t reference[STATES];
  if (argc < 2 || !read_reference(argv[1], reference)) {
    fprintf(stderr, "usage: %s bench_1024.txt (1024 digests)\n", argv[0]);
    return 2;
  }
  hash_on_the_device(reference);
  if (failures == 0) printf("all device checks passed\n");
  return failures == 0 ? 0 : 1;
}

/* A C caller of the library: loads the width-16 hasher, hashes the benchmark
 * batch and compares every digest with the reference file (argv[1]), then
 * walks the refusals a foreign caller must get as result codes. */
#include <stdio.h>
#include <stdlib.h>

#include "m31_poseidon2/m31_poseidon2.h"
#include "c_test_support.h"

/* The layouts the header promises, as seen by a C compiler. */
typedef char context_is_24_bytes[sizeof(m31_device_context) == 24 ? 1 : -1];
typedef char config_is_32_bytes[sizeof(m31_sponge_config) == 32 ? 1 : -1];

/* Constants of a width-5 set, refused by create, and other refusals a C caller gets as 999. */
static void refusals(const m31_device_context* ctx) {
  enum { W = 5, INTERNAL = 14, EXTERNAL = 8 };
  static uint32_t round_constants[W * EXTERNAL + INTERNAL];
  static uint32_t diag[W];
  uint32_t input[W] = {1, 2, 3, 4, 5};
  uint32_t output[1] = {0};
  m31_sponge_config cfg;
  m31_poseidon2_hasher* const untouched = (m31_poseidon2_hasher*)&failures; /* any recognisable value */
  m31_poseidon2_hasher* hasher = untouched;
  unsigned i;

  cfg.ctx = *ctx;
  cfg.inputs_on_device = 0;
  cfg.outputs_on_device = 0;
  cfg.asynchronous = 0;
  for (i = 0; i < sizeof round_constants / sizeof round_constants[0]; ++i) round_constants[i] = i + 1;
  for (i = 0; i < W; ++i) diag[i] = i + 2;

  expect_code("create with alpha 4",
              m31_poseidon2_create_cuda(&hasher, W, W, 4, INTERNAL, EXTERNAL, round_constants, diag, M31_STANDARD_M4,
                                        M31_STANDARD_DIFFUSION, ctx),
              M31_POSEIDON2_ERROR_UNKNOWN);
  expect_code("load width 5", m31_poseidon2_load_cuda(&hasher, W, W, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, ctx),
              M31_POSEIDON2_ERROR_UNKNOWN);
  expect_code("create width 5",
              m31_poseidon2_create_cuda(&hasher, W, W, 5, INTERNAL, EXTERNAL, round_constants, diag, M31_STANDARD_M4,
                                        M31_STANDARD_DIFFUSION, ctx),
              M31_POSEIDON2_ERROR_UNKNOWN);
  expect_code("load with a null slot",
              m31_poseidon2_load_cuda(NULL, WIDTH, WIDTH, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, ctx),
              M31_POSEIDON2_ERROR_UNKNOWN);
  expect_code("hash with a null hasher", m31_poseidon2_hash_many_cuda(NULL, input, output, 1, W, 1, &cfg),
              M31_POSEIDON2_ERROR_UNKNOWN);
  if (hasher != untouched) {
    fprintf(stderr, "FAIL a refused construction wrote the handle slot\n");
    ++failures;
  }
}

int main(int argc, char** argv) {
  static uint32_t reference[STATES];
  static void* stream = NULL; /* the default stream */
  m31_device_context ctx;

  if (argc < 2) {
    fprintf(stderr, "usage: %s bench_1024.txt\n", argv[0]);
    return 2;
  }
  if (!read_reference(argv[1], reference)) return 1;
  ctx.stream = &stream;
  ctx.device_id = 0;
  ctx.reserved_handle = NULL;

  hash_benchmark_batch(&ctx, reference);
  refusals(&ctx);
  if (failures == 0) printf("all C interface checks passed\n");
  return failures == 0 ? 0 : 1;
}

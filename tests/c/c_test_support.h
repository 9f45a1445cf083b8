/* What the C callers share: the batch shape, the failure count, result-code
 * checks, the reference digests (one per line), their comparison and the
 * benchmark batch hashed from host memory. */
#ifndef M31_TESTS_C_TEST_SUPPORT_H
#define M31_TESTS_C_TEST_SUPPORT_H

#include <stdint.h>
#include <stdio.h>

#include "m31_poseidon2/m31_poseidon2.h"

#define STATES 1024
#define WIDTH 16

static int failures = 0;

static inline void expect_code(const char* what, long got, long want) {
  if (got != want) {
    fprintf(stderr, "FAIL %s: result %ld, expected %ld\n", what, got, want);
    ++failures;
  }
}

/* The STATES digests of the file at path; 0, with a message, when it cannot
 * be read or holds fewer. */
static inline int read_reference(const char* path, uint32_t* digests) {
  FILE* f = fopen(path, "r");
  int i;
  if (f == NULL) {
    fprintf(stderr, "cannot open %s\n", path);
    return 0;
  }
  for (i = 0; i < STATES; ++i) {
    unsigned long v;
    if (fscanf(f, "%lu", &v) != 1) {
      fprintf(stderr, "%s: fewer than %d digests\n", path, STATES);
      fclose(f);
      return 0;
    }
    digests[i] = (uint32_t)v;
  }
  fclose(f);
  return 1;
}

/* Counts one failure at the first digest that differs from the reference. */
static inline void expect_digests(const uint32_t* output, const uint32_t* reference) {
  int i;
  for (i = 0; i < STATES; ++i) {
    if (output[i] != reference[i]) {
      fprintf(stderr, "FAIL digest %lu: %lu, expected %lu\n", (unsigned long)i, (unsigned long)output[i],
              (unsigned long)reference[i]);
      ++failures;
      return;
    }
  }
}

/* The benchmark batch through the default configuration. */
static inline void hash_benchmark_batch(const m31_device_context* ctx, const uint32_t* reference) {
  static uint32_t input[STATES * WIDTH];
  static uint32_t output[STATES];
  m31_poseidon2_hasher* hasher = NULL;
  m31_sponge_config cfg;
  uint32_t i;

  cfg.ctx = *ctx;
  cfg.inputs_on_device = 0;
  cfg.outputs_on_device = 0;
  cfg.asynchronous = 0;
  for (i = 0; i < STATES * WIDTH; ++i) input[i] = i;

  expect_code("load width 16", m31_poseidon2_load_cuda(&hasher, WIDTH, WIDTH, M31_STANDARD_M4,
                                                       M31_STANDARD_DIFFUSION, ctx), M31_POSEIDON2_SUCCESS);
  if (hasher == NULL) return;
  expect_code("hash the batch", m31_poseidon2_hash_many_cuda(hasher, input, output, STATES, WIDTH, 1, &cfg),
              M31_POSEIDON2_SUCCESS);
  expect_digests(output, reference);
  expect_code("delete", m31_poseidon2_delete_cuda(hasher), M31_POSEIDON2_SUCCESS);
}

#endif

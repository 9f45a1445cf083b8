/* Hashes 1024 width-16 states with the built-in parameter set through the C
 * interface and prints the first digest. Host buffers: the library copies
 * them to the device and back and waits for the result. */
#include <stdio.h>
#include <stdlib.h>

#include <m31_poseidon2/m31_poseidon2.h>

#define STATES 1024
#define WIDTH 16

int main(void) {
  static uint32_t input[STATES * WIDTH];
  static uint32_t digests[STATES];
  static void* stream = NULL; /* the default stream */
  m31_device_context ctx = {&stream, 0, NULL};
  m31_sponge_config cfg = {{&stream, 0, NULL}, 0, 0, 0, {0}};
  m31_poseidon2_hasher* hasher = NULL;
  uint32_t i;
  int32_t rc;

  for (i = 0; i < STATES * WIDTH; ++i) input[i] = i; /* state s holds 16s ... 16s + 15 */
  if (m31_poseidon2_load_cuda(&hasher, WIDTH, WIDTH, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &ctx) != 0) {
    fprintf(stderr, "could not build the hasher (the report is above)\n");
    return 1;
  }
  rc = m31_poseidon2_hash_many_cuda(hasher, input, digests, STATES, WIDTH, 1, &cfg);
  m31_poseidon2_delete_cuda(hasher);
  if (rc != 0) {
    fprintf(stderr, "hashing failed with code %ld\n", (long)rc);
    return 1;
  }
  printf("first digest: %lu\n", (unsigned long)digests[0]);
  return 0;
}

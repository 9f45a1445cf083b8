/* The cpu-backend library and the real CUDA runtime in one process, the real
 * runtime linked by this program: the library must still hash the benchmark
 * batch to the reference digests (argv[1]), so its runtime calls reach the
 * cpu runtime, and cudaGetDeviceCount called here must be the real runtime's,
 * which is what the dynamic linker bound it to and what answers. */
#define _GNU_SOURCE /* dladdr */
#include <cuda_runtime_api.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "c_test_support.h"

/* The file of the loaded object that defines the function this program calls
 * as cudaGetDeviceCount. A union carries the function's address, since ISO C
 * has no conversion from a function pointer to void*. */
static const char* provider_of_cudaGetDeviceCount(void) {
  union {
    cudaError_t (*function)(int*);
    void* address;
  } f;
  Dl_info info;
  f.function = cudaGetDeviceCount;
  return dladdr(f.address, &info) != 0 && info.dli_fname != NULL ? info.dli_fname : "(unknown)";
}

int main(int argc, char** argv) {
  static uint32_t reference[STATES];
  static void* stream = NULL; /* the default stream */
  m31_device_context ctx;
  const char* provider;
  cudaError_t answer;
  int count = -1;

  if (argc < 2 || !read_reference(argv[1], reference)) {
    fprintf(stderr, "usage: %s bench_1024.txt (1024 digests)\n", argv[0]);
    return 2;
  }
  ctx.stream = &stream;
  ctx.device_id = 0;
  ctx.reserved_handle = NULL;
  hash_benchmark_batch(&ctx, reference);
  if (failures == 0) printf("the library hashed the benchmark batch to the reference digests\n");

  answer = cudaGetDeviceCount(&count);
  provider = provider_of_cudaGetDeviceCount();
  printf("cudaGetDeviceCount of %s: %d (%s), count %d\n", provider, (int)answer, cudaGetErrorName(answer), count);
  if (strstr(provider, "libcudart") == NULL) {
    fprintf(stderr, "FAIL cudaGetDeviceCount is not the real runtime's\n");
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}

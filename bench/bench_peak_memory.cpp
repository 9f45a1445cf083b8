// Peak resident memory of one call with host buffers, as a multiple of its
// input: `hash_many [log2 states]` hashes 2^22 (default) width-16 records
// into 8-element digests, `commit [log2 rows]` commits one 2^20 x 16 matrix
// (native layout, digest 8) and reads its root. One call per process, since
// the peak is the process's (getrusage); the figure includes the input and
// the output the caller holds, and the process's own few MiB.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <m31_poseidon2/m31_poseidon2.h>

namespace {

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
  const bool hash = argc > 1 && std::strcmp(argv[1], "hash_many") == 0;
  if (argc < 2 || (!hash && std::strcmp(argv[1], "commit") != 0)) {
    std::fprintf(stderr, "usage: %s hash_many|commit [log2 of the states or rows]\n", argv[0]);
    return 2;
  }
  const int log2 = argc > 2 ? std::atoi(argv[2]) : (hash ? 22 : 20);
  const uint32_t n = uint32_t(1) << log2;
  std::vector<uint32_t> input(uint64_t(n) * 16);
  for (uint64_t i = 0; i < input.size(); ++i) input[i] = uint32_t(i % 2147483647u);
  void* stream = nullptr;
  const m31_device_context ctx{&stream, 0, nullptr};
  m31_poseidon2_hasher* hasher = nullptr;
  if (m31_poseidon2_load_cuda(&hasher, 16, 8, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &ctx) != 0) return 1;
  int32_t rc = 0;
  std::vector<uint32_t> output;
  if (hash) {
    output.assign(uint64_t(n) * 8, 1);  // written, so its pages count before the call
    const m31_sponge_config cfg{ctx, 0, 0, 0, {0}};
    rc = m31_poseidon2_hash_many_cuda(hasher, input.data(), output.data(), n, 16, 8, &cfg);
  } else {
    m31_merkle_tree* tree = nullptr;
    const m31_matrix matrix{input.data(), 16, n};
    uint32_t root[8];
    rc = m31_merkle_commit(&tree, hasher, M31_MERKLE_NATIVE, 8, &matrix, 1, &ctx);
    if (rc == 0) rc = m31_merkle_root(tree, root);
    m31_merkle_delete(tree);
  }
  const double input_mib = double(input.size()) * 4 / (1 << 20);
  std::printf("%s 2^%d x 16: status %d, input %.0f MiB, peak RSS %.0f MiB = %.2f x the input\n", argv[1], log2, rc,
              input_mib, peak_mib(), peak_mib() / input_mib);
  m31_poseidon2_delete_cuda(hasher);
  return rc == 0 ? 0 : 1;
}

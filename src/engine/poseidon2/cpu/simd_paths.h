// Run-time choice of the SIMD path of the cpu block bodies. The library holds
// the bodies three times, each compiled in its own translation unit with its
// own target flags (src/cpu/bodies_*.cpp): portable (any x86-64), AVX2 and
// AVX-512 (F, BW, DQ, VL). The first use picks the best one the CPU and the
// operating system support (CPUID, and XGETBV for the register state the OS
// saves), or the one M31_SIMD=portable|avx2|avx512 names; a path this CPU
// cannot run, or any other value, ends the process with a message on stderr.
// Only plain types cross this boundary, so nothing compiled for one path is
// shared with another (see src/cpu/bodies.inc).
#pragma once

#include <cstdint>

#include "gpu-utils/export.h"

namespace poseidon2 {
namespace simd {

enum class Path : int { portable = 0, avx2 = 1, avx512 = 2 };

// Slot of each supported width in the tables below. This header stays free
// of the library's other headers (the path units include those inside an
// unnamed namespace), so src/cpu/simd_paths.cpp checks these two against
// poseidon2::supported_widths.
constexpr int kWidths = 8;
constexpr int width_slot(int t) { return t < 4 ? t - 2 : t < 8 ? 2 : 2 + t / 4 - 1; }

// The arguments of each block body, with the element and record types erased
// (each path has its own copies of those types).
struct HashManyArgs {
  const void* input;
  void* output;
  uint64_t number_of_states;
  uint32_t input_len, output_len;
  const void* constants;
};
struct Hash2dArgs {
  const void* matrices;
  void* output;
  uint32_t number_of_matrices, rate, output_len;
  const void* constants;
};
struct CompressAndInjectArgs {
  const void* matrices;
  uint32_t number_of_matrices;
  const void* prev_layer;
  void* next_layer;
  uint32_t rate, digest_len;
  const void* constants;
};
// Permutes count states stored one after another, with the packed type of
// the path; for tests and benchmarks.
struct PermuteArgs {
  uint32_t* states;
  uint64_t count;
  const void* constants;
};

struct Bodies {
  Path path;
  int packed_width;  // lanes of the path's packed type
  void (*hash_many[kWidths])(const HashManyArgs&);
  void (*hash_2d[kWidths])(const Hash2dArgs&);
  void (*compress_and_inject[kWidths])(const CompressAndInjectArgs&);
  void (*permute[kWidths])(const PermuteArgs&);
};

// The bodies of the chosen path; the choice is made once, at the first call.
M31_API const Bodies& bodies();
// The bodies of a given path, or nullptr when this build or CPU lacks it.
M31_API const Bodies* bodies_for(Path path);
M31_API const char* path_name(Path path);

}  // namespace simd
}  // namespace poseidon2

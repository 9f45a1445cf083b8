// Picks the SIMD path of the cpu block bodies once: the best one the CPU and
// the operating system support, or the one M31_SIMD names. A refused M31_SIMD
// is kept and raised at every call that needs the bodies.
#include "poseidon2/cpu/simd_paths.h"

#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "gpu-utils/error.h"

namespace poseidon2 {
namespace simd {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// The register state the OS saves on a context switch (XCR0); the CPUID bits
// alone do not say the OS saves the wide registers.
uint64_t os_saved_state() {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
}

// The best path this CPU and OS can run.
Path best_supported() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return Path::portable;
  const bool osxsave = (c & bit_OSXSAVE) != 0, avx = (c & bit_AVX) != 0;
  if (!osxsave || !avx) return Path::portable;
  const uint64_t xcr0 = os_saved_state();
  const bool ymm_saved = (xcr0 & 0x6) == 0x6;                 // SSE and AVX state
  const bool zmm_saved = ymm_saved && (xcr0 & 0xE0) == 0xE0;  // opmask, upper ZMM, ZMM16-31
  if (!ymm_saved || __get_cpuid_max(0, nullptr) < 7) return Path::portable;
  __cpuid_count(7, 0, a, b, c, d);
  const bool avx2 = (b & bit_AVX2) != 0;
  const bool avx512 = (b & bit_AVX512F) && (b & bit_AVX512BW) && (b & bit_AVX512DQ) && (b & bit_AVX512VL);
  if (avx512 && zmm_saved) return Path::avx512;
  return avx2 ? Path::avx2 : Path::portable;
}
#else
Path best_supported() { return Path::portable; }
#endif

// The bodies this build has for a path, from its unit (src/cpu/bodies.cpp).
// That unit's code is compiled for the path: call only for a path the CPU
// supports.
const Bodies* built(Path path) {
  switch (path) {
#define M31_SIMD_TABLE(name, flags) \
  case Path::name:                  \
    return name##_bodies();
    M31_SIMD_PATHS(M31_SIMD_TABLE)
#undef M31_SIMD_TABLE
  }
  return nullptr;
}

// "portable, avx2 or avx512": the paths as the refusal lists them.
std::string path_list() {
  std::string text;
  for (int p = 0; p < kPaths; ++p)
    text += std::string(p == 0 ? "" : p + 1 < kPaths ? ", " : " or ") + path_names[p];
  return text;
}

// The outcome of the choice: the bodies, or the reason M31_SIMD is refused.
struct Choice {
  const Bodies* bodies = nullptr;
  std::string refusal;
};

Choice refuse(const char* value, const std::string& why) {
  return {nullptr, std::string("m31_poseidon2: M31_SIMD=") + value + ": " + why};
}

Choice choose() {
  const Path best = best_supported();
  const char* wanted = std::getenv("M31_SIMD");
  if (wanted == nullptr || *wanted == '\0') {
    // The best path the build has at or below what the CPU supports; the
    // first path is always built.
    int p = int(best);
    while (p > 0 && built(Path(p)) == nullptr) --p;
    return {built(Path(p)), {}};
  }
  for (int p = 0; p < kPaths; ++p) {
    if (std::strcmp(wanted, path_names[p]) != 0) continue;
    if (p > int(best)) return refuse(wanted, "this CPU (or its operating system) does not support that instruction set");
    const Bodies* b = built(Path(p));
    if (b == nullptr) return refuse(wanted, "this build has no such path (the compiler could not target it)");
    return {b, {}};
  }
  return refuse(wanted, "expected " + path_list());
}

const Choice& choice() {
  static const Choice made = choose();
  return made;
}

}  // namespace

const Bodies& bodies() {
  const Choice& made = choice();
  if (made.bodies == nullptr) argument_error(made.refusal.c_str(), "choose_simd_path", M31_HERE);
  return *made.bodies;
}

const Bodies* chosen() { return choice().bodies; }

const Bodies* bodies_for(Path path) { return int(path) <= int(best_supported()) ? built(path) : nullptr; }

}  // namespace simd
}  // namespace poseidon2

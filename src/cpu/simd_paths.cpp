// Picks the SIMD path of the cpu block bodies once: the best one the CPU and
// the operating system support, or the one M31_SIMD names.
#include "poseidon2/cpu/simd_paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "poseidon2/widths.h"

// One table per path, from src/cpu/bodies_<path>.cpp.
const poseidon2::simd::Bodies* simd_bodies_portable();
#if M31_HAVE_AVX2_PATH
const poseidon2::simd::Bodies* simd_bodies_avx2();
#endif
#if M31_HAVE_AVX512_PATH
const poseidon2::simd::Bodies* simd_bodies_avx512();
#endif

namespace poseidon2 {
namespace simd {
namespace {

constexpr bool slots_follow_the_width_list() {
  if (kWidths != int(sizeof(supported_widths) / sizeof(supported_widths[0]))) return false;
  for (int i = 0; i < kWidths; ++i)
    if (width_slot(int(supported_widths[i])) != i) return false;
  return true;
}
static_assert(slots_follow_the_width_list(), "width_slot must number poseidon2::supported_widths in order");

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
  const bool ymm_saved = (xcr0 & 0x6) == 0x6;            // SSE and AVX state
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

const Bodies* built(Path path) {
  switch (path) {
    case Path::portable: return simd_bodies_portable();
#if M31_HAVE_AVX2_PATH
    case Path::avx2: return simd_bodies_avx2();
#endif
#if M31_HAVE_AVX512_PATH
    case Path::avx512: return simd_bodies_avx512();
#endif
    default: return nullptr;
  }
}

[[noreturn]] void refuse(const char* value, const char* why) {
  std::fprintf(stderr, "m31_poseidon2: M31_SIMD=%s: %s\n", value, why);
  std::exit(EXIT_FAILURE);
}

const Bodies& choose() {
  const Path best = best_supported();
  const char* wanted = std::getenv("M31_SIMD");
  if (wanted == nullptr || *wanted == '\0') {
    // The best path the build has at or below what the CPU supports.
    for (int p = int(best); p >= 0; --p)
      if (const Bodies* b = built(Path(p))) return *b;
  }
  for (int p = 0; p <= int(Path::avx512); ++p) {
    if (std::strcmp(wanted, path_name(Path(p))) != 0) continue;
    if (p > int(best)) refuse(wanted, "this CPU (or its operating system) does not support that instruction set");
    const Bodies* b = built(Path(p));
    if (b == nullptr) refuse(wanted, "this build has no such path (the compiler could not target it)");
    return *b;
  }
  refuse(wanted, "expected portable, avx2 or avx512");
}

}  // namespace

const Bodies& bodies() {
  static const Bodies& chosen = choose();
  return chosen;
}

const Bodies* bodies_for(Path path) { return int(path) <= int(best_supported()) ? built(path) : nullptr; }

const char* path_name(Path path) {
  switch (path) {
    case Path::portable: return "portable";
    case Path::avx2: return "avx2";
    case Path::avx512: return "avx512";
  }
  return "unknown";
}

}  // namespace simd
}  // namespace poseidon2

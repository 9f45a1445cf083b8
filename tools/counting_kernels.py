"""Counting kernels of one permutation, shared by the PTX and the SASS counts.

A generated CUDA file defines kernels that load a state from global memory,
apply one piece of the permutation from the library headers (the external
layer, one full round, one partial round, with the alpha of the built-in set
of the width as a compile-time constant) and store it; a baseline kernel only
loads and stores, so each piece is the difference to it. Further kernels run
the whole schedule with the round loops unrolled, and poseidon2::permute with
its round loops kept, and measure one field multiplication, addition,
doubling and lane sum. A host program runs the same layer and round templates
over an element type that counts its field operations.
"""
import os
import re
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def supported_widths():
    """The library's list of widths, read from src/engine/poseidon2/widths.h."""
    with open(os.path.join(ROOT, "src", "engine", "poseidon2", "widths.h")) as f:
        listed = re.search(r"supported_widths\[\] = \{([^}]*)\}", f.read())
    return tuple(int(w) for w in listed.group(1).split(","))


WIDTHS = supported_widths()

# Every kernel has the same parameters and the same load and store, so the
# baseline difference is the piece alone. @T@ is the width.
KERNELS = r"""
#include <cstdint>
#include <type_traits>

#include "poseidon2/m31_parameters.h"
#include "poseidon2/permutation.h"

namespace {
using E = m31::M31;
constexpr int T = @T@;
using Layers = std::conditional_t<(T < 4), poseidon2::layers::SmallWidthLayers,
                                  poseidon2::layers::BlockLayers<poseidon2::layers::StandardM4>>;
namespace set = poseidon2_constants_m31::t@T@;
constexpr int ALPHA = set::alpha;
using Sbox = poseidon2::detail::FixedAlpha<ALPHA>;
constexpr int PARTIAL = set::internal_rounds;
constexpr int FIRST_FULL = poseidon2::EXTERNAL_ROUNDS_DEFAULT / 2;
constexpr int LAST_FULL = poseidon2::EXTERNAL_ROUNDS_DEFAULT - FIRST_FULL;

__device__ __forceinline__ uint64_t lane0() { return uint64_t(blockIdx.x * blockDim.x + threadIdx.x) * T; }

__device__ __forceinline__ void load(E (&s)[T], const E* in) {
#pragma unroll
  for (int i = 0; i < T; ++i) s[i] = in[lane0() + i];
}

__device__ __forceinline__ void store(const E (&s)[T], E* out) {
#pragma unroll
  for (int i = 0; i < T; ++i) out[lane0() + i] = s[i];
}
}  // namespace

#define COUNTING_KERNEL(name, piece)                                                             \
  extern "C" __global__ void name(const E* in, E* out, const E* rc, const E* diag) {            \
    E s[T];                                                                                      \
    load(s, in);                                                                                 \
    piece;                                                                                       \
    store(s, out);                                                                               \
  }

COUNTING_KERNEL(count_baseline, (void)rc; (void)diag)
COUNTING_KERNEL(count_external, Layers::external(s))
COUNTING_KERNEL(count_full_round, poseidon2::detail::full_round<Layers>(s, rc, Sbox{}))
COUNTING_KERNEL(count_partial_round, poseidon2::detail::partial_round<Layers>(s, rc, Sbox{}, diag))
COUNTING_KERNEL(count_mul, s[0] = s[0] * s[1])
COUNTING_KERNEL(count_add, s[0] = s[0] + s[1])
COUNTING_KERNEL(count_dbl, s[0] = dbl(s[0]))
COUNTING_KERNEL(count_lane_sum, s[0] = lane_sum(s))

// The schedule of detail::permute_rounds with the round loops unrolled.
__device__ __forceinline__ void unrolled_permutation(E (&s)[T], const E* rc, const E* diag) {
  int k = 0;
  Layers::external(s);
#pragma unroll
  for (int r = 0; r < FIRST_FULL; ++r, k += T) poseidon2::detail::full_round<Layers>(s, rc + k, Sbox{});
#pragma unroll
  for (int r = 0; r < PARTIAL; ++r, ++k) poseidon2::detail::partial_round<Layers>(s, rc + k, Sbox{}, diag);
#pragma unroll
  for (int r = 0; r < LAST_FULL; ++r, k += T) poseidon2::detail::full_round<Layers>(s, rc + k, Sbox{});
}

COUNTING_KERNEL(count_permutation, unrolled_permutation(s, rc, diag))

// The library's permutation itself, its round loops left to nvcc, with the
// counts of the set as constants.
__device__ __forceinline__ void library_permutation(E (&s)[T], const E* rc, const E* diag) {
  const poseidon2::Poseidon2Constants<E> c{T, ALPHA, PARTIAL, poseidon2::EXTERNAL_ROUNDS_DEFAULT,
                                           const_cast<E*>(rc), const_cast<E*>(diag), poseidon2::STANDARD_M4,
                                           poseidon2::STANDARD_DIFFUSION};
  poseidon2::permute(s, c);
}

COUNTING_KERNEL(count_rolled, library_permutation(s, rc, diag))
"""

# Host program: the same layer and round templates over an element type whose
# operations only count. The tag argument makes m31 an associated namespace,
# so the library's pow_alpha is found for it as for the field element.
COUNTER = r"""
#include <cstdio>
#include <type_traits>

#include "poseidon2/builtin_sets.h"
#include "poseidon2/permutation.h"

template <class Tag>
struct Counted {
  Counted() = default;
  explicit Counted(Tag) {}
};
using C = Counted<m31::M31>;
struct Ops { long mul = 0, add = 0, dbl = 0, lazy = 0; } ops;
C operator+(C, C) { ++ops.add; return {}; }
C operator*(C, C) { ++ops.mul; return {}; }
C dbl(C) { ++ops.dbl; return {}; }
// The lane sum: N - 1 additions with one reduction at the end.
template <int N>
C lane_sum(const C (&)[N]) { ops.lazy += N - 1; return {}; }

constexpr int T = @T@;
namespace set = poseidon2_constants_m31::t@T@;
using Layers = std::conditional_t<(T < 4), poseidon2::layers::SmallWidthLayers,
                                  poseidon2::layers::BlockLayers<poseidon2::layers::StandardM4>>;

template <class F>
void report(const char* name, F piece) {
  ops = Ops{};
  C s[T];
  piece(s);
  std::printf("%s %ld %ld %ld %ld\n", name, ops.mul, ops.add, ops.dbl, ops.lazy);
}

int main() {
  const poseidon2::Poseidon2Constants<m31::M31> c = poseidon2_constants_m31::builtin_record(T);
  report("external", [](C (&s)[T]) { Layers::external(s); });
  const poseidon2::detail::RuntimeAlpha sbox{c.alpha};
  report("full_round", [&](C (&s)[T]) { poseidon2::detail::full_round<Layers>(s, c.round_constants, sbox); });
  report("partial_round", [&](C (&s)[T]) {
    poseidon2::detail::partial_round<Layers>(s, c.round_constants, sbox, c.internal_matrix_diag);
  });
  report("permutation", [&](C (&s)[T]) { poseidon2::permute(s, c); });
  std::printf("params %d %d %d\n", int(set::alpha), int(set::internal_rounds), int(poseidon2::EXTERNAL_ROUNDS_DEFAULT));
}
"""

PIECES = ("baseline", "external", "full_round", "partial_round", "permutation", "mul", "add", "dbl", "lane_sum")


def compile_kernels(nvcc, arch, width, tmp, output):
    """Writes the counting kernels of the width and compiles them for sm_arch
    to output ("ptx" or "cubin"); returns the output file."""
    src = os.path.join(tmp, f"count_kernels_{width}.cu")
    out = os.path.join(tmp, f"count_kernels_{width}.{output}")
    with open(src, "w") as f:
        f.write(KERNELS.replace("@T@", str(width)))
    subprocess.run([nvcc, f"-{output}", "-x", "cu", "-std=c++17", "--expt-relaxed-constexpr", f"-arch=sm_{arch}",
                    "-DM31_BACKEND_CUDA=1", f"-I{ROOT}/src/engine", "-o", out, src], check=True)
    return out


def field_operations(cxx, width, tmp):
    """{piece: [mul, add, dbl, lane-sum additions]} and "params": [alpha,
    partial rounds, full rounds], from the counting element on the host."""
    src = os.path.join(tmp, f"count_ops_{width}.cpp")
    exe = os.path.join(tmp, f"count_ops_{width}")
    with open(src, "w") as f:
        f.write(COUNTER.replace("@T@", str(width)))
    subprocess.run([cxx, "-std=c++17", f"-I{ROOT}/src/engine", f"-I{ROOT}/cpu-runtime/include", "-o", exe, src],
                   check=True)
    out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines():
        name, *values = line.split()
        rows[name] = [int(v) for v in values]
    return rows

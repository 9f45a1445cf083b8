#!/usr/bin/env python3
"""Counts the PTX instructions of the library's kernels.

Usage:
  tools/ptx_instruction_count.py [--width 16] [--arch 75] [--kernel hash_many_kernel]
  tools/ptx_instruction_count.py --per-permutation [--width 16] [--arch 75]

Default mode: compiles src/poseidon2/poseidon2.cpp (or --source) to PTX with
nvcc and counts the instruction lines of the entry whose mangled name contains
the kernel name and the width. The count is static: loops whose trip count is
a run-time parameter (the round loops) appear once, and so does every S-box
chain and 4x4 block the kernel can select.

--per-permutation: counts what one permutation of the built-in parameter set
of the width executes (STANDARD_M4 block). A generated file defines counting
kernels that load a state from global memory, apply one piece of the
permutation from the library headers (the external layer, one full round, one
partial round, with the alpha of the set as a compile-time constant) and store
it; a baseline kernel only loads and stores. Each piece is the difference to
the baseline. Further kernels run the whole schedule with the round loops
unrolled, and poseidon2::permute with its round loops kept (its executed
count weights each loop body by its trip count), and measure one field
multiplication, addition, doubling and lane sum. The field operations come
from running the same library templates on the host over an element type that
counts its operations. Exits with status 1 when a counting kernel is not
straight-line or its PTX multiplications differ from the field multiplications
of the code (an S-box switch that was not folded leaves more than one chain).
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def compile_ptx(nvcc, arch, source, tmp):
    out = os.path.join(tmp, "k.ptx")
    subprocess.run([nvcc, "-ptx", "-x", "cu", "-std=c++17", "--expt-relaxed-constexpr", f"-arch=sm_{arch}",
                    "-DM31_BACKEND_CUDA=1", f"-I{ROOT}/include", "-o", out, source], check=True)
    with open(out) as f:
        return f.read()


def entry_body(ptx, pattern):
    """(name, body lines) of the first .entry whose name matches pattern, or None."""
    m = re.search(r"\.entry\s+(" + pattern + r")\(", ptx)
    if not m:
        return None
    body = ptx[m.end():]
    body = body[body.index("{") + 1:]
    depth = 1
    for i, ch in enumerate(body):
        depth += ch == "{"
        depth -= ch == "}"
        if depth == 0:
            return m.group(1), body[:i].splitlines()
    return None


def instructions(lines):
    """Full opcodes (with type suffixes) of the instruction lines, and the labels."""
    ops, labels = [], 0
    for line in lines:
        line = line.strip()
        if line.endswith(":"):
            labels += 1
            continue
        if not line or line.startswith(("//", ".", "{", "}", ")")):
            continue
        words = line.split()
        ops.append((words[1] if words[0].startswith("@") else words[0]).rstrip(";"))
    return ops, labels


def loops(lines):
    """The instruction lines of a body with the backward branches resolved:
    (instructions, [(first, last) index of each loop]), or None when the body
    has a forward branch or nested loops."""
    ops, labels, spans = [], {}, []
    for line in lines:
        line = line.strip()
        if line.endswith(":"):
            labels[line[:-1]] = len(ops)
            continue
        if not line or line.startswith(("//", ".", "{", "}", ")")):
            continue
        words = line.split()
        op = (words[1] if words[0].startswith("@") else words[0]).rstrip(";")
        if op.startswith("bra"):
            target = words[-1].rstrip(";")
            if target not in labels:
                return None
            spans.append((labels[target], len(ops)))
        ops.append(op)
    for (a, b), (c, d) in zip(spans, spans[1:]):
        if c <= b:
            return None
    return ops, spans


def static_count(args):
    with tempfile.TemporaryDirectory() as tmp:
        ptx = compile_ptx(args.nvcc, args.arch, args.source, tmp)
    found = entry_body(ptx, r"\S*" + args.kernel + r"\S*Li" + str(args.width) + r"E\S*")
    if not found:
        sys.exit(f"no entry for {args.kernel} width {args.width}")
    name, lines = found
    ops = collections.Counter(op.split(".")[0] for op in instructions(lines)[0])
    print(f"{name}: {sum(ops.values())} PTX instructions")
    for op, n in ops.most_common():
        print(f"  {op:10} {n}")


# Counting kernels. Every kernel has the same parameters and the same load and
# store, so the baseline difference is the piece alone. @T@ is the width.
KERNELS = r"""
#include <cstdint>

#include "poseidon2/m31_parameters.h"
#include "poseidon2/permutation.h"

namespace {
using E = m31::M31;
using Layers = poseidon2::layers::BlockLayers<poseidon2::layers::StandardM4>;
namespace set = poseidon2_constants_m31::t@T@;
constexpr int T = @T@;
constexpr int ALPHA = set::alpha;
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
COUNTING_KERNEL(count_full_round, poseidon2::detail::full_round<Layers>(s, rc, ALPHA))
COUNTING_KERNEL(count_partial_round, poseidon2::detail::partial_round<Layers>(s, rc, ALPHA, diag))
COUNTING_KERNEL(count_mul, s[0] = s[0] * s[1])
COUNTING_KERNEL(count_add, s[0] = s[0] + s[1])
COUNTING_KERNEL(count_dbl, s[0] = dbl(s[0]))
COUNTING_KERNEL(count_lane_sum, s[0] = lane_sum(s))

// The schedule of detail::permute_rounds with the round loops unrolled.
__device__ __forceinline__ void unrolled_permutation(E (&s)[T], const E* rc, const E* diag) {
  int k = 0;
  Layers::external(s);
#pragma unroll
  for (int r = 0; r < FIRST_FULL; ++r, k += T) poseidon2::detail::full_round<Layers>(s, rc + k, ALPHA);
#pragma unroll
  for (int r = 0; r < PARTIAL; ++r, ++k) poseidon2::detail::partial_round<Layers>(s, rc + k, ALPHA, diag);
#pragma unroll
  for (int r = 0; r < LAST_FULL; ++r, k += T) poseidon2::detail::full_round<Layers>(s, rc + k, ALPHA);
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

#include "poseidon2/m31_parameters.h"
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
// The lazy lane sum: N - 1 additions with the reductions deferred.
template <int N>
C lane_sum(const C (&)[N]) { ops.lazy += N - 1; return {}; }

namespace set = poseidon2_constants_m31::t@T@;
using Layers = poseidon2::layers::BlockLayers<poseidon2::layers::StandardM4>;

template <class F>
void report(const char* name, F piece) {
  ops = Ops{};
  C s[@T@];
  piece(s);
  std::printf("%s %ld %ld %ld %ld\n", name, ops.mul, ops.add, ops.dbl, ops.lazy);
}

int main() {
  const poseidon2::Poseidon2Constants<m31::M31> c{@T@, set::alpha, set::internal_rounds,
      poseidon2::EXTERNAL_ROUNDS_DEFAULT, const_cast<m31::M31*>(set::round_constants),
      const_cast<m31::M31*>(set::mat_diag_m_1), poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION};
  report("external", [](C (&s)[@T@]) { Layers::external(s); });
  report("full_round", [&](C (&s)[@T@]) { poseidon2::detail::full_round<Layers>(s, c.round_constants, c.alpha); });
  report("partial_round", [&](C (&s)[@T@]) {
    poseidon2::detail::partial_round<Layers>(s, c.round_constants, c.alpha, c.internal_matrix_diag);
  });
  report("permutation", [&](C (&s)[@T@]) { poseidon2::permute(s, c); });
  std::printf("params %d %d %d\n", int(set::alpha), int(set::internal_rounds), int(poseidon2::EXTERNAL_ROUNDS_DEFAULT));
}
"""

CLASSES = [
    ("multiply (mul.wide, mul.lo, mad)", ("mul", "mad", "madc")),
    ("add/sub", ("add", "sub")),
    ("compare/select (setp, selp, min)", ("setp", "selp", "min", "max")),
    ("shift/logic (shl, shr, and, or)", ("shl", "shr", "and", "or", "xor", "not", "lop3", "shf")),
    ("convert (cvt)", ("cvt",)),
    ("load/store", ("ld", "st")),
]


def op_class(op):
    base = op.split(".")[0]
    for name, bases in CLASSES:
        if base in bases:
            return name
    return "other"


def field_operations(cxx, width, tmp):
    src = os.path.join(tmp, "count_ops.cpp")
    exe = os.path.join(tmp, "count_ops")
    with open(src, "w") as f:
        f.write(COUNTER.replace("@T@", str(width)))
    subprocess.run([cxx, "-std=c++17", f"-I{ROOT}/include", f"-I{ROOT}/cpu-runtime/include", "-o", exe, src],
                   check=True)
    out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines():
        name, *values = line.split()
        rows[name] = [int(v) for v in values]
    return rows


def field_muls(c):
    """Multiplications of field elements: 32x32 -> 64 products (a fused
    multiply-add is a mad.lo.cc with its madc.hi), or 64-bit ones where nvcc
    widened an operand it keeps across loop iterations."""
    return sum(n for op, n in c.items() if op in ("mul.wide.u32", "mad.lo.cc.u32", "mul.lo.s64", "mul.lo.u64"))


def executed_rolled(ptx, base, pieces, full, partial):
    """Instructions count_rolled executes (minus the baseline and the pointer
    setup), when its body is three round loops that each run one round per
    iteration; None otherwise. Also the three loop bodies."""
    found = entry_body(ptx, "count_rolled")
    parsed = found and loops(found[1])
    if not parsed or len(parsed[1]) != 3:
        return None
    ops, spans = parsed
    first = full // 2
    rounds = [("full", first, "full_round"), ("partial", partial, "partial_round"), ("full", full - first, "full_round")]
    weight = [1] * len(ops)
    bodies = []
    for (a, b), (kind, trips, name) in zip(spans, rounds):
        body = collections.Counter(ops[a:b + 1])
        if field_muls(body) != field_muls(pieces[name]):
            return None
        weight[a:b + 1] = [trips] * (b + 1 - a)
        if not bodies or kind != "full":
            bodies.append((kind, body))
    executed = collections.Counter()
    for op, w in zip(ops, weight):
        executed[op] += w
    executed.subtract(base)
    return collections.Counter({op: n for op, n in executed.items()
                                if n and not op.startswith(("ld.param", "cvta"))}), bodies


def per_permutation(args):
    t = args.width
    if t < 4 or t % 4 or t > 24:
        sys.exit("--per-permutation measures the block layers: width 4, 8, 12, 16, 20 or 24")
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "count_kernels.cu")
        with open(src, "w") as f:
            f.write(KERNELS.replace("@T@", str(t)))
        ptx = compile_ptx(args.nvcc, args.arch, src, tmp)
        fops = field_operations(args.cxx, t, tmp)
    alpha, partial, external_rounds = fops.pop("params")

    branchy, counts = [], {}
    for name in ("baseline", "external", "full_round", "partial_round", "permutation", "mul", "add", "dbl",
                 "lane_sum"):
        found = entry_body(ptx, "count_" + name)
        if not found:
            sys.exit(f"no entry count_{name} in the generated PTX")
        ops, labels = instructions(found[1])
        if labels or any(op.startswith(("bra", "brx", "call")) for op in ops):
            branchy.append(f"count_{name}")
        counts[name] = collections.Counter(ops)
    base = counts.pop("baseline")

    # Each piece alone. The setup of the table pointers at kernel entry
    # (ld.param, cvta) happens once per thread, not per round: left out.
    def piece(c):
        d = c - base
        return collections.Counter({op: n for op, n in d.items() if not op.startswith(("ld.param", "cvta"))})

    def times(k, c):
        return collections.Counter({op: k * n for op, n in c.items()})

    def total(c):
        return sum(c.values())

    pieces = {name: piece(c) for name, c in counts.items()}
    full = external_rounds
    composed = pieces["external"] + times(full, pieces["full_round"]) + times(partial, pieces["partial_round"])
    whole = pieces["permutation"]
    failures = [f"{name} is not straight-line" for name in branchy]
    if total(composed) <= 0:
        failures.append("no instructions counted")
    for name in ("external", "full_round", "partial_round", "permutation"):
        if field_muls(pieces[name]) != fops[name][0]:
            failures.append(f"count_{name}: {field_muls(pieces[name])} multiplications in the PTX, "
                            f"{fops[name][0]} field multiplications in the code")

    print(f"width {t}: alpha {alpha}, {full} full rounds, {partial} partial rounds, STANDARD_M4; sm_{args.arch}")
    print("counting kernels straight-line (no branch, no label): " + ("yes" if not branchy else "NO"))
    print("PTX instructions, counting kernel minus the load/store baseline:")
    chain = field_muls(pieces["full_round"]) == fops["full_round"][0]
    print(f"  external layer {total(pieces['external']):8}")
    print(f"  full round     {total(pieces['full_round']):8}   ({field_muls(pieces['full_round'])} mul.wide: "
          + ("one S-box chain)" if chain else "MORE THAN ONE S-box chain)"))
    print(f"  partial round  {total(pieces['partial_round']):8}")
    print(f"  one permutation = 1 external + {full} full + {partial} partial rounds: {total(composed)}")
    print(f"  one permutation with the rounds unrolled in one kernel: {total(whole)}")
    diff = collections.Counter(composed)
    diff.subtract(whole)
    diff = {op: n for op, n in diff.items() if n}
    if diff:
        note = ""
        if set(diff) == {"ld.global.u32"} and diff["ld.global.u32"] == (partial - 1) * t:
            note = ": nvcc loads the diagonal once, not in each partial round"
        print("    fewer than the sum of pieces by " + ", ".join(f"{n} {op}" for op, n in sorted(diff.items())) + note)
    columns = [("external", pieces["external"]), ("full round", pieces["full_round"]),
               ("partial round", pieces["partial_round"]), ("unrolled", whole)]
    rolled = executed_rolled(ptx, base, pieces, full, partial)
    if rolled is None:
        print("  one permutation through poseidon2::permute: round loops not recognised, not counted")
    else:
        executed, bodies = rolled
        columns.append(("permute", executed))
        print(f"  one permutation through poseidon2::permute (round loops kept): {total(executed)} executed")
        print("    loop body per round: " + "; ".join(
            f"{kind} {total(body)} (" + ", ".join(f"{body[op]} {op}" for op in sorted(body)
                                                 if op.startswith(("ld.global", "mul", "mad", "bra"))) + ")"
            for kind, body in bodies))

    print("by opcode class:" + " " * 21 + "".join(f"{name:>14}" for name, _ in columns))
    for cname in [n for n, _ in CLASSES] + ["other"]:
        row = [sum(n for op, n in c.items() if op_class(op) == cname) for _, c in columns]
        if any(row):
            print(f"  {cname:34}" + "".join(f"{n:14}" for n in row))

    print("field operations, from the library's layer and round code run over a counting element:")
    print("                    mul    add    dbl  lane-sum add (deferred reduction)")
    for name in ("external", "full_round", "partial_round", "permutation"):
        print(f"  {name:15}" + "".join(f"{n:7}" for n in fops[name]))
    m, a, d, z = fops["permutation"]
    sums = z // (t - 1)
    print(f"  one permutation: {m} multiplications, {a + z} additions ({z} in {sums} lane sums) and {d} doublings")
    cost = {k: total(pieces[k]) for k in ("mul", "add", "dbl", "lane_sum")}
    loads = sum(n for op, n in whole.items() if op.startswith("ld."))
    parts = [(m, "mul", cost["mul"]), (a, "add", cost["add"]), (d, "dbl", cost["dbl"]),
             (sums, f"{t}-lane sum", cost["lane_sum"])]
    explained = sum(n * c for n, _, c in parts) + loads
    print("PTX instructions per operation: " + ", ".join(f"{name} {c}" for _, name, c in parts))
    print("  " + " + ".join(f"{n}*{c}" for n, _, c in parts) + f" + {loads} constant loads = {explained}"
          f" of the {total(whole)} unrolled")
    if failures:
        sys.exit("\n".join(failures))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nvcc", default="nvcc")
    p.add_argument("--cxx", default="c++", help="host compiler for the field-operation count")
    p.add_argument("--arch", default="75")
    p.add_argument("--width", type=int, default=16)
    p.add_argument("--kernel", default="hash_many_kernel")
    p.add_argument("--source", default=os.path.join(ROOT, "src/poseidon2/poseidon2.cpp"))
    p.add_argument("--per-permutation", action="store_true",
                   help="count what one permutation of the built-in set executes, per piece and in total")
    args = p.parse_args()
    if args.per_permutation:
        per_permutation(args)
    else:
        static_count(args)


if __name__ == "__main__":
    main()

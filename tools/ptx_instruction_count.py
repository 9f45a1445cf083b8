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
of the width executes (STANDARD_M4 block from width 4), from the counting
kernels of counting_kernels.py: each piece is its kernel minus the load/store
baseline, and poseidon2::permute with its round loops kept is counted by
weighting each loop body by its trip count. The field operations come from
running the same library templates on the host over an element type that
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

import counting_kernels

ROOT = counting_kernels.ROOT


def compile_ptx(nvcc, arch, source, tmp):
    out = os.path.join(tmp, "k.ptx")
    subprocess.run([nvcc, "-ptx", "-x", "cu", "-std=c++17", "--expt-relaxed-constexpr", f"-arch=sm_{arch}",
                    "-DM31_BACKEND_CUDA=1", f"-I{ROOT}/src/engine", "-o", out, source], check=True)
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
    if t not in counting_kernels.WIDTHS:
        sys.exit("--per-permutation measures widths " + ", ".join(map(str, counting_kernels.WIDTHS)))
    with tempfile.TemporaryDirectory() as tmp:
        with open(counting_kernels.compile_kernels(args.nvcc, args.arch, t, tmp, "ptx")) as f:
            ptx = f.read()
        fops = counting_kernels.field_operations(args.cxx, t, tmp)
    alpha, partial, external_rounds = fops.pop("params")

    branchy, counts = [], {}
    for name in counting_kernels.PIECES:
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

    layers = "STANDARD_M4" if t >= 4 else "fixed small-width layers"
    print(f"width {t}: alpha {alpha}, {full} full rounds, {partial} partial rounds, {layers}; sm_{args.arch}")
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

#!/usr/bin/env python3
"""Counts the SASS instructions one permutation executes, per width.

Usage:
  tools/sass_instruction_count.py [--width 16 ...] [--arch 89] [--max 16=9200 ...]
                                  [--cuobjdump PATH] [--nvdisasm PATH] [--opcodes]

Compiles the counting kernels of counting_kernels.py (pieces of the permutation
of the built-in set, built from the library's layer and round templates) to a
cubin for sm_<arch> and disassembles it with `cuobjdump -sass`, which runs
nvdisasm (found next to cuobjdump, on PATH, or given with --nvdisasm). Each
piece is its kernel minus the load/store baseline; one permutation is the
external layer plus the full and partial rounds of the set. Also printed: the
permutation unrolled in one kernel, and poseidon2::permute with its round
loops kept, each loop body weighted by its trip count.

Exits with status 1 when a counting kernel branches, when its wide multiplies
differ from the field multiplications of the code (an S-box switch that was
not folded leaves more than one chain), or when a width exceeds its --max.
"""
import argparse
import collections
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

import counting_kernels

FUNCTION = re.compile(r"^\s*Function : (\S+)\s*$")
# "/*0070*/   @!P0 LDG.E R7, [R2.64] ;   /* 0x... */": address, predicate, opcode, operands.
INSTRUCTION = re.compile(r"^\s*/\*([0-9a-f]+)\*/\s+(@!?U?P\w+\s+)?([A-Z][A-Z0-9_.]*)\s*([^;]*);")
BRANCHES = ("BRA", "BRX", "JMP", "JMX", "CALL", "RET", "BSSY", "BSYNC", "WARPSYNC", "BREAK")


def disassemble(cuobjdump, nvdisasm, cubin):
    """{function: [(address, predicated, opcode, operands)]} of a cubin."""
    env = dict(os.environ)
    if nvdisasm:
        env["NVDISASM_PATH"] = os.path.dirname(os.path.abspath(nvdisasm))
    done = subprocess.run([cuobjdump, "-sass", cubin], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"{cuobjdump} -sass failed:\n{done.stderr}")
    functions, current = {}, None
    for line in done.stdout.splitlines():
        if m := FUNCTION.match(line):
            current = functions.setdefault(m.group(1), [])
        elif current is not None and (m := INSTRUCTION.match(line)):
            current.append((int(m.group(1), 16), bool(m.group(2)), m.group(3), m.group(4).strip()))
    return functions


def executed(code):
    """Instructions up to the first EXIT (the rest is the self-branch and padding)."""
    for i, (_, _, op, _) in enumerate(code):
        if op == "EXIT":
            return code[:i + 1]
    return code


def straight_line(code):
    return not any(op.split(".")[0] in BRANCHES or (op == "EXIT" and pred) for _, pred, op, _ in code)


def minus(c, base):
    """c - base per opcode, negative counts kept: a piece may emit an opcode
    of the baseline in another form (IMAD.MOV for MOV)."""
    d = collections.Counter(c)
    d.subtract(base)
    return d


def wide_multiplies(ops):
    """32x32 -> 64 products; the signed IMAD.WIDE forms addresses."""
    return ops["IMAD.WIDE.U32"]


def rolled(code, loops):
    """Opcodes count_rolled executes when its body is len(loops) backward
    branches, not nested, loop i running rounds of loops[i] = (trips, wide
    multiplies per round), its body k whole rounds for a k that divides
    trips (nvcc unrolls some round loops by two); None otherwise."""
    spans = []
    index = {addr: i for i, (addr, _, _, _) in enumerate(code)}
    for i, (_, _, op, operands) in enumerate(code):
        if op == "BRA":
            target = int(operands.split()[0].rstrip(","), 16)
            if target < code[i][0] and target in index:
                spans.append((index[target], i))
    if len(spans) != len(loops) or any(c <= b for (_, b), (c, _) in zip(spans, spans[1:])):
        return None
    weight = [1] * len(code)
    for (a, b), (trips, muls) in zip(spans, loops):
        body = wide_multiplies(collections.Counter(op for _, _, op, _ in code[a:b + 1]))
        if not muls or body % muls or trips % (body // muls):
            return None
        weight[a:b + 1] = [trips // (body // muls)] * (b + 1 - a)
    total = collections.Counter()
    for (_, _, op, _), w in zip(code, weight):
        total[op] += w
    return total


def measure(args, width):
    with tempfile.TemporaryDirectory() as tmp:
        cubin = counting_kernels.compile_kernels(args.nvcc, args.arch, width, tmp, "cubin")
        fops = counting_kernels.field_operations(args.cxx, width, tmp)
        functions = disassemble(args.cuobjdump, args.nvdisasm, cubin)
    alpha, partial, full = fops.pop("params")
    failures, counts = [], {}
    for name in counting_kernels.PIECES:
        code = functions.get("count_" + name)
        if code is None:
            sys.exit(f"no function count_{name} in the SASS of width {width}")
        code = executed(code)
        if not straight_line(code):
            failures.append(f"width {width}: count_{name} is not straight-line")
        counts[name] = collections.Counter(op for _, _, op, _ in code)
    base = counts.pop("baseline")
    pieces = {name: minus(c, base) for name, c in counts.items()}
    for name in ("external", "full_round", "partial_round", "permutation"):
        if wide_multiplies(pieces[name]) != fops[name][0]:
            failures.append(f"width {width}: count_{name} has {wide_multiplies(pieces[name])} wide multiplies, "
                            f"the code {fops[name][0]} field multiplications")
    first = full // 2
    muls = (fops["full_round"][0], fops["partial_round"][0])
    loops = rolled(executed(functions["count_rolled"]), ((first, muls[0]), (partial, muls[1]), (full - first, muls[0])))
    if loops is not None:
        loops = minus(loops, base)
    return {"width": width, "alpha": alpha, "full": full, "partial": partial, "pieces": pieces, "rolled": loops,
            "failures": failures}


def total(c):
    return sum(c.values())


def per_permutation(m):
    p = m["pieces"]
    return total(p["external"]) + m["full"] * total(p["full_round"]) + m["partial"] * total(p["partial_round"])


def find_tool(given, name):
    path = given or shutil.which(name)
    if not path or not os.path.isfile(path):
        sys.exit(f"{name} not found: give --{name} or put it on PATH (the PyPI wheel nvidia-cuda-{name})")
    return path


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nvcc", default="nvcc")
    p.add_argument("--cxx", default="c++", help="host compiler for the field-operation count")
    p.add_argument("--cuobjdump")
    p.add_argument("--nvdisasm", help="default: next to cuobjdump, or on PATH")
    p.add_argument("--arch", default="89")
    p.add_argument("--width", type=int, action="append", choices=counting_kernels.WIDTHS)
    p.add_argument("--max", action="append", default=[], metavar="WIDTH=COUNT",
                   help="fail when one permutation of the width executes more than COUNT instructions")
    p.add_argument("--opcodes", action="store_true", help="print the opcodes of each piece")
    p.add_argument("--jobs", type=int, default=4)
    args = p.parse_args()
    args.cuobjdump = find_tool(args.cuobjdump, "cuobjdump")
    if args.nvdisasm or not os.path.isfile(os.path.join(os.path.dirname(args.cuobjdump), "nvdisasm")):
        args.nvdisasm = find_tool(args.nvdisasm, "nvdisasm")
    limits = {}
    for item in args.max:
        w, _, n = item.partition("=")
        limits[int(w)] = int(n)
    widths = args.width or list(counting_kernels.WIDTHS)
    widths += [w for w in limits if w not in widths]

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(args.jobs, len(widths)))) as pool:
        results = list(pool.map(lambda w: measure(args, w), widths))

    print(f"SASS instructions executed by one permutation of the built-in set, sm_{args.arch}")
    print("(counting kernel minus the load/store baseline; one permutation = external + full + partial rounds)")
    print(f"{'width':>5} {'rounds':>8} {'external':>9} {'full round':>11} {'partial round':>14}"
          f" {'permutation':>12} {'unrolled':>9} {'permute':>8}")
    failures = []
    for m in results:
        p = m["pieces"]
        n = per_permutation(m)
        rolled_count = total(m["rolled"]) if m["rolled"] else "-"
        print(f"{m['width']:>5} {m['full']:>3} + {m['partial']:<3} {total(p['external']):>9}"
              f" {total(p['full_round']):>11} {total(p['partial_round']):>14} {n:>12}"
              f" {total(p['permutation']):>9} {rolled_count:>8}")
        failures += m["failures"]
        limit = limits.get(m["width"])
        if limit is not None and n > limit:
            failures.append(f"width {m['width']}: {n} SASS instructions per permutation, more than {limit}")
    m = max(results, key=lambda m: m["width"])
    ops = ", ".join(f"{name} {total(m['pieces'][name])}" for name in ("mul", "add", "dbl", "lane_sum"))
    print(f"one operation at width {m['width']}: {ops} (lane_sum over all {m['width']} lanes)")
    if args.opcodes:
        for m in results:
            print(f"width {m['width']}:")
            for name in ("external", "full_round", "partial_round"):
                c = m["pieces"][name]
                print(f"  {name:14} " + ", ".join(f"{n} {op}" for op, n in c.most_common() if n))
    for w, limit in sorted(limits.items()):
        n = per_permutation(next(m for m in results if m["width"] == w))
        print(f"width {w}: {n} of at most {limit}" + ("" if n <= limit else ": EXCEEDED"))
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Counts the PTX instructions of one kernel instance, in total and by opcode.

Usage: tools/ptx_instruction_count.py [--width 16] [--arch 75] [--kernel hash_many_kernel]
Compiles src/poseidon2/poseidon2.cpp (or --source) to PTX with nvcc and
counts the instruction lines of the entry whose mangled name contains the
kernel name and the width. The count is static: loops whose trip count is a
run-time parameter (the round loops) appear once.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nvcc", default="nvcc")
    p.add_argument("--arch", default="75")
    p.add_argument("--width", type=int, default=16)
    p.add_argument("--kernel", default="hash_many_kernel")
    p.add_argument("--source", default=os.path.join(ROOT, "src/poseidon2/poseidon2.cpp"))
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "k.ptx")
        subprocess.run([args.nvcc, "-ptx", "-x", "cu", "-std=c++17", "--expt-relaxed-constexpr",
                        f"-arch=sm_{args.arch}", "-DM31_BACKEND_CUDA=1", f"-I{ROOT}/include", "-o", out,
                        args.source], check=True)
        ptx = open(out).read()
    entry = re.compile(r"\.entry\s+(\S*" + args.kernel + r"\S*Li" + str(args.width) + r"E\S*)\(")
    m = entry.search(ptx)
    if not m:
        sys.exit(f"no entry for {args.kernel} width {args.width}")
    body = ptx[m.end():]
    body = body[body.index("{") + 1:]
    depth, end = 1, 0
    for i, ch in enumerate(body):
        depth += ch == "{"
        depth -= ch == "}"
        if depth == 0:
            end = i
            break
    ops = collections.Counter()
    for line in body[:end].splitlines():
        line = line.strip()
        if not line or line.startswith(("//", ".", "{", "}")) or line.endswith(":"):
            continue
        op = line.split()[0]
        if op.startswith("@"):
            op = line.split()[1]
        ops[op.rstrip(";").split(".")[0]] += 1
    print(f"{m.group(1)}: {sum(ops.values())} PTX instructions")
    for op, n in ops.most_common():
        print(f"  {op:10} {n}")


if __name__ == "__main__":
    main()

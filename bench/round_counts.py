#!/usr/bin/env python3
"""Instructions per permutation of the register rounds (widths 16 and 24, the
reference diagonal, circulant block), counted from the loop bodies of the
compiled SIMD objects: valgrind cannot run AVX-512 code, and this machine has
no hardware counters. The count is the straight-line part once, the constant
conversion loop once per vector of constants, each full-round loop four times
and the partial-round loop once per partial round (8 full and 14 or 22
partial rounds), for one vector of states (16 lanes AVX-512, 8 AVX2). State
moves into and out of the vectors are not included. The grind search's pack
loop is counted the same way, per candidate.

usage: bench/round_counts.py [--build DIR]
"""
import argparse
import re
import subprocess
from pathlib import Path

PARTIAL = {16: 14, 24: 22}
LANES = {"avx512": 16, "avx2": 8}


def disassembly(obj, demangled_part):
    mangled = subprocess.run(["nm", obj], capture_output=True, text=True, check=True).stdout.split("\n")
    plain = subprocess.run(["nm", "-C", obj], capture_output=True, text=True, check=True).stdout.split("\n")
    names = [m.split()[-1] for m, d in zip(mangled, plain) if demangled_part in d]
    if len(names) != 1:
        raise SystemExit(f"{obj}: {len(names)} symbols match {demangled_part}")
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", f"--disassemble={names[0]}", obj],
                         capture_output=True, text=True, check=True).stdout
    lines = (re.match(r"\s+([0-9a-f]+):\s+(\S+)\s*(.*)", line) for line in out.split("\n"))
    return [(int(m.group(1), 16), m.group(2), m.group(3)) for m in lines if m]


def backward_jumps(ins):
    """[target, jump] index ranges of the jumps back into the function."""
    at = {a: i for i, (a, _, _) in enumerate(ins)}
    loops = []
    for i, (a, mnemonic, operands) in enumerate(ins):
        target = re.match(r"([0-9a-f]+)", operands)
        if mnemonic.startswith("j") and target and int(target.group(1), 16) in at and int(target.group(1), 16) <= a:
            loops.append((at[int(target.group(1), 16)], i))
    return loops


def innermost_loops(ins):
    """[first, last] index ranges of backward jumps that contain no other."""
    loops = backward_jumps(ins)
    return sorted(l for l in loops if not any(o != l and l[0] <= o[0] and o[1] <= l[1] for o in loops))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    args = ap.parse_args()
    for path, lanes in LANES.items():
        obj = Path(args.build) / f"backends/cpu/CMakeFiles/m31_simd_{path}.dir/__/__/src/cpu/bodies.cpp.o"
        lane_type = "Avx512" if path == "avx512" else "Avx2"
        for width, partial in PARTIAL.items():
            ins = disassembly(obj, f"rounds<poseidon2::layers::CirculantM4, m31::PackedM31{lane_type}, {width}, "
                                   "poseidon2::registers::MinusTwoThenPowers")
            loops = innermost_loops(ins)
            if len(loops) != 4:
                raise SystemExit(f"{path} T{width}: {len(loops)} innermost loops, expected 4")
            convert, first_full, partial_loop, last_full = loops
            size = lambda l: l[1] - l[0] + 1
            memory = lambda l: sum(1 for x in ins[l[0]:l[1] + 1] if "(" in x[2])
            straight = len(ins) - sum(size(l) for l in loops)
            constants = width * 8 + partial
            total = (straight + -(-constants // lanes) * size(convert) + 4 * (size(first_full) + size(last_full)) +
                     partial * size(partial_loop))
            print(f"{path:6} T{width}: full round {size(first_full)} ({memory(first_full)} with a memory operand), "
                  f"partial round {size(partial_loop)} ({memory(partial_loop)}), "
                  f"per permutation of {lanes} states {total}, per 16 states {total * 16 // lanes}")
        search_count(obj, lane_type, path, lanes)


def search_count(obj, lane_type, path, lanes):
    """Instructions per pack of the grind search at width 16: its pack loop
    holds the first full rounds' loop (4 trips), the partial rounds' (14) and
    the last full rounds' but one (3), the rest of the loop (the first layer's
    step, the last round with the tested lane only, the hit test) once."""
    ins = disassembly(obj, f"search<poseidon2::layers::CirculantM4, m31::PackedM31{lane_type}, 16, "
                           "poseidon2::registers::MinusTwoThenPowers")
    rounds = [l for l in innermost_loops(ins) if l[1] - l[0] > 100]
    size = lambda l: l[1] - l[0] + 1
    # The pack loop: the smallest backward jump around the three.
    outer = [l for l in backward_jumps(ins) if all(l[0] <= r[0] and r[1] <= l[1] for r in rounds) and l not in rounds]
    if len(rounds) != 3 or not outer:
        raise SystemExit(f"{path} search: {len(rounds)} round loops and {len(outer)} around them, expected 3 and some")
    rest = min(size(l) for l in outer) - sum(size(r) for r in rounds)
    total = rest + 4 * size(rounds[0]) + PARTIAL[16] * size(rounds[1]) + 3 * size(rounds[2])
    print(f"{path:6} T16 grind search: per pack of {lanes} candidates {total} (the rest of the pack loop {rest}), "
          f"per candidate {total / lanes:.1f}")


if __name__ == "__main__":
    main()

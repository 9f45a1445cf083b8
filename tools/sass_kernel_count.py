#!/usr/bin/env python3
"""Counts what the kernels users run execute, from the library's SASS.

Usage:
  tools/sass_kernel_count.py LIBRARY [--arch 89] [--kernel hash_many|hash_2d|compress_and_inject|grind]
                             [--width 16 ...] [--input-len N] [--output-len 8]
                             [--alpha 5] [--mds standard] [--block 128]
                             [--max 16=6980 ...] [--max-constant-loads N] [--max-sector-ratio R]
                             [--cuobjdump PATH] [--nvdisasm PATH] [--opcodes]

Reads the machine code of hash_many_kernel for each width from the built
library (cuobjdump -sass, which runs nvdisasm) and runs one warp of it
through its SASS (sass_warp.py) with the parameters the launcher passes for
the built-in set of the width: the instance of the variant of that alpha and
4x4 block when the library has one, else the kernel over the record; a
batch of 2^20 states of input_len elements (default: the width),
output_len elements out. Prints
the instructions one thread executes, the memory instructions per class and
width, the global loads of round constants or the diagonal, and for the
loads and stores of states the sectors each warp request touches against
the sectors of the data it moves. With --kernel grind, one warp of the
transcript's search (32 candidates, one per thread, witness lane 5, tested
lane width/2 - 1, 20 bits, no hit among them): the instructions one thread
executes are the SASS per candidate.

Exits with status 1 when a limit given is exceeded, and with a message when
the run cannot follow the kernel (a branch on data, a divergent branch).
"""
import argparse
import collections
import os
import re
import shutil
import struct
import subprocess
import sys

import counting_kernels
import sass_warp

INPUT, OUTPUT, TABLES, RECORDS, ROWS, FOUND = (0x100000000, 0x200000000, 0x300000000, 0x400000000, 0x500000000,
                                              0x600000000)
STATES = 1 << 20  # states, rows or nodes of the launch
ENGINE = os.path.join(counting_kernels.ROOT, "src", "engine", "poseidon2")


def from_source(path, pattern, after=""):
    """An integer the library's headers define, by its pattern."""
    with open(os.path.join(ENGINE, path)) as f:
        text = f.read()
    return int(re.search(pattern, text[text.index(after):]).group(1))


EXTERNAL_ROUNDS = from_source("permutation.h", r"EXTERNAL_ROUNDS_DEFAULT = (\d+);")
TABLE_WORDS = from_source(os.path.join("kernels", "round_table.h"), r"kWords = (\d+);")


def builtin_internal_rounds(width):
    return from_source("m31_parameters.h", r"internal_rounds = (\d+);", f"namespace t{width} {{")


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


def pick_kernel(names, kernel, width, alpha, mds):
    """(mangled name, demangled name, variant or None) of the instance the
    launcher takes for the built-in set: a fixed variant when present."""
    candidates = []
    for mangled, pretty in zip(names, demangle(names)):
        if not pretty.startswith(f"void poseidon2::{kernel}_kernel<"):
            continue
        m = re.match(rf"void poseidon2::{kernel}_kernel<[^,]+, (\d+)(.*)", pretty)
        if int(m.group(1)) != width:
            continue
        v = re.search(r"Variant<(\d+), \(poseidon2::MdsType\)(\d), (-?\d+)>", m.group(2))
        if v is None:
            candidates.append((2, mangled, pretty, None))
        elif int(v.group(1)) == alpha and (width < 4 or int(v.group(2)) == mds):
            # A fixed schedule is the built-in set's: the launcher takes it for that set.
            fixed = int(v.group(3)) >= 0
            candidates.append((0 if fixed else 1, mangled, pretty, fixed))
    if not candidates:
        sys.exit(f"no {kernel}_kernel of width {width} in the library")
    return min(candidates)[1:]


def parameter_bank(args, width, mds, input_len, variant):
    """Constant bank 0 (the launch geometry, then the kernel's parameters)
    and the device memory the kernel reads its control from: the record of
    one matrix of row_len columns and STATES rows for the matrix kernels."""
    base = 0x210 if args.arch >= 90 else 0x160
    partial = builtin_internal_rounds(width)
    constants = struct.pack("<iiiiQQii", width, args.alpha, partial, EXTERNAL_ROUNDS, TABLES + 4 * width, TABLES,
                            mds, 0)
    if variant is not None:
        constants += struct.pack("<ii", EXTERNAL_ROUNDS, partial) + bytes(4 * TABLE_WORDS)
    if args.kernel == "hash_many":
        params = struct.pack("<QQQII", INPUT, OUTPUT, STATES, input_len, args.output_len)
    elif args.kernel == "hash_2d":
        params = struct.pack("<QQIIIxxxx", RECORDS, OUTPUT, 1, args.rate, args.output_len)
    elif args.kernel == "compress_and_inject":
        params = struct.pack("<QIxxxxQQII", RECORDS, 1, INPUT, OUTPUT, args.rate, args.output_len)
    else:
        # GrindJob: the absorbed state, the witness lane, the tested lane, the
        # mask; then the batch's first candidate and count, and its words.
        state = [(0x9E3779B1 * (i + 1)) % 0x7FFFFFFF for i in range(width)]
        params = struct.pack(f"<{width}IIII", *state, 5, width // 2 - 1, (1 << 20) - 1)
        params += struct.pack("<II", 1000, STATES) + bytes(-len(params) % 8) + struct.pack("<Q", FOUND)
    params += constants
    bank = bytearray(base + len(params))
    grid = (STATES + args.block - 1) // args.block
    bank[0:24] = struct.pack("<IIIIII", args.block, 1, 1, grid, 1, 1)
    bank[0x28:0x2c] = struct.pack("<I", 0xFFFC00)  # the local memory window, for a stack frame if any
    bank[base:] = params
    record = struct.pack("<QQQ", ROWS, args.row_len or width, STATES)
    memory = {RECORDS + 4 * i: w for i, w in enumerate(struct.unpack("<6I", record))}
    memory[FOUND] = 0xFFFFFFFF  # no hit yet
    return bytes(bank), memory


def region(address):
    if address is None:
        return "unknown"
    for name, start in (("input", INPUT), ("output", OUTPUT), ("tables", TABLES), ("records", RECORDS),
                        ("rows", ROWS)):
        if start <= address < start + 0x100000000:
            return name
    return "other"


def requests(executed):
    """Per global memory instruction issued: (class, width, region, sectors, data sectors)."""
    out = []
    for opcode, mem, accesses in executed:
        if not mem or mem[0] not in ("LDG", "STG", "LD", "ST") or not accesses:
            continue
        size = mem[1] // 8
        sectors = set()
        for addresses in accesses.values():
            for a in addresses:
                if a is not None:
                    sectors.update(range(a // 32, (a + size - 1) // 32 + 1))
        regions = {region(a) for addresses in accesses.values() for a in addresses}
        data = -(-len(accesses) * size // 32)
        out.append((mem[0], mem[1], regions.pop() if len(regions) == 1 else "mixed", len(sectors), data))
    return out


def run_tool(command, env):
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed:\n{done.stderr}")
    return done.stdout


def find_tool(given, name):
    path = given or shutil.which(name)
    if not path or not os.path.isfile(path):
        sys.exit(f"{name} not found: give --{name} or put it on PATH (the PyPI wheel nvidia-cuda-{name})")
    return path


def measure(args, env, cuobjdump, listing, width, limit):
    """Runs one warp of the width's batch kernel; returns failure texts."""
    input_len = width if args.input_len is None else args.input_len
    mds = 0 if args.mds == "standard" else 1
    names = re.findall(r"^\s*Function (\S+):", listing, re.M)
    mangled, pretty, variant = pick_kernel(names, args.kernel, width, args.alpha, mds)
    sass = run_tool([cuobjdump, "-sass", "-arch", f"sm_{args.arch}", "-fun", mangled, args.library], env)
    code = sass_warp.parse(sass).get(mangled)
    if not code:
        sys.exit(f"no SASS of {pretty} for sm_{args.arch} in {args.library}")
    bank, memory = parameter_bank(args, width, mds, input_len, variant)
    # The parameters as laid out here must fill the kernel's bank exactly.
    declared = re.search(re.escape(mangled) + r":\s*\n.*CONSTANT\[0\]:(\d+)", listing)
    if declared and int(declared.group(1)) != len(bank):
        sys.exit(f"{pretty}: constant bank 0 holds {declared.group(1)} bytes, the parameters laid out here "
                 f"{len(bank)}: the kernel's parameters changed")
    warp = sass_warp.Warp(code, bank, tid=list(range(32)), ctaid=1, memory=memory)
    try:
        warp.run()
    except sass_warp.Stop as stop:
        sys.exit(f"{pretty}: cannot follow the kernel: {stop}")

    executed = warp.executed
    memory = collections.Counter(f"{mem[0]}.{mem[1]}" for _, mem, _ in executed if mem)
    reqs = requests(executed)
    constant_loads = sum(1 for kind, _, where, _, _ in reqs if kind in ("LDG", "LD") and where == "tables")
    print(re.sub(r"\(m31::.*", "", pretty) + f", sm_{args.arch}")
    if args.kernel == "grind":
        print(f"  one thread (one candidate), blocks of {args.block}: {len(executed)} instructions")
    else:
        shape = (f"input_len {input_len}" if args.kernel == "hash_many" else
                 f"rows of {args.row_len or width}, rate {args.rate}")
        print(f"  one thread, {shape}, output_len {args.output_len}, blocks of {args.block}: "
              f"{len(executed)} instructions")
    print("  memory instructions: " + (", ".join(f"{k} {n}" for k, n in sorted(memory.items())) or "none"))
    print(f"  global loads of round constants or the diagonal: {constant_loads}")
    failures = []
    worst_ratio = 0.0
    for direction, kind in (("loads", ("LDG", "LD")), ("stores", ("STG", "ST"))):
        state = [r for r in reqs if r[0] in kind and r[2] in ("input", "output", "rows")]
        if not state:
            continue
        sectors = sum(r[3] for r in state)
        data = sum(r[4] for r in state)
        widths = ", ".join(f"{n} x {w}-bit" for w, n in sorted(collections.Counter(r[1] for r in state).items()))
        ratio = sectors / data
        worst_ratio = max(worst_ratio, ratio)
        print(f"  state {direction}: {widths}; at most {max(r[3] for r in state)} sectors per request, "
              f"{sectors} sectors for {data} of data ({ratio:.2f}x)")
    if args.opcodes:
        opcodes = collections.Counter(op for op, _, _ in executed)
        print("  opcodes: " + ", ".join(f"{op} {n}" for op, n in opcodes.most_common()))
    if limit is not None and len(executed) > limit:
        failures.append(f"{len(executed)} instructions, more than {limit}")
    if args.max_constant_loads is not None and constant_loads > args.max_constant_loads:
        failures.append(f"{constant_loads} global loads of constants, more than {args.max_constant_loads}")
    if args.max_sector_ratio is not None and worst_ratio > args.max_sector_ratio:
        failures.append(f"state accesses touch {worst_ratio:.2f}x the sectors of their data, "
                        f"more than {args.max_sector_ratio}x")
    local = sum(n for k, n in memory.items() if k.split(".")[0] in ("LDL", "STL"))
    if local:
        failures.append(f"{local} local memory accesses (a stack frame)")
    return [f"width {width}: {f}" for f in failures]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("library")
    p.add_argument("--arch", type=int, default=89)
    p.add_argument("--kernel", choices=("hash_many", "hash_2d", "compress_and_inject", "grind"), default="hash_many")
    p.add_argument("--rate", type=int, default=8, help="the matrix kernels' rate")
    p.add_argument("--row-len", type=int, help="columns of the matrix kernels' one matrix (default: the width)")
    p.add_argument("--width", type=int, action="append", help="default 16; repeatable")
    p.add_argument("--input-len", type=int, help="default: the width")
    p.add_argument("--output-len", type=int, default=8)
    p.add_argument("--alpha", type=int, default=5)
    p.add_argument("--mds", choices=("standard", "circulant"), default="standard")
    p.add_argument("--block", type=int, default=128, help="threads per block of the launch")
    p.add_argument("--max", action="append", default=[], metavar="WIDTH=COUNT",
                   help="fail when one thread of the width executes more than COUNT instructions")
    p.add_argument("--max-constant-loads", type=int)
    p.add_argument("--max-sector-ratio", type=float)
    p.add_argument("--cuobjdump")
    p.add_argument("--nvdisasm")
    p.add_argument("--opcodes", action="store_true")
    args = p.parse_args()
    limits = {int(w): int(n) for w, _, n in (item.partition("=") for item in args.max)}
    widths = args.width or [16]
    widths += [w for w in limits if w not in widths]
    cuobjdump = find_tool(args.cuobjdump, "cuobjdump")
    env = dict(os.environ)
    nvdisasm = args.nvdisasm or os.path.join(os.path.dirname(cuobjdump), "nvdisasm")
    if os.path.isfile(nvdisasm):
        env["NVDISASM_PATH"] = os.path.dirname(os.path.abspath(nvdisasm))
    listing = run_tool([cuobjdump, "--dump-resource-usage", "-arch", f"sm_{args.arch}", args.library], env)
    failures = []
    for width in widths:
        failures += measure(args, env, cuobjdump, listing, width, limits.get(width))
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()

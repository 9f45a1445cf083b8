#!/usr/bin/env python3
"""Fails when a kernel instance needs a stack frame or local memory, or
falls short of its occupancy.

Reads the resource usage of every kernel in the machine code of the built
library (`cuobjdump --dump-resource-usage`), for each requested architecture.
A state that falls out of registers is spilled to the stack frame, so every
kernel must report a stack of 0 bytes and no local memory. From its
registers and shared memory, blocks of --threads threads, and the
multiprocessor's limits, each kernel's theoretical occupancy must reach its
target: for the fixed variants three quarters of the threads a
multiprocessor holds up to width 16 and half beyond, for the kernels over
the record (the fallback for tables too long for a launch's parameters) half
and three eighths. Each requested architecture must be present as machine
code in the library.
"""
import argparse
import os
import re
import subprocess
import sys

ARCH = re.compile(r"^arch = sm_(\d+)")
FUNCTION = re.compile(r"^\s*Function (\S+):")
USAGE = re.compile(r"REG:(\d+) STACK:(\d+) SHARED:(\d+) LOCAL:(\d+)")
WIDTH = re.compile(r"poseidon2::\w+_kernel<[^,]+, (\d+)")

# Per compute capability: resident threads, resident blocks and shared memory
# (bytes) per multiprocessor; every one has 65536 registers, allocated per
# warp in units of 256, and reserves 1 KiB of shared memory per block from
# compute capability 8.0 on.
MULTIPROCESSOR = {
    "75": (1024, 16, 64 << 10),
    "80": (2048, 32, 164 << 10),
    "86": (1536, 16, 100 << 10),
    "87": (1536, 16, 164 << 10),
    "89": (1536, 24, 100 << 10),
    "90": (2048, 32, 228 << 10),
}


def occupancy(arch, regs, shared, threads):
    """Resident threads over the most a multiprocessor holds, for blocks of `threads`."""
    max_threads, max_blocks, max_shared = MULTIPROCESSOR[arch]
    warps = -(-threads // 32)
    regs_per_warp = -(-regs * 32 // 256) * 256
    by_regs = (65536 // regs_per_warp) // warps if regs_per_warp else max_blocks
    reserved = 1024 if int(arch) >= 80 else 0
    by_shared = max_shared // (shared + reserved) if shared + reserved else max_blocks
    blocks = min(max_blocks, max_threads // threads, by_regs, by_shared)
    return blocks * threads / max_threads


def target(pretty):
    """The occupancy a kernel instance must reach, from its demangled name."""
    width = int(WIDTH.search(pretty).group(1))
    if "VariantConstants" in pretty:
        return 0.75 if width <= 16 else 0.5
    return 0.5 if width <= 16 else 0.375


def demangle(names):
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
        return out.stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return names


def resource_usage(cuobjdump, binary):
    """{arch: {kernel: (registers, stack, local)}} of the ELF sections of `binary`."""
    done = subprocess.run([cuobjdump, "--dump-resource-usage", binary], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"cuobjdump failed for {binary}:\n{done.stderr}")
    per_arch = {}
    elf = False
    arch = function = None
    for line in done.stdout.splitlines():
        if line.startswith("Fatbin "):
            # Machine code ("elf") has resource usage; PTX ("ptx") has none.
            elf = line.startswith("Fatbin elf")
            arch = function = None
        elif elf and (m := ARCH.match(line)):
            arch = m.group(1)
            per_arch.setdefault(arch, {})
        elif m := FUNCTION.match(line):
            function = m.group(1)
        elif arch and function and (m := USAGE.search(line)):
            # A kernel instantiated in several objects appears once per object.
            per_arch[arch][function] = tuple(int(g) for g in m.groups())
            function = None
    return per_arch


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cuobjdump", required=True)
    parser.add_argument("--arch", action="append", required=True, help="compute capability, e.g. 75")
    parser.add_argument("--expect", type=int, required=True, help="kernel instances per architecture")
    parser.add_argument("--threads", type=int, default=128, help="threads per block of the launches")
    parser.add_argument("binaries", nargs="+", help="library or object files built by nvcc")
    args = parser.parse_args()
    if not os.path.isfile(args.cuobjdump):
        sys.exit(f"cuobjdump not found ({args.cuobjdump}): install the PyPI wheel nvidia-cuda-cuobjdump "
                 "into build/tools/cuda as scripts/test.sh does, or configure with -DM31_CUOBJDUMP=<path>")

    per_arch = {}
    for binary in args.binaries:
        for arch, kernels in resource_usage(args.cuobjdump, binary).items():
            per_arch.setdefault(arch, {}).update(kernels)

    failures = []
    for arch in args.arch:
        kernels = per_arch.get(arch, {})
        names = sorted(kernels)
        for name, pretty in zip(names, demangle(names)):
            regs, stack, shared, local = kernels[name]
            resident = occupancy(arch, regs, shared, args.threads) if arch in MULTIPROCESSOR else None
            shown = f"{resident:.0%}" if resident is not None else "?"
            print(f"sm_{arch} {regs:>4} registers  shared {shared:>5}  occupancy {shown:>4}  stack {stack}  "
                  f"local {local}  {pretty}")
            if stack or local:
                failures.append(f"sm_{arch} {pretty}: stack frame {stack} bytes, local memory {local} bytes")
            if resident is not None and resident < target(pretty):
                failures.append(f"sm_{arch} {pretty}: occupancy {resident:.1%}, below {target(pretty):.1%}")
        if arch not in per_arch:
            failures.append(f"sm_{arch}: no machine code in {' '.join(args.binaries)} "
                            f"(CMAKE_CUDA_ARCHITECTURES must include {arch}-real)")
        elif len(kernels) != args.expect:
            failures.append(f"sm_{arch}: {len(kernels)} kernel instances found, expected {args.expect}")
    if failures:
        print("\n".join(["FAILED:"] + failures))
        return 1
    print(f"all {args.expect} kernel instances keep their state in registers and reach their occupancy on " +
          ", ".join(f"sm_{a}" for a in args.arch))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when a kernel instance needs a stack frame or spills registers.

Compiles the library sources that instantiate the kernels for each requested
architecture with `ptxas -v` and reads its resource report. A state that
falls out of registers into local memory shows up as a stack frame or as
spill stores/loads; every kernel must report zero for all three.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

ENTRY = re.compile(r"Compiling entry function '(\S+)' for '(sm_\d+)'")
PROPS = re.compile(r"Function properties for (\S+)")
FRAME = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
REGS = re.compile(r"Used (\d+) registers")


def demangle(names):
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
        return out.stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return names


def report(nvcc, includes, source, arch):
    with tempfile.TemporaryDirectory() as tmp:
        cmd = [nvcc, "-cubin", "-x", "cu", "-std=c++17", "--expt-relaxed-constexpr", f"-arch=sm_{arch}",
               "-Xptxas", "-v", "-DM31_BACKEND_CUDA=1", "-o", os.path.join(tmp, "out.cubin")]
        cmd += [f"-I{d}" for d in includes] + [source]
        done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"nvcc failed for {source} (sm_{arch}):\n{done.stderr}")
    kernels = {}
    current = None
    for line in done.stderr.splitlines():
        if m := ENTRY.search(line):
            current = m.group(1)
            kernels.setdefault(current, {})
        elif m := PROPS.search(line):
            current = m.group(1)
            kernels.setdefault(current, {})
        elif current and (m := FRAME.search(line)):
            kernels[current]["frame"] = tuple(int(g) for g in m.groups())
        elif current and (m := REGS.search(line)):
            kernels[current]["registers"] = int(m.group(1))
    return {name: info for name, info in kernels.items() if "frame" in info}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nvcc", required=True)
    parser.add_argument("--include", action="append", default=[])
    parser.add_argument("--arch", action="append", required=True)
    parser.add_argument("--expect", type=int, required=True, help="kernel instances per architecture")
    parser.add_argument("sources", nargs="+")
    args = parser.parse_args()

    jobs = [(s, a) for a in args.arch for s in args.sources]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(jobs)) as pool:
        results = list(pool.map(lambda job: report(args.nvcc, args.include, *job), jobs))

    failures = []
    per_arch = {a: {} for a in args.arch}
    for (source, arch), kernels in zip(jobs, results):
        per_arch[arch].update(kernels)
    for arch, kernels in per_arch.items():
        names = sorted(kernels)
        for name, pretty in zip(names, demangle(names)):
            frame, stores, loads = kernels[name]["frame"]
            regs = kernels[name].get("registers", "?")
            print(f"sm_{arch} {regs:>4} registers  stack {frame}  spill {stores}/{loads}  {pretty}")
            if frame or stores or loads:
                failures.append(f"sm_{arch} {pretty}: stack frame {frame}, spill stores {stores}, loads {loads}")
        if len(kernels) != args.expect:
            failures.append(f"sm_{arch}: {len(kernels)} kernel instances reported, expected {args.expect}")
    if failures:
        print("\n".join(["FAILED:"] + failures))
        return 1
    print(f"all {args.expect} kernel instances keep their state in registers on " +
          ", ".join(f"sm_{a}" for a in args.arch))
    return 0


if __name__ == "__main__":
    sys.exit(main())

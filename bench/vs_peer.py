#!/usr/bin/env python3
"""Measures this library against the Plonky3 peer binaries, row by row of the
performance targets: both sides pinned with taskset to the same CPUs, run in
turn (the order flips every repeat), best and median of each side, and the
ratio of the bests and of the medians.

usage: bench/vs_peer.py [--build DIR] [--peer DIR] [--repeats N] [--core C]
                        [--simd avx512|avx2|both] [--python PY] [--rows NAMES]

--build: a build folder of the default configuration (its bench/test_m31 and
backends/cpu/bench_*; default build). --peer: the folder of p3-peer-bench-*
and p3-mmcs-par-* (default ../shared/peer beside the repository). One-core
rows run on CPU --core (default: the first one allowed), all-core rows on the
first 15 allowed CPUs against 15 peer threads. --simd: the AVX-512 path against
the -avx512 peer, M31_SIMD=avx2 against the -avx2 peer, or both (default: both
where the CPU has AVX-512F). --python: an interpreter that imports numpy and
m31_poseidon2 (default python3; without an installed package, the repository's
package runs over the build's library). --rows: a comma-separated subset
of the row keys printed in the first column. A row whose binary, package or CPU
count is missing is skipped with the reason. It is a measuring tool: the
machine should be otherwise idle, and the figures are only as good as that.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
ALL_CORES = 15


class Skip(Exception):
    """A row cannot be measured here; the message says why."""


def pinned(cpus, cmd, env=None, stderr_too=False):
    """Runs cmd under taskset -c cpus; its standard output (and error)."""
    full = ["taskset", "-c", ",".join(map(str, cpus))] + [str(c) for c in cmd]
    proc = subprocess.Popen(full, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, **(env or {})})
    out, err = proc.communicate()
    if proc.returncode != 0:
        last = (err.strip().splitlines() or [""])[-1]
        raise Skip(f"{Path(str(cmd[0])).name} failed ({proc.returncode}): {last[:200]}")
    return out + err if stderr_too else out


def max_rss_bytes(cpus, cmd, env=None):
    """Peak resident memory of one run of cmd (its own process only)."""
    full = ["taskset", "-c", ",".join(map(str, cpus))] + [str(c) for c in cmd]
    proc = subprocess.Popen(full, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env={**os.environ, **(env or {})})
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        raise Skip(f"{Path(str(cmd[0])).name} failed")
    return usage.ru_maxrss * 1024


def need(path):
    if not Path(path).is_file():
        raise Skip(f"{path} is missing")
    return path


class Ours:
    """The build's binaries, run with the SIMD path of one pass."""

    def __init__(self, build, env):
        self.build = Path(build)
        self.env = env

    def bench(self, name):
        return need(self.build / "backends" / "cpu" / name)

    def gbench(self, name, pattern, cpus, key):
        """One Google Benchmark row: its counter `key`, or its real time in seconds."""
        out = pinned(cpus, [self.bench(name), f"--benchmark_filter={pattern}", "--benchmark_min_time=0.5",
                            "--benchmark_format=json"], self.env)
        rows = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
        if len(rows) != 1:
            raise Skip(f"{name}: {len(rows)} rows match {pattern}")
        row = rows[0]
        if key == "seconds":
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[row["time_unit"]]
            return row["real_time"] * scale
        return row[key]

    def hash_many(self, log2, cpus, buffers, workers="all_cores", plonky3_set=False):
        family = "hash_many/plonky3" if plonky3_set else "hash_many"
        return self.gbench("bench_hash_many", rf"^{family}/T16/n2\^{log2}/{workers}/block/{buffers}/", cpus,
                           "states")

    def small_call_us(self, log2, cpus):
        return 1e6 * self.gbench("bench_hash_many", rf"^hash_many/T16/n2\^{log2}/all_cores/block/host/", cpus,
                                 "seconds")

    def path(self, width, cpus, plonky3_set=True):
        family = "path_shift_diagonal" if plonky3_set else "path"
        return self.gbench("bench_packed_permutation", f"^{family}/T{width}$", cpus, "items_per_second")

    def commit_rows(self, cpus):
        return self.gbench("bench_merkle", r"^commit/2\^20x16/plonky3/all_cores/", cpus, "rows")

    def driver(self, cpus):
        # The driver prints its throughput on standard error.
        out = pinned(cpus, [need(self.build / "bench" / "test_m31"), 20, 3], self.env, stderr_too=True)
        match = re.search(r"Throughput: ([0-9.e+]+) states/s", out)
        if not match:
            raise Skip("test_m31 printed no throughput")
        return float(match.group(1))

    def rss_ratio_hash_many(self, cpus):
        input_bytes = (1 << 22) * 16 * 4
        return max_rss_bytes(cpus, [need(self.build / "bench" / "test_m31"), 22, 0], self.env) / input_bytes

    def rss_ratio_commit(self, cpus):
        input_bytes = (1 << 20) * 16 * 4
        cmd = [self.bench("bench_merkle"), r"--benchmark_filter=^commit/2\^20x16/plonky3/all_cores/",
               "--benchmark_min_time=0.01"]
        return max_rss_bytes(cpus, cmd, self.env) / input_bytes


PYTHON_CALL = """
import sys, time, numpy as np, m31_poseidon2
a = (np.arange((1 << 20) * 16, dtype=np.uint64) % 2147483647).astype(np.uint32).reshape(1 << 20, 16)
with m31_poseidon2.Hasher(width=16) as h:
    h.hash_many(a, output_len=1)
    best = min((lambda t: (h.hash_many(a, output_len=1), time.perf_counter() - t)[1])(time.perf_counter())
               for _ in range(5))
print((1 << 20) / best)
"""


def staged_package(build, folder):
    """The repository's Python package over the build's library, in folder:
    for an interpreter that has numpy but no installed m31_poseidon2."""
    lib_dir = Path(build) / "backends" / "cpu"
    libraries = sorted(lib_dir.glob("libm31_poseidon2.so*"))
    if not libraries:
        raise Skip(f"no libm31_poseidon2.so in {lib_dir}")
    package = Path(folder) / "m31_poseidon2"
    shutil.copytree(REPO / "python" / "m31_poseidon2", package)
    (package / "lib").mkdir(exist_ok=True)
    for library in libraries:
        (package / "lib" / library.name).symlink_to(library.resolve())
    # The package reads its version from its metadata, as installed.
    version = re.search(r"project\(\S+\s+VERSION\s+([0-9.]+)", (REPO / "CMakeLists.txt").read_text()).group(1)
    info = Path(folder) / f"m31_poseidon2-{version}.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: m31_poseidon2\nVersion: {version}\n")
    return folder


def python_rate(python, build, cpus, env):
    def run(extra):
        return pinned(cpus, [python, "-c", PYTHON_CALL], {**env, **extra})
    try:
        probe = subprocess.run([python, "-c", "import numpy"], capture_output=True)
    except FileNotFoundError:
        raise Skip(f"no interpreter {python}")
    if probe.returncode != 0:
        raise Skip(f"{python} has no numpy (--python names one that has)")
    installed = subprocess.run([python, "-c", "import m31_poseidon2"], capture_output=True).returncode == 0
    if installed:
        return float(run({}).split()[-1])
    with tempfile.TemporaryDirectory() as folder:
        return float(run({"PYTHONPATH": staged_package(build, folder)}).split()[-1])


class Peer:
    def __init__(self, folder, isa):
        self.folder = Path(folder)
        self.isa = isa

    def exe(self, name):
        return need(self.folder / f"{name}-{self.isa}")

    def permutations(self, width, threads, cpus):
        out = pinned(cpus, [self.exe("p3-peer-bench"), "--secs", 0.5, "--repeats", 3, "--threads", threads,
                            "--width", width, "--variant", "packed"])
        match = re.search(rf"^{width} packed\d+ {threads} ([0-9.]+) M/s", out, re.M)
        if not match:
            raise Skip("p3-peer-bench printed no rate")
        return float(match.group(1)) * 1e6

    def commit_rows(self, threads, cpus):
        out = pinned(cpus, [self.exe("p3-mmcs-par"), "--threads", threads, "--repeats", 3])
        match = re.search(r"-> ([0-9]+) rows/s \(median\)", out)
        if not match:
            raise Skip("p3-mmcs-par printed no rate")
        return float(match.group(1))


def alternate(a, b, repeats):
    """Runs a and b in turn, repeats times each, flipping the order each time."""
    xs, ys = [], []
    for r in range(repeats):
        for f, out in ((a, xs), (b, ys)) if r % 2 == 0 else ((b, ys), (a, xs)):
            out.append(f())
    return xs, ys


def fmt(v):
    for scale, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(v) >= scale:
            return f"{v / scale:.3g}{suffix}"
    return f"{v:.3g}"


def rows_of(ours, peer, one, many, args):
    """(key, title, target, side A, side B, how B relates to A, lower_is_better)."""
    hm = ours.hash_many
    return [
        ("hm_vs_path", "hash_many 2^16 one core host / packed path, built-in set", ">= 0.95",
         lambda: hm(16, one, "host"), lambda: ours.path(16, one, plonky3_set=False), "ratio"),
        ("hm_1core", "hash_many 2^16 one core host, Plonky3's set, vs peer width 16", ">= 1.15",
         lambda: hm(16, one, "host", plonky3_set=True), lambda: peer.permutations(16, 1, one), "ratio"),
        ("path16", "packed path width 16, Plonky3's set, one core vs peer", ">= 1.25",
         lambda: ours.path(16, one), lambda: peer.permutations(16, 1, one), "ratio"),
        ("path24", "packed path width 24, Plonky3's set, one core vs peer", ">= 1.3",
         lambda: ours.path(24, one), lambda: peer.permutations(24, 1, one), "ratio"),
        ("hm20_device", "hash_many 2^20 all cores device, Plonky3's set, vs peer 15 threads", ">= 1.1",
         lambda: hm(20, many, "device", plonky3_set=True), lambda: peer.permutations(16, ALL_CORES, many), "ratio"),
        ("hm20_host", "hash_many 2^20 all cores host, Plonky3's set, vs peer 15 threads", ">= 1.0",
         lambda: hm(20, many, "host", plonky3_set=True), lambda: peer.permutations(16, ALL_CORES, many), "ratio"),
        ("scale20", "scaling 1 -> 15 CPUs, hash_many 2^20 device", ">= 13x",
         lambda: hm(20, many, "device"), lambda: hm(20, one, "device"), "ratio"),
        ("scale16", "scaling 1 -> 15 CPUs, hash_many 2^16 device", ">= 10x",
         lambda: hm(16, many, "device"), lambda: hm(16, one, "device"), "ratio"),
        ("driver", "driver test_m31 20 3 (built-in set) vs peer 15 threads", ">= 1.0",
         lambda: ours.driver(many), lambda: peer.permutations(16, ALL_CORES, many), "ratio"),
        ("small1", "1-state call, host buffers, us: one CPU / 15 CPUs", "<= 5 us above hashing",
         lambda: ours.small_call_us(0, one), lambda: ours.small_call_us(0, many), "both"),
        ("small16", "16-state call, host buffers, us: one CPU / 15 CPUs", "<= 5 us above hashing",
         lambda: ours.small_call_us(4, one), lambda: ours.small_call_us(4, many), "both"),
        ("rss", "peak RSS / input: hash_many host 2^22 x 16 (driver) / commit 2^20 x 16", "<= 2.2 / <= 3.0",
         lambda: ours.rss_ratio_hash_many(many), lambda: ours.rss_ratio_commit(many), "both"),
        ("python", "Python hash_many 2^20 x 16, 15 CPUs, vs the C call (host)", "<= +5 %",
         lambda: python_rate(args.python, ours.build, many, ours.env), lambda: hm(20, many, "host"), "percent"),
        ("merkle", "Merkle commit 2^20 x 16 all cores vs p3-mmcs-par 15 threads", ">= 2.0",
         lambda: ours.commit_rows(many), lambda: peer.commit_rows(ALL_CORES, many), "ratio"),
    ]


def report(title, target, xs, ys, relation):
    bx, by, mx, my = max(xs), max(ys), statistics.median(xs), statistics.median(ys)
    if relation == "both":
        # Side B is the second figure of the row, not a reference; lower is better.
        bx, by = min(xs), min(ys)
        return f"{title}: {bx:.3g} / {by:.3g} (best), {mx:.3g} / {my:.3g} (median); target {target}"
    if relation == "percent":
        return (f"{title}: {100 * (by / bx - 1):+.1f} % (best), {100 * (my / mx - 1):+.1f} % (median); "
                f"{fmt(bx)} vs {fmt(by)} states/s; target {target}")
    return (f"{title}: {bx / by:.2f} (best), {mx / my:.2f} (median); ours {fmt(bx)} / {fmt(mx)}, "
            f"other {fmt(by)} / {fmt(my)} (best / median); target {target}")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(REPO / "build"))
    parser.add_argument("--peer", default=str(REPO.parent / "shared" / "peer"))
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--core", type=int, default=None)
    parser.add_argument("--simd", choices=["avx512", "avx2", "both"], default=None)
    parser.add_argument("--python", default="python3")
    parser.add_argument("--rows", default="")
    args = parser.parse_args()

    allowed = sorted(os.sched_getaffinity(0))
    one = [args.core if args.core is not None else allowed[0]]
    many = allowed[:ALL_CORES]
    has_avx512 = "avx512f" in Path("/proc/cpuinfo").read_text().split()
    passes = {"avx512": ["avx512"], "avx2": ["avx2"], "both": ["avx512", "avx2"]}[
        args.simd or ("both" if has_avx512 else "avx2")]
    wanted = set(filter(None, args.rows.split(",")))
    load = os.getloadavg()[0]
    print(f"CPUs: one-core rows on {one[0]}, all-core rows on {len(many)} of {len(allowed)} allowed; "
          f"load average {load:.1f}; {args.repeats} alternating runs per side")
    for isa in passes:
        if isa == "avx512" and not has_avx512:
            print("\n[avx512] skipped: the CPU has no AVX-512F")
            continue
        ours = Ours(args.build, {} if isa == "avx512" else {"M31_SIMD": "avx2"})
        peer = Peer(args.peer, isa)
        print(f"\n[{isa}] ours {'(default path)' if isa == 'avx512' else 'M31_SIMD=avx2'} "
              f"vs the -{isa} peer")
        for key, title, target, a, b, relation in rows_of(ours, peer, one, many, args):
            if wanted and key not in wanted:
                continue
            try:
                if len(many) < ALL_CORES and key not in ("hm_vs_path", "hm_1core", "path16", "path24"):
                    raise Skip(f"needs {ALL_CORES} CPUs, {len(many)} allowed")
                xs, ys = alternate(a, b, args.repeats)
                print(f"{key:12} {report(title, target, xs, ys, relation)}", flush=True)
            except Skip as e:
                print(f"{key:12} {title}: skipped: {e}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Distributed commits over 1, 2 and 4 Ray actors against one Tree.commit in
this process, at the same CPU budget: the one process runs CPUS workers, each
of k actors CPUS/k. Two sets: 2^LOG x 16 and a mixed one (2^LOG x 8,
2^(LOG-1) x 16, 2^(LOG-3) x 64 and a 2 x 8 matrix, which 4 parts inject on
top). The matrices are .npy files the actors read by row range. Run through
scripts/loopback_ray.sh (a two-node cluster in a loopback-only namespace;
each node must hold one actor of CPUS):

  NUM_CPUS=CPUS bash scripts/loopback_ray.sh PYTHON bench/distributed_commit.py [LOG (22)] [CPUS (8)] [RUNS (3)]

The one process is timed twice: warm (best of RUNS in this process, whose
buffers the library's allocator then hands back already mapped) and its
first commit (a fresh process, whose buffers are new, as an actor's are).
Every variant runs once per round, RUNS rounds. For each set and actor
count, the best run (of the cold and of the warm figure apart): the whole
call ("cold": actors started, parts committed, top finished), its stages
("start": until every actor is up; "warm": from then until the root, which
is what a cluster whose actors are running pays; the slowest actor's own
commit and the reading of its rows in it; the top on the driver), and the
rates of one process over them. Then a `distributed.Pool` of each actor
count commits RUNS + 1 times, each tree closed before the next, the one
process committing RUNS times between them: the best of the later commits
(the whole call, on actors that are running and whose memory a closed tree
left them), which is what a prover committing many traces pays, and the
rate of the best of the one process's commits alongside over it."""
import os
import subprocess
import sys
import tempfile
import time

if sys.argv[1:2] == ["--fresh"]:
    # One commit of the .npy files given, in this fresh process, from memory:
    # the first commit of a process, whose buffers are new to it, as an
    # actor's is.
    import numpy as np

    from m31_poseidon2 import Hasher, Tree
    matrices = [np.load(p) for p in sys.argv[2:]]
    with Hasher(width=16, rate=8) as h:
        start = time.perf_counter()
        Tree.commit(matrices, hasher=h, layout="plonky3").close()
        print(time.perf_counter() - start)
    sys.exit(0)

log_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 22
cpus = int(sys.argv[2]) if len(sys.argv) > 2 else 8
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
os.environ["M31_CPU_WORKERS"] = str(cpus)  # read by the library's first commit here and in --fresh

import numpy as np  # noqa: E402
import ray  # noqa: E402

from m31_poseidon2 import Hasher, Tree, distributed  # noqa: E402

rows = 1 << log_rows
P = 2**31 - 1
SETS = {
    f"2^{log_rows} x 16": [(rows, 16)],
    "mixed": [(rows, 8), (rows // 2, 16), (rows // 8, 64), (2, 8)],
}


def best(results):
    """The run with the smallest "total"."""
    return min(results, key=lambda r: r["total"])


def one_process(matrices, hasher):
    start = time.perf_counter()
    with Tree.commit(matrices, hasher=hasher, layout="plonky3") as tree:
        root = tree.root
    return {"total": time.perf_counter() - start, "root": root}


def fresh_process(paths):
    seconds = subprocess.run([sys.executable, __file__, "--fresh", *paths], check=True, capture_output=True,
                             text=True).stdout
    return {"total": float(seconds)}


def options(actors):
    return {"num_cpus": cpus // actors, "scheduling_strategy": "SPREAD"}


def spread(sources, actors, hasher):
    start = time.perf_counter()
    with distributed.commit(sources, parts=actors, hasher=hasher, layout="plonky3",
                            actor_options=options(actors)) as tree:
        total = time.perf_counter() - start
        t = tree.timings
        slowest = max(range(actors), key=lambda k: t["parts"][k])
        return {"total": total, "start": t["start"], "warm": t["commit"] + t["top"], "slowest": t["parts"][slowest],
                "read": t["reads"][slowest], "top": t["top"], "root": tree.root}


def pooled(pool, sources, hasher):
    """One commit on a running pool, its tree closed after."""
    start = time.perf_counter()
    with pool.commit(sources, hasher=hasher, layout="plonky3") as tree:
        return {"total": time.perf_counter() - start, "slowest": max(tree.timings["parts"]), "root": tree.root}


rng = np.random.default_rng(1)
ray.init(address=os.environ["M31_RAY_ADDRESS"], log_to_driver=False)
print(f"load average at the start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
with Hasher(width=16, rate=8) as hasher, \
        tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR", "/tmp")) as folder:
    for name, shapes in SETS.items():
        matrices = [rng.integers(0, P, size=shape, dtype=np.uint32) for shape in shapes]
        paths = [os.path.join(folder, f"{name}-{m}.npy") for m in range(len(matrices))]
        for path, a in zip(paths, matrices):
            np.save(path, a)
        sources = [distributed.npy(path) for path in paths]
        # Rounds of every variant one after the other, so that a change in
        # the machine's load meets them all alike.
        runs_of = {"one": [], "first": [], 1: [], 2: [], 4: []}
        for _ in range(runs):
            runs_of["one"].append(one_process(matrices, hasher))
            runs_of["first"].append(fresh_process(paths))
            for actors in (1, 2, 4):
                runs_of[actors].append(spread(sources, actors, hasher))
        # A pool per actor count, its first commit not counted: every later
        # one reuses the memory of the tree closed before it. The one process
        # commits between them, so that both meet the same load.
        pools = {}
        for actors in (1, 2, 4):
            with distributed.Pool(actors, actor_options=options(actors)) as pool:
                pooled(pool, sources, hasher)
                pools[actors] = ([], [])
                for _ in range(runs):
                    pools[actors][0].append(one_process(matrices, hasher))
                    pools[actors][1].append(pooled(pool, sources, hasher))
        one, first = best(runs_of["one"]), best(runs_of["first"])
        print(f"{name}: one process, {cpus} workers: {one['total']:.2f} s (its first commit: {first['total']:.2f} s)")
        for actors in (1, 2, 4):
            cold = best(runs_of[actors])
            r = min(runs_of[actors], key=lambda x: x["warm"])
            same = all(np.array_equal(x["root"], one["root"]) for x in runs_of[actors])
            print(f"{name}: {actors} actor(s) of {cpus // actors} workers: cold {cold['total']:.2f} s "
                  f"(start {cold['start']:.2f} s); warm {r['warm']:.2f} s (slowest actor {r['slowest']:.2f} s, "
                  f"reading its rows {r['read']:.2f} s of it, "
                  f"top {r['top'] * 1000:.1f} ms); rate over one process: warm {one['total'] / r['warm']:.2f}x "
                  f"(against its first commit {first['total'] / r['warm']:.2f}x), "
                  f"cold {one['total'] / cold['total']:.2f}x; roots {'equal' if same else 'DIFFER'}")
        for actors in (1, 2, 4):
            alongside, r = best(pools[actors][0]), best(pools[actors][1])
            same = all(np.array_equal(x["root"], one["root"]) for x in pools[actors][1])
            print(f"{name}: a running pool of {actors} actor(s), later commits: {r['total']:.2f} s (slowest actor "
                  f"{r['slowest']:.2f} s), one process alongside {alongside['total']:.2f} s: rate over it "
                  f"{alongside['total'] / r['total']:.2f}x; roots {'equal' if same else 'DIFFER'}")
        del matrices

"""Wall time of committing one 2^LOG x 16 matrix (a .npy file) over 1, 2 and 4
Ray actors against one Tree.commit in this process, at the same CPU budget:
the one process uses CPUS workers, each of k actors CPUS/k (a node must hold
one actor of CPUS, hence NUM_CPUS=CPUS). Run through scripts/loopback_ray.sh
(a two-node cluster in a loopback-only namespace):

  NUM_CPUS=CPUS bash scripts/loopback_ray.sh PYTHON bench/distributed_commit.py [LOG (22)] [CPUS (4)]

Prints one line per run: seconds, and whether the root equals one commit's."""
import os
import sys
import tempfile
import time

log_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 22
cpus = int(sys.argv[2]) if len(sys.argv) > 2 else 4
os.environ["M31_CPU_WORKERS"] = str(cpus)  # read by the library's first commit

import numpy as np  # noqa: E402
import ray  # noqa: E402

from m31_poseidon2 import Tree, distributed  # noqa: E402

rows = 1 << log_rows
a = np.random.default_rng(1).integers(0, 2**31 - 1, size=(rows, 16), dtype=np.uint32)
with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR", "/tmp")) as folder:
    path = os.path.join(folder, "m.npy")
    np.save(path, a)
    start = time.perf_counter()
    root = Tree.commit([a]).root
    print(f"one process, {cpus} workers: {time.perf_counter() - start:.2f} s")
    del a
    ray.init(address=os.environ["M31_RAY_ADDRESS"], log_to_driver=False)
    for actors in (1, 2, 4):
        start = time.perf_counter()
        with distributed.commit([distributed.npy(path)], parts=actors,
                                actor_options={"num_cpus": cpus // actors, "scheduling_strategy": "SPREAD"}) as tree:
            took = time.perf_counter() - start
            same = np.array_equal(tree.root, root)
        print(f"{actors} actor(s), {cpus // actors} workers each: {took:.2f} s, root {'equal' if same else 'DIFFERS'}")

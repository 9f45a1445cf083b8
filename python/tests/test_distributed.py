"""Commits over a Ray cluster (started by scripts/loopback_ray.sh inside
a loopback-only network namespace, address in M31_RAY_ADDRESS) against one
Tree.commit: roots and openings in both layouts from .npy and function
sources on two nodes, a part's actor killed mid-commit, restarts used up,
refused input, and a pool's actors holding two trees. Skipped where no
cluster was started."""
import ipaddress
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

ray = pytest.importorskip("ray")
if not os.environ.get("M31_RAY_ADDRESS"):
    pytest.skip("no Ray cluster (scripts/loopback_ray.sh starts one)", allow_module_level=True)

from m31_poseidon2 import Hasher, RefusedInput, Tree, distributed, verify  # noqa: E402

# The sources' functions travel with their helpers: workers cannot import this file.
ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])

VECTORS = Path(__file__).resolve().parents[2] / "tests" / "vectors"
PARAMS = json.loads((VECTORS / "external_m31_w16.json").read_text())
MMCS = {c["name"]: c for c in json.loads((VECTORS / "plonky3_mmcs_w16.json").read_text())["cases"]}
P = 2**31 - 1
CASE_E = [(h, w) for w, h in MMCS["e"]["matrices"]]  # 256x8, 64x5, 64x3, 16x20, 4x1


def matrices_of(shapes):
    return [((1000003 * m + 7919 * np.arange(h)[:, None] + np.arange(w)[None, :]) % P).astype(np.uint32)
            for m, (h, w) in enumerate(shapes)]


@pytest.fixture(scope="module", autouse=True)
def cluster():
    ray.init(address=os.environ["M31_RAY_ADDRESS"], log_to_driver=False)
    yield
    ray.shutdown()


@pytest.fixture(scope="module")
def p3():
    return Hasher.from_params(PARAMS, rate=8)


def sources_npy(matrices, folder):
    paths = []
    for m, a in enumerate(matrices):
        paths.append(folder / f"m{m}.npy")
        np.save(paths[-1], a)
    return [distributed.npy(p) for p in paths]


def part_rows(shapes, part, parts):
    """What a function source gives: the part's rows, or a short matrix whole."""
    out = []
    for a in matrices_of(shapes):
        h = a.shape[0] // parts
        out.append(a if a.shape[0] < parts else a[part * h:(part + 1) * h])
    return out


def sources_function(matrices, _):
    shapes = [a.shape for a in matrices]
    return [distributed.function(lambda part, parts: part_rows(shapes, part, parts), shapes)]


@pytest.mark.parametrize("make_sources", [sources_npy, sources_function], ids=["npy", "function"])
@pytest.mark.parametrize("layout, shapes, parts", [
    ("plonky3", CASE_E, 2), ("plonky3", CASE_E, 16), ("native", [(16, 5), (4, 13), (16, 2), (1, 7)], 4),
])
def test_roots_and_openings_equal_one_commit(p3, tmp_path, make_sources, layout, shapes, parts):
    hasher, d = (p3, 8) if layout == "plonky3" else (Hasher(width=12, rate=6), 4)
    matrices = matrices_of(shapes)
    whole = Tree.commit(matrices, hasher=hasher, layout=layout, digest_len=d)
    with distributed.commit(make_sources(matrices, tmp_path), parts=parts, hasher=hasher, layout=layout,
                            digest_len=d, actor_options={"num_cpus": 0.25, "scheduling_strategy": "SPREAD"}) as tree:
        np.testing.assert_array_equal(tree.root, whole.root)
        if parts == 2:  # SPREAD puts the two parts on the two nodes
            assert len({node for node, _ in tree.placement()}) == 2
        leaves = list(range(0, shapes[0][0], 7))
        for leaf, (rows, siblings) in zip(leaves, tree.open_many(leaves)):
            want_rows, want_siblings = whole.open(leaf)
            assert [r.tolist() for r in rows] == [r.tolist() for r in want_rows]
            np.testing.assert_array_equal(siblings, want_siblings)
            assert verify(tree.root, leaf, rows, siblings, shapes, params=PARAMS if layout == "plonky3" else None,
                          width=hasher.width, rate=hasher.rate, layout=layout, digest_len=d)


def slow_source(shapes, marker):
    """Part 1 writes its pid and sleeps on its first start; after a restart
    (the marker has the pid) it returns at once. The source carries 4 MiB,
    more than Ray passes inline: what the actors are built from then lives in
    the object store, where it must outlast the killed actor."""
    ballast = np.zeros(1 << 20, np.uint32)

    def rows(part, parts):
        assert ballast.size
        if part == 1 and not os.path.exists(marker + ".done"):
            with open(marker, "w") as f:
                f.write(str(os.getpid()))
            os.rename(marker, marker + ".pid")
            open(marker + ".done", "w").close()
            time.sleep(30)
        return part_rows(shapes, part, parts)
    return [distributed.function(rows, shapes)]


def kill_when_started(marker):
    for _ in range(600):
        if os.path.exists(marker + ".pid"):
            os.kill(int(Path(marker + ".pid").read_text()), signal.SIGKILL)
            return
        time.sleep(0.05)
    raise AssertionError("part 1 never started")


@pytest.mark.parametrize("restarts", [1, 0])
def test_an_actor_killed_mid_commit(p3, tmp_path, restarts):
    import threading
    marker = str(tmp_path / "part1")
    killer = threading.Thread(target=kill_when_started, args=(marker,))
    killer.start()
    try:
        if restarts:
            with distributed.commit(slow_source(CASE_E, marker), parts=4, hasher=p3, layout="plonky3",
                                    max_restarts=restarts) as tree:
                np.testing.assert_array_equal(tree.root, MMCS["e"]["root"])
                assert verify(tree.root, 70, *tree.open(70), CASE_E, params=PARAMS, layout="plonky3")
                # Lost after the commit, part 2's actor commits its part again for the opening.
                os.kill(tree.placement()[2][1], signal.SIGKILL)
                assert verify(tree.root, 150, *tree.open(150), CASE_E, params=PARAMS, layout="plonky3")
        else:
            with pytest.raises(distributed.PartLost, match="part 1"):
                distributed.commit(slow_source(CASE_E, marker), parts=4, hasher=p3, layout="plonky3", max_restarts=0)
    finally:
        killer.join()


def test_refused_input(p3):
    good = distributed.function(lambda part, parts: matrices_of([(64, 4)])[0:1], [(64, 4)])
    bad = [
        (lambda part, parts: [np.zeros((32, 4), np.float64)], "array of integers"),
        (lambda part, parts: [np.zeros((16, 4), np.uint32)], "the part needs"),
        (lambda part, parts: [np.full((32, 4), P, np.uint32)], "not canonical"),
        (lambda part, parts: [], "gave 0 matrices"),
    ]
    with pytest.raises(RefusedInput, match="power of two"):
        distributed.commit([good], parts=3, hasher=p3, layout="plonky3")
    with pytest.raises(RefusedInput, match="more than the 64 rows"):
        distributed.commit([good], parts=128, hasher=p3, layout="plonky3")
    closed = Hasher(width=16, rate=8)
    closed.close()
    with pytest.raises(RefusedInput, match="open Hasher"):
        distributed.commit([good], parts=2, hasher=closed, layout="plonky3")
    for fn, text in bad:
        with pytest.raises(RefusedInput, match=rf"part [01]: .*{text}"):
            distributed.commit([distributed.function(fn, [(64, 4)])], parts=2, hasher=p3, layout="plonky3",
                               max_restarts=0)


def test_a_pool_holds_several_trees(p3):
    with distributed.Pool(2, actor_options={"num_cpus": 0.25}) as pool:
        first = pool.commit(sources_function(matrices_of([(64, 4), (2, 3)]), None), hasher=p3, layout="plonky3")
        second = pool.commit(sources_function(matrices_of([(32, 9)]), None), hasher=p3, layout="native")
        for tree, layout in ((first, "plonky3"), (second, "native")):
            whole = Tree.commit(matrices_of(tree.shapes), hasher=p3, layout=layout)
            np.testing.assert_array_equal(tree.root, whole.root)
            assert verify(tree.root, 21, *tree.open(21), tree.shapes, params=PARAMS, layout=layout)
        first.close()
        with pytest.raises(RefusedInput, match="closed"):
            first.open(0)
        # A lost actor recommits the part of the tree still open.
        os.kill(second.placement()[1][1], signal.SIGKILL)
        assert verify(second.root, 20, *second.open(20), second.shapes, params=PARAMS, layout="native")
    with pytest.raises(RefusedInput, match="pool is closed"):
        second.open(0)


def test_nothing_listens_beyond_loopback():
    # Last, so that the sockets of every actor started above are counted.
    listening = subprocess.run(["ss", "-ltnH"], check=True, capture_output=True, text=True).stdout.split("\n")
    addresses = [line.split()[3].rsplit(":", 1)[0].strip("[]") for line in listening if line.strip()]
    assert addresses
    for a in addresses:
        assert a not in ("*", "0.0.0.0", "::"), a
        ip = ipaddress.ip_address(a)
        assert (getattr(ip, "ipv4_mapped", None) or ip).is_loopback, a

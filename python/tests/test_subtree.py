"""Split commitments from Python against one Tree.commit of the whole set
(Plonky3's known roots included), one layer, the wide leaf hash, tree
records and the pickled hasher."""
import json
import pickle
from pathlib import Path

import numpy as np
import pytest

from m31_poseidon2 import Hasher, RefusedInput, Tree, verify
from m31_poseidon2 import subtree

VECTORS = Path(__file__).resolve().parents[2] / "tests" / "vectors"
MMCS = {c["name"]: c for c in json.loads((VECTORS / "plonky3_mmcs_w16.json").read_text())["cases"]}
PARAMS = json.loads((VECTORS / "external_m31_w16.json").read_text())
P = 2**31 - 1


def matrices_of(shapes):
    """Element (m, r, c) = (1000003 m + 7919 r + c) mod p, as in the vector file."""
    return [((1000003 * m + 7919 * np.arange(h)[:, None] + np.arange(w)[None, :]) % P).astype(np.uint32)
            for m, (h, w) in enumerate(shapes)]


@pytest.fixture(scope="module")
def hashers():
    with Hasher.from_params(PARAMS, rate=8) as p3, Hasher(width=12, rate=6) as native:
        yield {"plonky3": (p3, 8), "native": (native, 4)}


CASE_E = [(h, w) for w, h in MMCS["e"]["matrices"]]
CASE_D = [(h, w) for w, h in MMCS["d"]["matrices"]]


@pytest.mark.parametrize("layout, shapes, parts", [
    ("plonky3", CASE_E, 2), ("plonky3", CASE_E, 64), ("plonky3", CASE_D, 4),
    ("native", [(16, 5), (4, 13), (16, 2), (1, 7)], 8),
])
def test_parts_and_top_equal_the_whole_commit(hashers, layout, shapes, parts):
    hasher, d = hashers[layout]
    matrices = matrices_of(shapes)
    whole = Tree.commit(matrices, hasher=hasher, layout=layout, digest_len=d)
    if shapes == CASE_E:
        np.testing.assert_array_equal(whole.root, MMCS["e"]["root"])
    s = subtree.split(shapes, parts)
    trees = []
    for k in range(parts):
        share = [matrices[m][k * ph:(k + 1) * ph] for m, (ph, _) in zip(s.tall, s.part_shapes)]
        trees.append(subtree.commit_part(share, shapes, parts, k, hasher=hasher, layout=layout, digest_len=d))
    top = subtree.finish_top([t.root for t in trees], [matrices[m] for m in s.short], shapes, parts, hasher,
                             layout=layout, digest_len=d)
    np.testing.assert_array_equal(top.root, whole.root)
    for leaf in range(0, whole.shapes[0][0], 5):
        k, local = divmod(leaf, s.part_leaves)
        rows, siblings = top.open(k, trees[k].open(local), local)
        want_rows, want_siblings = whole.open(leaf)
        assert [r.tolist() for r in rows] == [r.tolist() for r in want_rows]
        np.testing.assert_array_equal(siblings, want_siblings)
        assert verify(top.root, leaf, rows, siblings, shapes, params=PARAMS if layout == "plonky3" else None,
                      width=hasher.width, rate=hasher.rate, layout=layout, digest_len=d)


def test_one_layer_and_the_wide_leaf_hash_are_those_of_commit(hashers):
    hasher, d = hashers["plonky3"]
    leaves, injected = matrices_of([(2, 40), (1, 3)])  # rows of 40: wider than the state
    tree = Tree.commit([leaves, injected], hasher=hasher, layout="plonky3")
    children = subtree.hash_rows([leaves], hasher=hasher)
    np.testing.assert_array_equal(children, [tree.open(1)[1][0], tree.open(0)[1][0]])
    np.testing.assert_array_equal(subtree.compress_layer(children, [injected], hasher=hasher, layout="plonky3")[0], tree.root)
    pure = Tree.commit([leaves], hasher=hasher, layout="plonky3")
    np.testing.assert_array_equal(subtree.compress_layer(children, hasher=hasher, layout="plonky3")[0], pure.root)


def test_records_load_back_and_foreign_or_damaged_ones_are_refused(hashers, tmp_path):
    hasher, _ = hashers["plonky3"]
    tree = Tree.commit(matrices_of([(100, 8), (50, 3)]), hasher=hasher, layout="plonky3")
    tree.save(tmp_path / "tree.bin")
    loaded = Tree.load(tmp_path / "tree.bin", hasher=hasher, layout="plonky3")
    np.testing.assert_array_equal(loaded.root, tree.root)
    assert loaded.shapes == tree.shapes
    for leaf in (0, 63, 99):
        np.testing.assert_array_equal(loaded.open(leaf)[1], tree.open(leaf)[1])
    record = bytearray(tree.save())
    record[-30] ^= 1
    with pytest.raises(RefusedInput, match="damaged"):
        Tree.load(bytes(record), hasher=hasher, layout="plonky3")
    with pytest.raises(RefusedInput, match="bytes or a path"):
        Tree.load(17, hasher=hasher, layout="plonky3")
    with Hasher(width=16, rate=8) as other, pytest.raises(RefusedInput, match="other hasher parameters"):
        Tree.load(tmp_path / "tree.bin", hasher=other, layout="plonky3")


def test_a_pickled_hasher_is_the_same_permutation(hashers):
    a = matrices_of([(4, 16)])[0]
    for original in (hashers["plonky3"][0], Hasher(width=16, rate=8, mds="circulant")):
        copy = pickle.loads(pickle.dumps(original))
        np.testing.assert_array_equal(copy.hash_many(a, 8), original.hash_many(a, 8))
    closed = Hasher(width=8)
    closed.close()
    with pytest.raises(RefusedInput, match="closed"):
        pickle.dumps(closed)


@pytest.mark.parametrize("shapes, parts, text", [
    (CASE_E, 3, "power of two"),
    (CASE_E, 512, "more than the 256 rows"),
])
def test_refused_splits(shapes, parts, text):
    with pytest.raises(RefusedInput, match=text):
        subtree.split(shapes, parts)

"""Merkle trees from Python: Plonky3's roots and openings from
tests/vectors/plonky3_mmcs_w16.json, verification and its rejections, the
native layout, refusals and the tree's lifecycle."""
import json
import re
from pathlib import Path

import numpy as np
import pytest

from m31_poseidon2 import P, Hasher, RefusedInput, Tree, verify

VECTORS = Path(__file__).resolve().parents[2] / "tests" / "vectors"
MMCS = json.loads((VECTORS / "plonky3_mmcs_w16.json").read_text())
PARAMS = json.loads((VECTORS / "external_m31_w16.json").read_text())
NATIVE = dict(width=12, rate=6, layout="native", digest_len=4)


def matrix(m, height, width):
    """Matrix m of a case: element (m, r, c) = (1000003 m + 7919 r + c) mod p."""
    r = np.arange(height, dtype=np.int64)[:, None]
    c = np.arange(width, dtype=np.int64)[None, :]
    return ((1000003 * m + 7919 * r + c) % P).astype(np.uint32)


def case_matrices(case):
    return [matrix(m, height, width) for m, (width, height) in enumerate(case["matrices"])]


@pytest.fixture(scope="module")
def plonky3_hasher():
    with Hasher.from_params(PARAMS, rate=8) as h:
        yield h


@pytest.mark.parametrize("case", MMCS["cases"], ids=lambda c: c["name"])
def test_plonky3_roots_and_openings(plonky3_hasher, case):
    with Tree.commit(case_matrices(case), hasher=plonky3_hasher, layout="plonky3") as tree:
        np.testing.assert_array_equal(tree.root, case["root"])
        expected = case.get("openings", [])
        openings = tree.open_many([o["index"] for o in expected])
        for want, (rows, siblings) in zip(expected, openings):
            assert [r.tolist() for r in rows] == want["opened_rows"]
            assert siblings.shape == (tree.depth, 8) and siblings.tolist() == want["siblings"]
            assert verify(tree.root, want["index"], rows, siblings, tree.shapes, params=PARAMS, layout="plonky3")
        # The vectors' own lists verify as well.
        for want in expected:
            assert verify(case["root"], want["index"], want["opened_rows"], want["siblings"], tree.shapes,
                          params=PARAMS, layout="plonky3")


def native_matrices():
    return [matrix(0, 16, 5), matrix(1, 4, 13), matrix(2, 16, 2), matrix(3, 1, 7)]


def test_native_layout_round_trips():
    matrices = native_matrices()
    with Hasher(width=12, rate=6) as h, Tree.commit(matrices, hasher=h, layout="native", digest_len=4) as tree:
        assert tree.root.shape == (4,) and tree.depth == 4
        for index, (rows, siblings) in zip(range(16), tree.open_many(range(16))):
            for a, row in zip(matrices, rows):
                np.testing.assert_array_equal(row, a[index >> (4 - (a.shape[0] - 1).bit_length())])
            assert siblings.shape == (4, 4)
            assert verify(tree.root, index, rows, siblings, tree.shapes, **NATIVE)
        # Another set or layout does not take the opening.
        rows, siblings = tree.open(5)
        assert not verify(tree.root, 5, rows, siblings, tree.shapes, **dict(NATIVE, width=16, rate=8))
        assert not verify(tree.root, 5, rows, siblings, tree.shapes, **dict(NATIVE, mds="circulant"))


def _bump(a, *at):
    a = np.array(a, dtype=np.uint32)
    a[at] = (int(a[at]) + 1) % P
    return a


# (what is changed, a function of (index, rows, siblings) giving the opening to check)
TAMPERINGS = [
    ("an opened value of the tallest matrix", lambda i, rows, s: (i, [_bump(rows[0], 1)] + rows[1:], s)),
    ("an opened value of the shortest matrix", lambda i, rows, s: (i, rows[:-1] + [_bump(rows[-1], 0)], s)),
    ("the leaf sibling", lambda i, rows, s: (i, rows, _bump(s, 0, 3))),
    ("the sibling below the root", lambda i, rows, s: (i, rows, _bump(s, -1, 3))),
    ("the index, to the neighbouring leaf", lambda i, rows, s: (i ^ 1, rows, s)),
    ("the index, to a distant leaf", lambda i, rows, s: (i ^ 32, rows, s)),
    ("the index, past the last leaf", lambda i, rows, s: (i + 100, rows, s)),
    ("a row one element short", lambda i, rows, s: (i, [rows[0][:-1]] + rows[1:], s)),
    ("a matrix's row left out", lambda i, rows, s: (i, rows[:-1], s)),
    ("one sibling fewer", lambda i, rows, s: (i, rows, s[:-1])),
    ("a value that is not canonical", lambda i, rows, s: (i, [rows[0] + np.uint32(P)] + rows[1:], s)),
    ("a negative value", lambda i, rows, s: (i, [rows[0].astype(np.int64) - 1] + rows[1:], s)),
]


@pytest.mark.parametrize("change, tamper", TAMPERINGS, ids=[t[0] for t in TAMPERINGS])
def test_a_changed_opening_is_rejected(plonky3_hasher, change, tamper):
    case = next(c for c in MMCS["cases"] if c["name"] == "f")  # 100x8, 50x3, 7x2
    with Tree.commit(case_matrices(case), hasher=plonky3_hasher, layout="plonky3") as tree:
        index = 37
        rows, siblings = tree.open(index)
        assert verify(tree.root, index, rows, siblings, tree.shapes, params=PARAMS, layout="plonky3")
        assert not verify(tree.root, *tamper(index, rows, siblings), tree.shapes, params=PARAMS, layout="plonky3")


@pytest.mark.parametrize("change, tamper", TAMPERINGS[:5], ids=[t[0] for t in TAMPERINGS[:5]])
def test_a_changed_native_opening_is_rejected(change, tamper):
    with Hasher(width=12, rate=6) as h, Tree.commit(native_matrices(), h, "native", 4) as tree:
        rows, siblings = tree.open(6)
        assert not verify(tree.root, *tamper(6, rows, siblings), tree.shapes, **NATIVE)


@pytest.mark.parametrize("layout", ["plonky3", "native"])
def test_default_hasher_is_the_builtin_width_16_set_of_rate_8(layout):
    matrices = [matrix(0, 8, 4)]
    with Hasher(width=16, rate=8) as h, Tree.commit(matrices, hasher=h, layout=layout) as given:
        expected = given.root
    with Tree.commit(matrices, layout=layout) as tree:
        np.testing.assert_array_equal(tree.root, expected)
        rows, siblings = tree.open(3)
        assert verify(tree.root, 3, rows, siblings, tree.shapes, layout=layout)
        assert not verify(tree.root, 3, rows, siblings, tree.shapes, params=PARAMS, layout=layout)


# Each layout gives other roots: there is no default, for commit and verify alike.
def test_the_layout_must_be_given():
    with pytest.raises(ValueError, match=re.escape("Tree.commit: give the layout, one of ['native', 'plonky3']")):
        Tree.commit([matrix(0, 8, 4)])
    with Tree.commit([matrix(0, 8, 4)], layout="native") as tree:
        rows, siblings = tree.open(3)
        with pytest.raises(ValueError, match="verify: give the layout"):
            verify(tree.root, 3, rows, siblings, tree.shapes)


COMMIT_REFUSALS = [
    # (matrices, keyword arguments, the message or the library's report in the exception)
    ([matrix(0, 8, 4), matrix(1, 3, 2)], {},
     "matrix 1 has height 3: the plonky3 layout takes only heights ceil(8 / 2^s)"),
    ([matrix(0, 5, 4)], {"layout": "native"}, "matrix 0 has height 5: the native layout takes heights that are powers"),
    ([matrix(0, 4, 4), np.full((2, 3), P, np.uint32)], {}, "matrix 1: element [0, 0] = 2147483647 is not canonical"),
    ([matrix(0, 4, 4).astype(np.float32)], {}, "matrix 0 must be a 2-D numpy array of integers, not a float32 array"),
    ([np.arange(4, dtype=np.uint32)], {}, "matrix 0 must be a 2-D numpy array of integers, not a uint32 array of 1"),
    ([[[1, 2], [3, 4]]], {}, "matrix 0 must be a 2-D numpy array of integers, not a list"),
    ([np.ma.array(matrix(0, 4, 4) | np.uint32(1 << 31), mask=True)], {}, "matrix 0: element [0, 0] = 2147483648"),
    ([], {}, "a commitment needs at least one matrix"),
    ([matrix(0, 4, 4)], {"digest_len": 4}, "the plonky3 layout needs a width-16 hasher of rate 8 and digests of 8"),
    ([matrix(0, 4, 4)], {"layout": "binary"}, "layout must be one of"),
    ([matrix(0, 4, 4)], {"hasher": "poseidon2"}, "the hasher must be a Hasher, not a str"),
]


@pytest.mark.parametrize("matrices, kwargs, message", COMMIT_REFUSALS)
def test_refused_commits_raise_value_error_with_the_message(matrices, kwargs, message, capfd):
    with pytest.raises(ValueError, match=re.escape(message)):
        Tree.commit(matrices, **{"layout": "plonky3", **kwargs})
    assert capfd.readouterr().err == ""


def test_hasher_the_layout_cannot_use_is_refused():
    with Hasher(width=16) as rate16, pytest.raises(ValueError, match="width-16 hasher of rate 8.*rate 16"):
        Tree.commit([matrix(0, 4, 4)], hasher=rate16, layout="plonky3")


def test_refused_openings_and_verifications(capfd):
    with Tree.commit([matrix(0, 8, 4)], layout="plonky3") as tree:
        with pytest.raises(ValueError, match="index 8 is past the last leaf 7"):
            tree.open(8)
        with pytest.raises(ValueError, match="index must be an integer"):
            tree.open(-1)
        rows, siblings = tree.open(0)
        # Refused shapes or parameters raise whether or not the opening fits them.
        for opened in (rows, []):
            with pytest.raises(ValueError, match="matrix 1 has height 3: the plonky3 layout"):
                verify(tree.root, 0, opened, siblings, [(8, 4), (3, 1)], layout="plonky3")
            with pytest.raises(ValueError, match="width 5 is not one of"):
                verify(tree.root, 0, opened, siblings, tree.shapes, width=5, layout="plonky3")
        with pytest.raises(ValueError, match="round_constants must hold 142"):
            verify(tree.root, 0, rows, siblings, tree.shapes, params=dict(PARAMS, round_constants=[1]),
                   layout="plonky3")
    assert capfd.readouterr().err == ""


def test_tree_owns_its_data_and_closes_once():
    matrices = [matrix(0, 8, 4)]
    with Hasher.from_params(PARAMS, rate=8) as h:
        tree = Tree.commit(matrices, hasher=h, layout="plonky3")
        root = tree.root
    # Neither the hasher nor the caller's array is read after the commit.
    original = matrices[0][5].copy()
    matrices[0][:] = 0
    rows, siblings = tree.open(5)
    np.testing.assert_array_equal(rows[0], original)
    assert verify(root, 5, rows, siblings, tree.shapes, params=PARAMS, layout="plonky3")
    tree.root[:] = 0  # a copy
    tree.close()
    tree.close()
    np.testing.assert_array_equal(tree.root, root)
    with pytest.raises(ValueError, match="the tree is closed"):
        tree.open(0)
    assert "closed" in repr(tree)
    with pytest.raises(TypeError, match="Tree.commit"):
        Tree()
    with pytest.raises(ValueError, match="the hasher is closed"):
        Tree.commit(matrices, hasher=h, layout="plonky3")


# (the call, given a tree and one of its openings, and the argument the refusal names)
WRONG_ARGUMENTS = [
    (lambda t, rows, s: verify(t.root, 0, None, s, t.shapes, layout="native"), "verify: opened_rows must be a sequence"),
    (lambda t, rows, s: verify(t.root, 0, 7, s, t.shapes, layout="native"), "verify: opened_rows must be a sequence"),
    (lambda t, rows, s: verify(t.root, 0, [None], s, t.shapes, layout="native"), "verify: opened row 0 must be an"),
    (lambda t, rows, s: verify(None, 0, rows, s, t.shapes, layout="native"), "verify: root must be an array"),
    (lambda t, rows, s: verify(t.root, 0, rows, "abc", t.shapes, layout="native"), "verify: siblings must be an"),
    (lambda t, rows, s: verify(t.root, None, rows, s, t.shapes, layout="native"), "index must be an integer"),
    (lambda t, rows, s: verify(t.root, 0, rows, s, None, layout="native"), "verify: shapes must be (height, width)"),
    (lambda t, rows, s: verify(t.root, 0, rows, s, [8], layout="native"), "verify: shapes must be (height, width)"),
    (lambda t, rows, s: verify(t.root, 0, rows, s, t.shapes, params=[1], layout="native"),
     "verify: the parameters must be a mapping, not a list"),
    # Sizes that wrap past 2^64 in the library's arithmetic, whether or not the opening fits.
    (lambda t, rows, s: verify(t.root, 0, rows, s, [(2**62, 4)], layout="plonky3"),
     "verify: shapes: matrix 0 of height 4611686018427387904 and width 4 has more than 2^64 - 1 bytes"),
    (lambda t, rows, s: verify(t.root, 0, [], s, [(8, 2**63)], layout="native"),
     "verify: shapes: matrix 0 of height 8 and width 9223372036854775808 has more than"),
    (lambda t, rows, s: verify(t.root, 0, [], s, [(1, 2**61), (1, 2**61)], layout="native"),
     "verify: shapes: the widths add up to rows of more than 2^64 - 1 bytes"),
    (lambda t, rows, s: t.open_many(None), "Tree.open_many: indices must be a sequence, not a NoneType"),
    (lambda t, rows, s: Tree.commit(None, layout="native"), "Tree.commit: matrices must be a sequence, not a NoneType"),
    (lambda t, rows, s: Hasher.from_params(None), "from_params: the parameters must be a mapping, not a NoneType"),
]


@pytest.mark.parametrize("call, message", WRONG_ARGUMENTS, ids=[m for _, m in WRONG_ARGUMENTS])
def test_wrong_arguments_raise_the_packages_refusal_naming_them(call, message):
    with Tree.commit([matrix(0, 8, 4)], layout="native") as tree:
        rows, siblings = tree.open(0)
        with pytest.raises(RefusedInput, match=re.escape(message)):
            call(tree, rows, siblings)

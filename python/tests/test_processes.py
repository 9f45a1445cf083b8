"""Hashing in child processes that multiprocessing makes after the parent
has hashed: a forked child inherits a runtime whose worker threads it does
not have, and must still hash rather than hang."""
import multiprocessing

import numpy as np
import pytest

from m31_poseidon2 import Hasher, Tree

ROWS = np.arange(64 * 16, dtype=np.uint32).reshape(64, 16)
# Made at import: a forked child inherits the parent's, the others make their own.
HASHER = Hasher(16)


def digests():
    """What a child computes: a batch hashed with the module's hasher, and a
    tree committed with a hasher of its own."""
    with Tree.commit([ROWS], layout="native") as tree:
        return HASHER.hash_many(ROWS), tree.root


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_a_child_process_hashes_after_the_parent_has(method):
    if method not in multiprocessing.get_all_start_methods():
        pytest.skip(f"no {method} start method here")
    want = digests()  # the parent's runtime is running: its workers exist
    with multiprocessing.get_context(method).Pool(1) as pool:
        got = pool.apply_async(digests).get(timeout=120)  # a hang fails here
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])

"""Hashes 1024 width-16 states with the built-in parameter set and prints the
first digest (after `pip install .` at the repository root)."""
import numpy as np

import m31_poseidon2

states = np.arange(1024 * 16, dtype=np.uint32).reshape(1024, 16)  # state s holds 16s ... 16s + 15
with m31_poseidon2.Hasher(width=16) as hasher:
    digests = hasher.hash_many(states, output_len=1)  # shape (1024, 1), dtype uint32
print(f"first digest: {digests[0, 0]}")

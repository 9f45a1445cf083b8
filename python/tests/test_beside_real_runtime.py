"""The package in a process that loaded the real CUDA runtime first, with
RTLD_GLOBAL as GPU frameworks do: the package must still hash with its own
runtime (the reference digests), and the real runtime's cudaGetDeviceCount
must answer. Runs in a fresh interpreter, since this one has loaded the
package already."""
import ctypes.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

import m31_poseidon2

VECTORS = Path(__file__).resolve().parents[2] / "tests" / "vectors"

CHILD = r"""
import ctypes, sys
cudart = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
sys.path.insert(0, sys.argv[2])
import numpy as np
import m31_poseidon2

states = np.arange(1024 * 16, dtype=np.uint32).reshape(1024, 16)
with m31_poseidon2.Hasher(width=16) as hasher:
    digests = hasher.hash_many(states, 1)[:, 0]
np.testing.assert_array_equal(digests, np.loadtxt(sys.argv[3], dtype=np.uint32))
print("the package hashed the benchmark batch to the reference digests")

count = ctypes.c_int(-1)
answer = cudart.cudaGetDeviceCount(ctypes.byref(count))
cudart.cudaGetErrorName.restype = ctypes.c_char_p
print("cudaGetDeviceCount of %s: %d (%s), count %d"
      % (sys.argv[1], answer, cudart.cudaGetErrorName(answer).decode(), count.value))
"""


def real_runtime():
    """The real runtime's library, by the loader's name or in a toolkit folder."""
    name = ctypes.util.find_library("cudart")
    if name:
        return name
    for root in (os.environ.get("CUDA_HOME"), os.environ.get("CUDA_PATH"), "/usr/local/cuda"):
        for folder in ("lib64", "lib"):
            found = sorted(Path(root or "/nonexistent", folder).glob("libcudart.so*"))
            if found:
                return str(found[0])
    return None


def test_package_and_real_runtime_share_a_process(tmp_path):
    cudart = real_runtime()
    if cudart is None:
        pytest.skip("no libcudart found (CUDA toolkit not installed): nothing to load beside the package")
    package_root = str(Path(m31_poseidon2.__file__).resolve().parents[1])
    run = subprocess.run([sys.executable, "-c", CHILD, cudart, package_root, str(VECTORS / "bench_1024.txt")],
                         cwd=tmp_path, capture_output=True, text=True)
    print(run.stdout, run.stderr, sep="")
    assert run.returncode == 0, run.stderr
    assert "reference digests" in run.stdout and "cudaGetDeviceCount of " in run.stdout

"""Poseidon2 batch hashing and Merkle commitments over the Mersenne-31 field
(p = 2^31 - 1) with the library's cpu backend, through its C interface."""
from importlib.metadata import version as _version

from ._errors import DeviceError, Error, RefusedInput
from ._lib import library_path
from .hasher import P, Hasher
from .tree import Tree, verify
from .challenger import Challenger

__all__ = ["Hasher", "Tree", "verify", "P", "Error", "RefusedInput", "DeviceError", "library_path"]
__all__ += ["Challenger"]
# The library's version: the package is built with it and carries it in its metadata.
__version__ = _version("m31_poseidon2")

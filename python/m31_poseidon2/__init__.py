"""Poseidon2 batch hashing and Merkle commitments over the Mersenne-31 field
(p = 2^31 - 1) with the library's cpu backend, through its C interface."""
from ._lib import DeviceError, Error, RefusedInput, library_path
from .hasher import P, Hasher
from .tree import Tree, verify

__all__ = ["Hasher", "Tree", "verify", "P", "Error", "RefusedInput", "DeviceError", "library_path"]
__version__ = "0.1.0"

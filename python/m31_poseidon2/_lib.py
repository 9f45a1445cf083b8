"""Loading the shared library this package was built with, the C records that
cross its interface, and the calls into it.

ctypes releases the GIL for the length of each call, so calls from several
Python threads run side by side. A failing call leaves its code and report
text in the calling thread's record (m31_last_error_message), which becomes
the text of the Python exception; the library's printing to standard error
is turned off, since the exception carries the same text.
"""
from __future__ import annotations

import ctypes
from pathlib import Path
from typing import Any, Callable, NoReturn

from ._errors import DeviceError, RefusedInput

SUCCESS = 0
ERROR_UNKNOWN = 999
# Codes the runtime returns for arguments it refuses (invalid value,
# invalid configuration).
_REFUSED_CODES = {1, 9}
_LIB_DIR = Path(__file__).resolve().parent / "lib"
_LIB_NAME = "libm31_poseidon2.so"


class DeviceContext(ctypes.Structure):
    _fields_ = [
        ("stream", ctypes.POINTER(ctypes.c_void_p)),
        ("device_id", ctypes.c_uint64),
        ("reserved_handle", ctypes.c_void_p),
    ]


class SpongeConfig(ctypes.Structure):
    _fields_ = [
        ("ctx", DeviceContext),
        ("inputs_on_device", ctypes.c_uint8),
        ("outputs_on_device", ctypes.c_uint8),
        ("asynchronous", ctypes.c_uint8),
        ("padding", ctypes.c_uint8 * 5),
    ]


class Matrix(ctypes.Structure):
    """m31_matrix: a row-major matrix, or only a shape (values NULL) for verify."""
    _fields_ = [
        ("values", ctypes.c_void_p),
        ("width", ctypes.c_uint64),
        ("height", ctypes.c_uint64),
    ]


class HostPermutation(ctypes.Structure):
    """m31_host_permutation: both tables NULL selects the built-in set of the width."""
    _fields_ = [
        ("width", ctypes.c_uint32),
        ("rate", ctypes.c_uint32),
        ("alpha", ctypes.c_uint32),
        ("internal_rounds", ctypes.c_uint32),
        ("external_rounds", ctypes.c_uint32),
        ("mds_type", ctypes.c_int32),
        ("diffusion", ctypes.c_int32),
        ("round_constants", ctypes.c_void_p),
        ("internal_matrix_diag", ctypes.c_void_p),
    ]


def _library_path() -> Path:
    # The wheel holds the library under its soname (symbolic links do not
    # survive a wheel); an installed tree also has the unversioned name.
    candidates = sorted(_LIB_DIR.glob(_LIB_NAME + "*"), key=lambda p: len(p.name))
    if not candidates:
        raise ImportError(f"m31_poseidon2: no {_LIB_NAME} in {_LIB_DIR}; reinstall the package")
    return candidates[0]


def _bind(path: Path) -> ctypes.CDLL:
    lib = ctypes.CDLL(str(path))
    handle_out = ctypes.POINTER(ctypes.c_void_p)
    ctx = ctypes.POINTER(DeviceContext)
    u32, i32, words = ctypes.c_uint32, ctypes.c_int32, ctypes.c_void_p
    lib.m31_poseidon2_create_cuda.argtypes = [handle_out, u32, u32, u32, u32, u32, words, words, i32, i32, ctx]
    lib.m31_poseidon2_load_cuda.argtypes = [handle_out, u32, u32, i32, i32, ctx]
    lib.m31_poseidon2_hash_many_cuda.argtypes = [
        ctypes.c_void_p, words, words, u32, u32, u32, ctypes.POINTER(SpongeConfig)]
    lib.m31_poseidon2_delete_cuda.argtypes = [ctypes.c_void_p]
    u64, matrices = ctypes.c_uint64, ctypes.POINTER(Matrix)
    lib.m31_merkle_commit.argtypes = [handle_out, ctypes.c_void_p, i32, u32, matrices, u32, ctx]
    lib.m31_merkle_root.argtypes = [ctypes.c_void_p, words]
    lib.m31_merkle_open.argtypes = [ctypes.c_void_p, words, u32, words, words]
    lib.m31_merkle_verify.argtypes = [ctypes.POINTER(HostPermutation), i32, u32, words, u64, words, words, matrices,
                                      u32, ctypes.POINTER(i32)]
    lib.m31_merkle_delete.argtypes = [ctypes.c_void_p]
    # Split commitments and tree records.
    lib.m31_merkle_commit_part.argtypes = [handle_out, ctypes.c_void_p, i32, u32, matrices, u32, u64, u64, matrices,
                                           u32, ctx]
    lib.m31_merkle_finish_top.argtypes = [ctypes.c_void_p, i32, u32, matrices, u32, u64, words, matrices, u32, words,
                                          words, ctx]
    lib.m31_merkle_compress_layer.argtypes = [ctypes.c_void_p, i32, u32, words, u64, matrices, u32, words, ctx]
    lib.m31_merkle_hash_rows.argtypes = [ctypes.c_void_p, u32, matrices, u32, words, ctx]
    lib.m31_merkle_save.argtypes = [ctypes.c_void_p, ctypes.c_void_p, u64, ctypes.POINTER(u64)]
    lib.m31_merkle_load.argtypes = [handle_out, ctypes.c_void_p, i32, u32, ctypes.c_void_p, u64, ctx]
    for f in (lib.m31_poseidon2_create_cuda, lib.m31_poseidon2_load_cuda, lib.m31_poseidon2_hash_many_cuda,
              lib.m31_poseidon2_delete_cuda, lib.m31_merkle_commit, lib.m31_merkle_root, lib.m31_merkle_open,
              lib.m31_merkle_verify, lib.m31_merkle_delete, lib.m31_merkle_commit_part, lib.m31_merkle_finish_top,
              lib.m31_merkle_compress_layer, lib.m31_merkle_hash_rows, lib.m31_merkle_save, lib.m31_merkle_load):
        f.restype = i32
    lib.m31_last_error_code.argtypes = []
    lib.m31_last_error_code.restype = i32
    lib.m31_last_error_message.argtypes = []
    lib.m31_last_error_message.restype = ctypes.c_char_p
    lib.m31_set_error_printing.argtypes = [ctypes.c_int]
    lib.m31_set_error_printing.restype = None
    # The backend's streams.
    stream_out = ctypes.POINTER(ctypes.c_void_p)
    lib.m31_stream_create.argtypes = [stream_out]
    lib.m31_stream_create.restype = i32
    lib.m31_stream_destroy.argtypes = [ctypes.c_void_p]
    lib.m31_stream_destroy.restype = i32
    lib.m31_stream_synchronize.argtypes = [ctypes.c_void_p]
    lib.m31_stream_synchronize.restype = i32
    return lib


library_path = _library_path()
lib = _bind(library_path)
lib.m31_set_error_printing(0)

# The caller's stream-handle variable of every context: NULL, the default
# stream. It lives as long as the module, as the interface requires.
_default_stream = ctypes.c_void_p(None)
default_context = DeviceContext(ctypes.pointer(_default_stream), 0, None)


def call(what: str, function: Callable[..., int], *args: Any) -> None:
    """Calls `function`; a failure raises, with the library's report as the message."""
    code = function(*args)
    if code != SUCCESS:
        raise_for(code, lib.m31_last_error_message().decode("utf-8", "replace"), what)


def raise_for(code: int, report: str, what: str) -> NoReturn:
    """Raises the exception for a failed call: RefusedInput when the library
    refused an argument, DeviceError otherwise."""
    text = report.strip()
    message = f"{what} failed with code {code}" + (f":\n{text}" if text else "")
    refused = code in _REFUSED_CODES or (code == ERROR_UNKNOWN and text.startswith("Invalid argument"))
    raise (RefusedInput if refused else DeviceError)(message, code, report)

"""Loading the shared library this package was built with, the C records that
cross its interface, and the calls into it with their error report captured.

The library reports every failure on standard error (file descriptor 2)
before it returns a non-zero code. `call` points descriptor 2 at a temporary
file for the duration of one call, so that the report can become the text of
the Python exception instead of being lost on the terminal.
"""
import ctypes
import os
import sys
import tempfile
import threading
from pathlib import Path

SUCCESS = 0
ERROR_UNKNOWN = 999
# Codes the runtime returns for arguments it refuses (invalid value,
# invalid configuration such as a batch of no states).
_REFUSED_CODES = {1, 9}
_LIB_DIR = Path(__file__).resolve().parent / "lib"
_LIB_NAME = "libm31_poseidon2.so"


class Error(Exception):
    """A failed library call: `code` is its result, `report` what it wrote to
    standard error."""

    def __init__(self, message, code=None, report=""):
        super().__init__(message)
        self.code = code
        self.report = report


class RefusedInput(Error, ValueError):
    """The library (or this package, before calling it) refused an argument."""


class DeviceError(Error, RuntimeError):
    """The device failed (for instance out of memory); the arguments were valid."""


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


def _library_path():
    # The wheel holds the library under its soname (symbolic links do not
    # survive a wheel); an installed tree also has the unversioned name.
    candidates = sorted(_LIB_DIR.glob(_LIB_NAME + "*"), key=lambda p: len(p.name))
    if not candidates:
        raise ImportError(f"m31_poseidon2: no {_LIB_NAME} in {_LIB_DIR}; reinstall the package")
    return candidates[0]


def _bind(path):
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
    u8s = ctypes.c_void_p
    lib.m31_merkle_commit_part.argtypes = [handle_out, ctypes.c_void_p, i32, u32, matrices, u32, u64, u64, matrices,
                                           u32, ctx]
    lib.m31_merkle_finish_top.argtypes = [ctypes.c_void_p, i32, u32, matrices, u32, u64, words, matrices, u32, words,
                                          words, ctx]
    lib.m31_merkle_compress_layer.argtypes = [ctypes.c_void_p, i32, u32, words, u64, matrices, u32, words, ctx]
    lib.m31_merkle_hash_rows.argtypes = [ctypes.c_void_p, u32, matrices, u32, words, ctx]
    lib.m31_merkle_save.argtypes = [ctypes.c_void_p, u8s, u64, ctypes.POINTER(u64)]
    lib.m31_merkle_load.argtypes = [handle_out, ctypes.c_void_p, i32, u32, u8s, u64, ctx]
    for f in (lib.m31_merkle_commit_part, lib.m31_merkle_finish_top, lib.m31_merkle_compress_layer,
              lib.m31_merkle_hash_rows, lib.m31_merkle_save, lib.m31_merkle_load):
        f.restype = i32
    for f in (lib.m31_poseidon2_create_cuda, lib.m31_poseidon2_load_cuda, lib.m31_poseidon2_hash_many_cuda,
              lib.m31_poseidon2_delete_cuda, lib.m31_merkle_commit, lib.m31_merkle_root, lib.m31_merkle_open,
              lib.m31_merkle_verify, lib.m31_merkle_delete):
        f.restype = i32
    return lib


library_path = _library_path()
lib = _bind(library_path)

# The caller's stream-handle variable of every context: NULL, the default
# stream. It lives as long as the module, as the interface requires.
_default_stream = ctypes.c_void_p(None)
default_context = DeviceContext(ctypes.pointer(_default_stream), 0, None)
# Host buffers, synchronous: the library stages the data and waits.
default_config = SpongeConfig(default_context, 0, 0, 0)

# Descriptor 2 is one per process: calls that capture it take turns.
_capture_lock = threading.Lock()


def call(function, *args):
    """Calls `function` with descriptor 2 redirected; returns (code, report).

    On success whatever was written meanwhile (by another thread, say) is
    passed on to the real standard error, so nothing is swallowed."""
    with _capture_lock, tempfile.TemporaryFile(mode="w+b") as capture:
        sys.stderr.flush()
        saved = os.dup(2)
        try:
            os.dup2(capture.fileno(), 2)
            try:
                code = function(*args)
            finally:
                os.dup2(saved, 2)
        finally:
            os.close(saved)
        capture.seek(0)
        report = capture.read().decode("utf-8", "replace")
    if code != SUCCESS:
        return code, report
    if report:
        sys.stderr.write(report)
        sys.stderr.flush()
    return code, report


def raise_for(code, report, what):
    """Raises the exception for a failed call: RefusedInput when the library
    refused an argument, DeviceError otherwise."""
    text = report.strip()
    message = f"{what} failed with code {code}" + (f":\n{text}" if text else "")
    refused = code in _REFUSED_CODES or (code == ERROR_UNKNOWN and text.startswith("Invalid argument"))
    raise (RefusedInput if refused else DeviceError)(message, code, report)

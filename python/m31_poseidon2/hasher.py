"""The Poseidon2 hasher: a handle of the C interface with its lifetime tied to
a Python object."""
import ctypes

import numpy as np

from . import _lib

P = 2**31 - 1  # the field modulus; elements are canonical, in [0, P)
_MDS = {"standard": 0, "circulant": 1}
_DIFFUSION = {"standard": 0, "alternate": 1}
_U32_MAX = 2**32 - 1


def _layer(value, names, what):
    # A name, or the C interface's integer (as parameter files carry it).
    if isinstance(value, str) and value in names:
        return names[value]
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool) and int(value) in names.values():
        return int(value)
    raise _lib.RefusedInput(f"{what} must be one of {sorted(names)} (or {sorted(names.values())}), not {value!r}")


def _count(value, what):
    if not isinstance(value, (int, np.integer)) or isinstance(value, bool) or not 0 <= int(value) <= _U32_MAX:
        raise _lib.RefusedInput(f"{what} must be an integer in [0, 2^32 - 1], not {value!r}")
    return int(value)


def _elements(values, length, what):
    """A table of exactly `length` canonical elements as a uint32 array; the
    library reads exactly that many, so a shorter table is refused here."""
    table = np.asarray(values)
    if table.ndim != 1 or table.shape[0] != length:
        raise _lib.RefusedInput(f"{what} must hold {length} elements, not shape {table.shape}")
    if length and (table.dtype.kind not in "iu" or int(table.min()) < 0 or int(table.max()) >= P):
        raise _lib.RefusedInput(f"{what} must be integers in [0, 2^31 - 1)")
    return np.ascontiguousarray(table, dtype=np.uint32)


def _check_canonical(a):
    if a.size and int(a.max()) >= P:
        row, col = np.unravel_index(int(np.argmax(a >= P)), a.shape)
        raise _lib.RefusedInput(
            f"hash_many: element [{row}, {col}] = {int(a[row, col])} is not canonical (must be below 2^31 - 1)")


class Hasher:
    """A Poseidon2 hasher of one state width on the library's cpu backend.

    `Hasher(width, rate, mds, diffusion)` uses the built-in parameter set of
    `width` (2, 3, 4, 8, 12, 16, 20 or 24); `Hasher.from_params` takes
    explicit constants. The hasher holds its constants in the library until
    `close()` (also called by `with` and when the object is collected)."""

    def __init__(self, width=16, rate=None, mds="standard", diffusion="standard"):
        self._handle = None
        width = _count(width, "width")
        rate = width if rate is None else _count(rate, "rate")
        handle = ctypes.c_void_p()
        code, report = _lib.call(_lib.lib.m31_poseidon2_load_cuda, ctypes.byref(handle), width, rate,
                                 _layer(mds, _MDS, "mds"), _layer(diffusion, _DIFFUSION, "diffusion"),
                                 ctypes.byref(_lib.default_context))
        self._adopt(code, report, handle, width, rate, "Hasher")

    @classmethod
    def from_params(cls, params, rate=None):
        """A hasher from explicit constants. `params` is a mapping with
        `width`, `alpha`, `internal_rounds`, `external_rounds`,
        `round_constants` (width * external_rounds + internal_rounds
        elements), `internal_matrix_diag` (width elements) and optionally
        `mds_type` and `diffusion` (names or 0/1; default "standard"), as in
        a parameter file; other keys are ignored. `rate` defaults to the width."""
        self = cls.__new__(cls)
        self._handle = None
        try:
            width = _count(params["width"], "width")
            alpha = _count(params["alpha"], "alpha")
            internal = _count(params["internal_rounds"], "internal_rounds")
            external = _count(params["external_rounds"], "external_rounds")
            mds = _layer(params.get("mds_type", "standard"), _MDS, "mds_type")
            diffusion = _layer(params.get("diffusion", "standard"), _DIFFUSION, "diffusion")
            round_constants = _elements(params["round_constants"], width * external + internal, "round_constants")
            diag = _elements(params["internal_matrix_diag"], width, "internal_matrix_diag")
        except KeyError as missing:
            raise _lib.RefusedInput(f"from_params: the parameters lack {missing}") from None
        rate = width if rate is None else _count(rate, "rate")
        handle = ctypes.c_void_p()
        code, report = _lib.call(_lib.lib.m31_poseidon2_create_cuda, ctypes.byref(handle), width, rate, alpha,
                                 internal, external, round_constants.ctypes.data, diag.ctypes.data, mds, diffusion,
                                 ctypes.byref(_lib.default_context))
        self._adopt(code, report, handle, width, rate, "Hasher.from_params")
        return self

    def _adopt(self, code, report, handle, width, rate, what):
        if code != _lib.SUCCESS:
            _lib.raise_for(code, report, what)
        self._handle = handle
        self.width = width
        self.rate = rate

    def hash_many(self, a, output_len):
        """Hashes each row of `a` (n rows of input_len <= width canonical
        elements, numpy uint32) into output_len elements: the row is zero-padded
        to a state, permuted once, and the first output_len lanes are kept.
        Returns a new (n, output_len) uint32 array.

        A C-contiguous array is handed to the library as it is; a strided one
        (a slice) is copied once into contiguous memory first. Any other dtype,
        or a shape that is not 2-D, is refused rather than converted, so no
        value is silently wrapped."""
        if self._handle is None:
            raise _lib.RefusedInput("hash_many: the hasher is closed")
        if not isinstance(a, np.ndarray) or a.dtype != np.uint32 or a.ndim != 2:
            kind = f"{a.dtype} array of {a.ndim} dimensions" if isinstance(a, np.ndarray) else type(a).__name__
            raise _lib.RefusedInput(f"hash_many: the input must be a 2-D numpy uint32 array, not a {kind}")
        n, input_len = a.shape
        if n > _U32_MAX:
            raise _lib.RefusedInput(f"hash_many: {n} rows exceed the largest batch of 2^32 - 1")
        output_len = _count(output_len, "output_len")
        _check_canonical(a)
        a = np.ascontiguousarray(a)
        out = np.empty((n, output_len), dtype=np.uint32)
        code, report = _lib.call(_lib.lib.m31_poseidon2_hash_many_cuda, self._handle, a.ctypes.data, out.ctypes.data,
                                 n, input_len, output_len, ctypes.byref(_lib.default_config))
        if code != _lib.SUCCESS:
            _lib.raise_for(code, report, "hash_many")
        return out

    def close(self):
        """Releases the hasher's constants; later calls are refused. Idempotent."""
        handle, self._handle = getattr(self, "_handle", None), None
        if handle is not None:
            _lib.lib.m31_poseidon2_delete_cuda(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def __repr__(self):
        state = "closed" if self._handle is None else f"width={self.width}, rate={self.rate}"
        return f"<m31_poseidon2.Hasher {state}>"

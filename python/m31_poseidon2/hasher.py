"""The Poseidon2 hasher: a handle of the C interface with its lifetime tied to
a Python object."""
import ctypes

import numpy as np

from . import _checks, _lib
from ._checks import P
from ._handle import Handle


class Hasher(Handle):
    """A Poseidon2 hasher of one state width on the library's cpu backend.

    `Hasher(width, rate, mds, diffusion)` uses the built-in parameter set of
    `width` (2, 3, 4, 8, 12, 16, 20 or 24); `Hasher.from_params` takes
    explicit constants. The hasher holds its constants in the library until
    `close()` (also called by `with` and when the object is collected)."""

    def __init__(self, width=16, rate=None, mds="standard", diffusion="standard"):
        self._handle = None
        width = _checks.count(width, "width")
        rate = width if rate is None else _checks.count(rate, "rate")
        handle = ctypes.c_void_p()
        mds = _checks.named(mds, _checks.MDS, "mds")
        diffusion = _checks.named(diffusion, _checks.DIFFUSION, "diffusion")
        code, report = _lib.call(_lib.lib.m31_poseidon2_load_cuda, ctypes.byref(handle), width, rate, mds, diffusion,
                                 ctypes.byref(_lib.default_context))
        self._adopt(code, report, handle, width, rate, "Hasher")
        self._spec = (None, width, rate, mds, diffusion)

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
        p = _checks.read_params(params, "from_params")
        rate = p.width if rate is None else _checks.count(rate, "rate")
        handle = ctypes.c_void_p()
        code, report = _lib.call(_lib.lib.m31_poseidon2_create_cuda, ctypes.byref(handle), p.width, rate, p.alpha,
                                 p.internal_rounds, p.external_rounds, p.round_constants.ctypes.data,
                                 p.diag.ctypes.data, p.mds, p.diffusion,
                                 ctypes.byref(_lib.default_context))
        self._adopt(code, report, handle, p.width, rate, "Hasher.from_params")
        self._spec = (dict(p._asdict()), rate)
        return self

    def __reduce__(self):
        # A hasher travels by its parameters (to worker processes, say) and
        # is built anew where it is unpickled.
        if self._handle is None:
            raise _lib.RefusedInput("pickle: the hasher is closed")
        if self._spec[0] is None:
            _, width, rate, mds, diffusion = self._spec
            return Hasher, (width, rate, mds, diffusion)
        params, rate = self._spec
        return _from_params, (params, rate)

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
        a = _checks.matrix(a, "hash_many: the input")
        n, input_len = a.shape
        if n > _checks.U32_MAX:
            raise _lib.RefusedInput(f"hash_many: {n} rows exceed the largest batch of 2^32 - 1")
        output_len = _checks.count(output_len, "output_len")
        out = np.empty((n, output_len), dtype=np.uint32)
        code, report = _lib.call(_lib.lib.m31_poseidon2_hash_many_cuda, self._handle, a.ctypes.data, out.ctypes.data,
                                 n, input_len, output_len, ctypes.byref(_lib.default_config))
        if code != _lib.SUCCESS:
            _lib.raise_for(code, report, "hash_many")
        return out

    def _release(self, handle):
        _lib.lib.m31_poseidon2_delete_cuda(handle)

    def __repr__(self):
        state = "closed" if self._handle is None else f"width={self.width}, rate={self.rate}"
        return f"<m31_poseidon2.Hasher {state}>"


def _from_params(params, rate):
    p = dict(params, mds_type=params["mds"], internal_matrix_diag=params["diag"])
    return Hasher.from_params(p, rate=rate)

"""The Poseidon2 hasher: a handle of the C interface with its lifetime tied to
a Python object."""
from __future__ import annotations

import ctypes
from typing import Any, Mapping, Optional, Union

import numpy as np
import numpy.typing as npt

from . import _checks, _lib, _streams
from ._checks import P
from ._errors import RefusedInput
from ._handle import Handle

__all__ = ["Hasher", "P"]

# The digest length of the tree layouts, and of hash_many unless told otherwise.
DIGEST_LEN = 8
# Elements from which a batch passed as it is gets its values checked while it
# is hashed rather than before: below, waiting for the queued call costs more
# than the check.
_CHECK_BESIDE = 1 << 18


class Hasher(Handle):
    """A Poseidon2 hasher of one state width on the library's cpu backend.

    `Hasher(width, rate, mds, diffusion)` uses the built-in parameter set of
    `width` (2, 3, 4, 8, 12, 16, 20 or 24); `Hasher.from_params` takes
    explicit constants. The hasher holds its constants in the library until
    `close()` (also called by `with` and when the object is collected).
    Several threads may hash with one hasher at once; a `close()` meanwhile
    waits for their calls to return, and later calls are refused."""

    width: int
    rate: int
    _kind = "hasher"

    def __init__(self, width: int = 16, rate: Optional[int] = None, mds: Union[str, int] = "standard",
                 diffusion: Union[str, int] = "standard") -> None:
        self._handle = None
        width = _checks.count(width, "width")
        rate = width if rate is None else _checks.count(rate, "rate")
        handle = ctypes.c_void_p()
        mds = _checks.named(mds, _checks.MDS, "mds")
        diffusion = _checks.named(diffusion, _checks.DIFFUSION, "diffusion")
        _lib.call("Hasher", _lib.lib.m31_poseidon2_load_cuda, ctypes.byref(handle), width, rate, mds, diffusion,
                  ctypes.byref(_lib.default_context))
        self._adopt(handle, width, rate)
        self._pickled = (Hasher, (width, rate, mds, diffusion))

    @classmethod
    def from_params(cls, params: Mapping[str, Any], rate: Optional[int] = None) -> "Hasher":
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
        _lib.call("Hasher.from_params", _lib.lib.m31_poseidon2_create_cuda, ctypes.byref(handle), p.width, rate,
                  p.alpha, p.internal_rounds, p.external_rounds, p.round_constants.ctypes.data, p.diag.ctypes.data,
                  p.mds, p.diffusion, ctypes.byref(_lib.default_context))
        self._adopt(handle, p.width, rate)
        self._pickled = (Hasher.from_params, (dict(width=p.width, alpha=p.alpha, internal_rounds=p.internal_rounds,
                                                   external_rounds=p.external_rounds, mds_type=p.mds,
                                                   diffusion=p.diffusion, round_constants=p.round_constants,
                                                   internal_matrix_diag=p.diag), rate))
        return self

    def __reduce__(self) -> Any:
        # A hasher travels (to worker processes, say) by its parameters and is
        # built anew where it is unpickled.
        if self._handle is None:
            raise RefusedInput("pickle: the hasher is closed")
        return self._pickled

    def _adopt(self, handle: ctypes.c_void_p, width: int, rate: int) -> None:
        self._handle = handle
        self.width = width
        self.rate = rate

    def hash_many(self, a: npt.NDArray[np.integer], output_len: Optional[int] = None,
                  out: Optional[npt.NDArray[np.uint32]] = None) -> npt.NDArray[np.uint32]:
        """Hashes each row of `a` (n rows of input_len <= width canonical
        elements, a 2-D numpy array of any integer dtype) into output_len
        elements: the row is zero-padded to a state, permuted once, and the
        first output_len lanes are kept. Returns a new (n, output_len) uint32
        array, or `out`; n = 0 gives an empty one.

        `output_len` defaults to the width of `out`, else to 8, the digest
        length of the tree layouts, or to the width where that is smaller
        (widths 2, 3 and 4).

        `out`, when given, receives the digests: a writable C-contiguous
        uint32 array of shape (n, output_len) that shares no memory with `a`.
        When the values of `a` are refused, `out` may already hold digests of
        some of its rows.

        A C-contiguous uint32 array is handed to the library as it is; any
        other (a slice, another integer dtype) is range-checked and copied
        once. Other dtypes, lists and shapes that are not 2-D are refused."""
        handle = self._begin("hash_many")  # not _using: its generator costs microseconds per call
        try:
            return self._hash_many(handle, a, output_len, out)
        finally:
            self._end()

    def _hash_many(self, handle: ctypes.c_void_p, a: Any, output_len: Optional[int],
                   out: Optional[np.ndarray]) -> npt.NDArray[np.uint32]:
        what = "hash_many: the input"
        a = _checks.integer_matrix(a, what)
        n, input_len = a.shape
        if output_len is not None:
            output_len = _checks.count(output_len, "output_len")
        elif isinstance(out, np.ndarray) and out.ndim == 2:
            output_len = out.shape[1]
        else:
            output_len = min(DIGEST_LEN, self.width)
        if input_len > self.width or output_len > self.width:
            raise RefusedInput(f"hash_many: input_len {input_len} and output_len {output_len} must not exceed the "
                               f"width {self.width}")
        if n > _checks.U32_MAX:
            raise RefusedInput(f"hash_many: {n} rows exceed the largest batch of 2^32 - 1")
        if out is None:
            out = np.empty((n, output_len), dtype=np.uint32)
        else:
            out = _checks.output(out, (n, output_len), a, "hash_many: out")
        if not n:
            return out
        stream = _streams.stream()
        if a.size < _CHECK_BESIDE or not _checks.passed_as_is(a):
            a = _checks.canonical(a, what)
            _lib.call("hash_many", _lib.lib.m31_poseidon2_hash_many_cuda, handle, a.ctypes.data, out.ctypes.data, n,
                      input_len, output_len, ctypes.byref(stream.config))
            return out
        # A large batch read in place: its values are checked while the
        # library hashes it, so the check costs no time of its own. The
        # digests of a refused batch are discarded (into `out`).
        _lib.call("hash_many", _lib.lib.m31_poseidon2_hash_many_cuda, handle, a.ctypes.data, out.ctypes.data, n,
                  input_len, output_len, ctypes.byref(stream.queue_config))
        try:
            position = _checks.first_non_canonical(a)
        finally:
            stream.synchronize("hash_many")
        if position is not None:
            _checks.refuse_non_canonical(a, position, what)
        return out

    def _release(self, handle: ctypes.c_void_p) -> None:
        _lib.lib.m31_poseidon2_delete_cuda(handle)

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"width={self.width}, rate={self.rate}"
        return f"<m31_poseidon2.Hasher {state}>"

"""Fiat-Shamir transcripts over a hasher of width 16 and rate 8: the duplex
challenger of provers built on Plonky3 (given Plonky3's parameter set), and the
proof-of-work search over it, which Ctrl-C interrupts."""
from __future__ import annotations

import ctypes
import threading
from typing import Any, List, Optional, Union, overload

import numpy as np
import numpy.typing as npt

from . import _checks, _lib
from ._errors import Error, RefusedInput
from ._handle import Handle
from .hasher import Hasher

__all__ = ["Challenger"]

_u32, _i32, _u64, _ptr = ctypes.c_uint32, ctypes.c_int32, ctypes.c_uint64, ctypes.c_void_p
_out = ctypes.POINTER(ctypes.c_void_p)
for _name, _args in {
        "create": [_out, _ptr], "clone": [_out, _ptr], "delete": [_ptr], "observe": [_ptr, _ptr, _u64],
        "sample": [_ptr, _ptr, _u64], "sample_bits": [_ptr, _u32, ctypes.POINTER(_u32)],
        "check_witness": [_ptr, _u32, _u32, ctypes.POINTER(_i32)],
        "grind": [_ptr, _u32, ctypes.POINTER(_i32), ctypes.POINTER(_u32), ctypes.POINTER(_i32)],
        "state": [_ptr, _ptr, ctypes.POINTER(_u32), ctypes.POINTER(_u32)]}.items():
    _f = getattr(_lib.lib, "m31_challenger_" + _name)
    _f.argtypes, _f.restype = _args, _i32

_observe, _sample = _lib.lib.m31_challenger_observe, _lib.lib.m31_challenger_sample

# How often a waiting grind lets Python see a KeyboardInterrupt, in seconds.
_POLL = 0.05


def _bits(bits: Any, what: str) -> int:
    return _checks.count(bits, f"{what}: bits")


class Challenger(Handle):
    """A transcript of `hasher` (a `Hasher` of width 16 and rate 8), from the
    zero state. `observe` takes canonical elements (one, or a sequence such as
    a digest), `sample` draws elements from state lane 7 down, `sample_bits`
    keeps the low bits of one (at most 30), `check_witness` and `grind` are the
    proof of work. `fork()` (or `copy.copy`) gives an independent transcript
    from the same point. The hasher must stay open for `grind`; the
    transcript keeps a reference to it. One transcript serves one thread at a
    time."""

    _kind = "challenger"
    hasher: Hasher

    def __init__(self, hasher: Hasher) -> None:
        self._handle = None
        if not isinstance(hasher, Hasher):
            raise RefusedInput(f"Challenger: the hasher must be a Hasher, not a {type(hasher).__name__}")
        handle = ctypes.c_void_p()
        with hasher._using("Challenger") as hasher_handle:
            _lib.call("Challenger", _lib.lib.m31_challenger_create, ctypes.byref(handle), hasher_handle)
        self._handle = handle
        self.hasher = hasher

    def _call(self, what: str, function: Any, *args: Any) -> None:
        # _using without the context manager, which costs as much as the
        # library's own step: the one-element observe and sample.
        h = self._begin(what)
        try:
            _lib.call(what, function, h, *args)
        finally:
            self._end()

    def fork(self) -> "Challenger":
        """An independent copy of this transcript at its current point."""
        other = type(self).__new__(type(self))
        other._handle = None
        handle = ctypes.c_void_p()
        with self._using("Challenger.fork") as h:
            _lib.call("Challenger.fork", _lib.lib.m31_challenger_clone, ctypes.byref(handle), h)
        other._handle = handle
        other.hasher = self.hasher
        return other

    __copy__ = fork

    def observe(self, values: Union[int, npt.ArrayLike]) -> None:
        """Observes one element or a sequence of them, in order (an empty one
        changes nothing). Non-canonical values are refused, and then nothing
        is observed."""
        if isinstance(values, (int, np.integer)) and not isinstance(values, bool):
            # One element crosses as a C word, without an array.
            if not 0 <= int(values) < _checks.P:
                raise RefusedInput(f"observe: {int(values)} is not canonical: must be an integer in [0, 2^31 - 1)")
            word = _u32(int(values))
            self._call("observe", _observe, ctypes.addressof(word), 1)
            return
        a = np.asarray(_checks.array_like(values, "observe: the values")).reshape(-1)
        if a.size and a.dtype.kind not in "iu":
            raise RefusedInput(f"observe: the values must be integers in [0, 2^31 - 1), not {a.dtype}")
        a = _checks.canonical(a, "observe")
        with self._using("observe") as h:
            _lib.call("observe", _lib.lib.m31_challenger_observe, h, a.ctypes.data, a.size)

    @overload
    def sample(self) -> int: ...

    @overload
    def sample(self, count: int) -> npt.NDArray[np.uint32]: ...

    def sample(self, count: Optional[int] = None) -> Union[int, npt.NDArray[np.uint32]]:
        """One element as an int, or `count` of them as a uint32 array in the order drawn."""
        if count is None:
            word = _u32()
            self._call("sample", _sample, ctypes.addressof(word), 1)
            return word.value
        n = _checks.count(count, "sample: count", _checks.U64_MAX)
        out = np.empty(n, dtype=np.uint32)
        with self._using("sample") as h:
            _lib.call("sample", _lib.lib.m31_challenger_sample, h, out.ctypes.data, n)
        return out

    def sample_bits(self, bits: int) -> int:
        """The low `bits` bits (at most 30) of one sample."""
        out = _u32()
        with self._using("sample_bits") as h:
            _lib.call("sample_bits", _lib.lib.m31_challenger_sample_bits, h, _bits(bits, "sample_bits"),
                      ctypes.byref(out))
        return out.value

    def check_witness(self, bits: int, witness: int) -> bool:
        """Observes `witness`, then whether the low `bits` bits of the next
        sample are zero; bits 0 accepts and changes nothing."""
        accepted = _i32()
        with self._using("check_witness") as h:
            _lib.call("check_witness", _lib.lib.m31_challenger_check_witness, h, _bits(bits, "check_witness"),
                      _checks.count(witness, "check_witness: witness"), ctypes.byref(accepted))
        return accepted.value == 1

    def grind(self, bits: int) -> int:
        """The smallest witness `check_witness(bits, w)` accepts, searched on
        every core with SIMD; afterwards the transcript has observed it and
        consumed the sample it was checked with. The search runs on a thread
        of its own while this one waits, so Ctrl-C (KeyboardInterrupt) ends it
        within about a tenth of a second and leaves the transcript unchanged."""
        bits = _bits(bits, "grind")
        cancel, witness, found = _i32(0), _u32(), _i32(0)
        failure: List[BaseException] = []

        def search(handle: ctypes.c_void_p) -> None:
            try:
                # The thread's own error record holds the report.
                _lib.call("grind", _lib.lib.m31_challenger_grind, handle, bits, ctypes.byref(cancel),
                          ctypes.byref(witness), ctypes.byref(found))
            except Error as e:
                failure.append(e)

        with self.hasher._using("grind"), self._using("grind") as h:
            worker = threading.Thread(target=search, args=(h,), name="m31_poseidon2 grind", daemon=True)
            worker.start()
            try:
                while worker.is_alive():
                    worker.join(_POLL)
            except BaseException:
                cancel.value = 1
                worker.join()
                raise
        if failure:
            raise failure[0]
        return witness.value

    def _state(self) -> "tuple[npt.NDArray[np.uint32], int, int]":
        state, inputs, outputs = np.empty(16, dtype=np.uint32), _u32(), _u32()
        with self._using("state") as h:
            _lib.call("state", _lib.lib.m31_challenger_state, h, state.ctypes.data, ctypes.byref(inputs),
                      ctypes.byref(outputs))
        return state, inputs.value, outputs.value

    @property
    def state(self) -> npt.NDArray[np.uint32]:
        """The 16 state elements (a copy)."""
        return self._state()[0]

    @property
    def input_buffered(self) -> int:
        """Elements observed and not yet absorbed."""
        return self._state()[1]

    @property
    def output_available(self) -> int:
        """Outputs left before the next permutation."""
        return self._state()[2]

    def _release(self, handle: ctypes.c_void_p) -> None:
        _lib.lib.m31_challenger_delete(handle)

    def __repr__(self) -> str:
        if self._handle is None:
            return "<m31_poseidon2.Challenger closed>"
        _, inputs, outputs = self._state()
        return f"<m31_poseidon2.Challenger input_buffered={inputs}, output_available={outputs}>"

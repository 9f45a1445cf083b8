"""The life cycle the hasher and the tree share: a library handle released once,
and never while a call is using it."""
from __future__ import annotations

import ctypes
import threading
from contextlib import contextmanager
from typing import Any, Iterator, Optional, TypeVar

from ._errors import RefusedInput

_Self = TypeVar("_Self", bound="Handle")


class Handle:
    """Owns one library handle in ``self._handle``; subclasses define
    ``_release(handle)`` and ``_kind``, the name refusals give the object.

    Calls run with the GIL released, so another thread may close the object
    while one of them is inside the library. Each call takes the handle
    through ``_using``, which counts it as running; ``close`` marks the object
    closed at once (later calls are refused) and releases the handle only when
    no call is running any more."""

    _handle: Optional[ctypes.c_void_p] = None
    _kind = "handle"

    def __new__(cls, *args: Any, **kwargs: Any) -> "Handle":
        # Here rather than in __init__: the factories make objects with
        # cls.__new__, and __del__ runs even when __init__ raised.
        self = super().__new__(cls)
        # The calls take the lock itself, a few microseconds cheaper than the
        # condition's own methods.
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)
        self._running = 0
        return self

    def _release(self, handle: ctypes.c_void_p) -> None:
        raise NotImplementedError

    def _begin(self, what: str) -> ctypes.c_void_p:
        """The handle, kept from being released until the matching _end(); a
        closed object raises RefusedInput, with `what` naming the call."""
        with self._lock:
            handle = self._handle
            if handle is None:
                raise RefusedInput(f"{what}: the {self._kind} is closed")
            self._running += 1
        return handle

    def _end(self) -> None:
        with self._lock:
            self._running -= 1
            # Only a close() waits, and it has cleared the handle first.
            if self._running == 0 and self._handle is None:
                self._idle.notify_all()

    @contextmanager
    def _using(self, what: str) -> Iterator[ctypes.c_void_p]:
        """_begin and _end around a block."""
        handle = self._begin(what)
        try:
            yield handle
        finally:
            self._end()

    def close(self) -> None:
        """Releases what the library holds for this object, after the calls
        running on it in other threads have returned; later calls are
        refused. Idempotent."""
        idle = self.__dict__.get("_idle")
        if idle is None:  # __new__ did not finish
            return
        with idle:
            handle, self._handle = self._handle, None
            idle.wait_for(lambda: self._running == 0)
        if handle is not None:
            self._release(handle)

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

"""A stream of its own for each Python thread that hashes.

Work on the default stream runs in the order it was queued, whoever queued
it, so batches hashed from several threads on it would take turns on the
device. Each thread's batches go to a stream created for that thread instead,
and batches of different threads run side by side. Trees keep the default
stream: a tree goes on using the stream of its commit for its later work.
"""
from __future__ import annotations

import ctypes
import os
import threading

from . import _lib
from ._errors import DeviceError


class _ThreadStream:
    """One thread's stream and the configuration that points at it; the
    stream is destroyed with the thread's local data."""

    def __init__(self) -> None:
        self.handle = ctypes.c_void_p(None)
        self.pid = os.getpid()
        code = _lib.lib.m31_stream_create(ctypes.byref(self.handle))
        if code != _lib.SUCCESS:
            raise DeviceError(f"hash_many: no stream could be created for this thread (runtime code {code})", code)
        # Host buffers; the call waits for its work, or returns once it is
        # queued and the caller waits with synchronize().
        ctx = _lib.DeviceContext(ctypes.pointer(self.handle), 0, None)
        self.config = _lib.SpongeConfig(ctx, 0, 0, 0)
        self.queue_config = _lib.SpongeConfig(ctx, 0, 0, 1)

    def synchronize(self, what: str) -> None:
        _lib.call(what, _lib.lib.m31_stream_synchronize, self.handle)

    def __del__(self) -> None:
        # Not in a forked child, where the handle belongs to the parent's runtime.
        if self.handle.value is not None and os.getpid() == self.pid:
            try:
                _lib.lib.m31_stream_destroy(self.handle)
            except Exception:  # interpreter shutdown: the library may be gone
                pass


_local = threading.local()


def _forget() -> None:
    global _local
    _local = threading.local()


os.register_at_fork(after_in_child=_forget)


def stream() -> _ThreadStream:
    """The calling thread's stream and its hashing configurations."""
    stream = getattr(_local, "stream", None)
    if stream is None:
        stream = _local.stream = _ThreadStream()
    return stream

"""The life cycle the hasher and the tree share: a library handle released once."""
from __future__ import annotations

import ctypes
from typing import Any, Optional, TypeVar

_Self = TypeVar("_Self", bound="Handle")


class Handle:
    """Owns one library handle in ``self._handle``; subclasses define ``_release(handle)``."""

    _handle: Optional[ctypes.c_void_p] = None

    def _release(self, handle: ctypes.c_void_p) -> None:
        raise NotImplementedError

    def close(self) -> None:
        """Releases what the library holds for this object; later calls are refused. Idempotent."""
        handle, self._handle = self._handle, None
        if handle is not None:
            self._release(handle)

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

"""The exceptions of the package, shown as m31_poseidon2's own."""
from __future__ import annotations

from typing import Optional


class Error(Exception):
    """A failed call: `code` is the library's result code (None when the
    package refused the call before making it), `report` the library's report
    text (what it would write to standard error)."""

    def __init__(self, message: str, code: Optional[int] = None, report: str = "") -> None:
        super().__init__(message)
        self.code = code
        self.report = report


class RefusedInput(Error, ValueError):
    """The library, or this package before calling it, refused an argument."""


class DeviceError(Error, RuntimeError):
    """The device failed (for instance out of memory); the arguments were valid."""


for _cls in (Error, RefusedInput, DeviceError):
    _cls.__module__ = "m31_poseidon2"
del _cls

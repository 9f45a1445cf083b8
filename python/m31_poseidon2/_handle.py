"""The life cycle the hasher and the tree share: a library handle released once."""


class Handle:
    """Owns one library handle in ``self._handle``; subclasses define ``_release(handle)``."""

    _handle = None

    def close(self):
        """Releases what the library holds for this object; later calls are refused. Idempotent."""
        handle, self._handle = self._handle, None
        if handle is not None:
            self._release(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

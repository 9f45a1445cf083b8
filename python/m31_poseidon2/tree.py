"""Merkle commitments over a set of matrices: a tree of the C interface with
its lifetime tied to a Python object, and the verification of an opening on
the host alone."""
from __future__ import annotations

import ctypes
import os
from contextlib import contextmanager
from typing import Any, Callable, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _checks, _lib
from ._errors import RefusedInput
from ._handle import Handle
from .hasher import DIGEST_LEN, Hasher

__all__ = ["Tree", "verify"]

LAYOUTS = {"native": 0, "plonky3": 1}

# One opening: the opened row of every matrix, and the sibling digests.
Opening = Tuple[List[npt.NDArray[np.uint32]], npt.NDArray[np.uint32]]
Shape = Tuple[int, int]


def _layout(layout: Optional[Union[str, int]], what: str) -> int:
    """The layout's value; it has no default, since each gives other roots."""
    if layout is None:
        raise RefusedInput(f"{what}: give the layout, one of {sorted(LAYOUTS)}")
    return _checks.named(layout, LAYOUTS, "layout")


def _depth(height: int) -> int:
    """Siblings in an opening: ceil(log2(height)) of the tallest matrix."""
    return (int(height) - 1).bit_length()


@contextmanager
def hashing(hasher: Optional[Hasher], what: str) -> Iterator[ctypes.c_void_p]:
    """The handle of `hasher` (kept open for the block), or of the built-in
    width-16 set of rate 8 when it is None, made for the block only."""
    if hasher is not None and not isinstance(hasher, Hasher):
        raise RefusedInput(f"{what}: the hasher must be a Hasher, not a {type(hasher).__name__}")
    used = Hasher(width=16, rate=8) if hasher is None else hasher
    try:
        with used._using(what) as handle:
            yield handle
    finally:
        if hasher is None:
            used.close()


def _records(shapes: Sequence[Shape], arrays: Optional[Sequence[np.ndarray]] = None) -> ctypes.Array:
    """The m31_matrix array of `shapes` ((height, width) pairs), pointing at
    `arrays` or, for verify, at nothing."""
    records = (_lib.Matrix * len(shapes))()
    for m, (height, width) in enumerate(shapes):
        records[m].values = None if arrays is None else arrays[m].ctypes.data
        records[m].width, records[m].height = width, height
    return records


class Tree(Handle):
    """A Merkle commitment to a list of matrices, made by `Tree.commit`.

    The tree keeps every layer in the library until `close()` (also called
    by `with` and when the object is collected); `root` stays readable after
    that, `open` does not. Several threads may open at once; a `close()`
    meanwhile waits for their calls to return."""

    _kind = "tree"
    layout: str
    digest_len: int
    shapes: List[Shape]
    depth: int
    _root: npt.NDArray[np.uint32]

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        raise TypeError("a Tree is made by Tree.commit(matrices, hasher=None, layout=..., digest_len=8)")

    @classmethod
    def commit(cls, matrices: Iterable[npt.NDArray[np.integer]], hasher: Optional[Hasher] = None,
               layout: Optional[Union[str, int]] = None, digest_len: int = DIGEST_LEN) -> "Tree":
        """Commits to `matrices` (2-D numpy integer arrays of shape (height,
        width), canonical elements, checked and converted as `hash_many`
        does) with `hasher`, by default the built-in width-16 set of rate 8,
        in `layout`, which must be given: "native", the library's own tree,
        or "plonky3", the tree of Plonky3's MerkleTreeMmcs.

        Plonky3's roots need Plonky3's permutation as well: a hasher built
        with `Hasher.from_params(params, rate=8)` from Plonky3's width-16
        parameter set (the repository's tests/vectors/external_m31_w16.json,
        circulant external layer). The built-in width-16 set gives other roots.

        The call waits until the tree is built: the library copies the
        matrices during the commit, so neither they nor the hasher need to
        outlive this call."""
        layout_id = _layout(layout, "Tree.commit")
        digest_len = _checks.count(digest_len, "digest_len")
        arrays = [_checks.matrix(a, f"Tree.commit: matrix {m}")
                  for m, a in enumerate(_checks.iterable(matrices, "Tree.commit: matrices"))]
        shapes = [(int(h), int(w)) for h, w in (a.shape for a in arrays)]
        tree = cls._made("Tree.commit", hasher, layout_id, digest_len, lambda out, h: _lib.call(
            "Tree.commit", _lib.lib.m31_merkle_commit, out, h, layout_id, digest_len, _records(shapes, arrays),
            len(arrays), ctypes.byref(_lib.default_context)))
        tree._shaped(shapes)
        return tree

    @classmethod
    def _made(cls, what: str, hasher: Optional[Hasher], layout_id: int, digest_len: int,
              make: Callable[[Any, ctypes.c_void_p], None]) -> "Tree":
        """The tree `make(handle_out, hasher_handle)` creates with `hasher`
        (as `hashing` gives it), its root read once; the caller sets its shapes."""
        self = cls.__new__(cls)
        self._handle = None
        with hashing(hasher, what) as hasher_handle:
            handle = ctypes.c_void_p()
            make(ctypes.byref(handle), hasher_handle)
            self._handle = handle
            root = np.empty(digest_len, dtype=np.uint32)
            # The wait for the commit: afterwards the tree reads only its own buffers.
            try:
                _lib.call(what, _lib.lib.m31_merkle_root, handle, root.ctypes.data)
            except Exception:
                self.close()
                raise
        self._root = root
        self.layout = next(name for name, value in LAYOUTS.items() if value == layout_id)
        self.digest_len = digest_len
        return self

    def _shaped(self, shapes: List[Shape]) -> None:
        self.shapes = shapes
        self.depth = _depth(max(height for height, _ in shapes))

    def save(self, path: Union[None, str, "os.PathLike[str]"] = None) -> Optional[bytes]:
        """The tree as a record (versioned: layout, digest length, the hasher
        parameters' digest, shapes, every matrix's rows and every layer, with
        a checksum): bytes, or written to the file `path`."""
        with self._using("Tree.save") as handle:
            size = ctypes.c_uint64(0)
            _lib.call("Tree.save", _lib.lib.m31_merkle_save, handle, None, 0, ctypes.byref(size))
            record = np.empty(size.value, dtype=np.uint8)
            _lib.call("Tree.save", _lib.lib.m31_merkle_save, handle, record.ctypes.data, size.value,
                      ctypes.byref(size))
        if path is None:
            return record.tobytes()
        with open(path, "wb") as f:
            f.write(memoryview(record))
        return None

    @classmethod
    def load(cls, record: Union[bytes, bytearray, memoryview, str, "os.PathLike[str]"],
             hasher: Optional[Hasher] = None, layout: Optional[Union[str, int]] = None,
             digest_len: int = DIGEST_LEN) -> "Tree":
        """A tree from what `save` gave: bytes, or the path of its file. It
        opens as the saved tree did. The hasher, layout and digest length
        must be those it was committed with; a damaged or truncated record,
        or another hasher, layout or digest length, raises RefusedInput."""
        layout_id = _layout(layout, "Tree.load")
        digest_len = _checks.count(digest_len, "digest_len")
        if isinstance(record, (bytes, bytearray, memoryview)):
            data = np.frombuffer(record, dtype=np.uint8).copy()
        elif isinstance(record, (str, os.PathLike)):
            data = np.fromfile(os.fspath(record), dtype=np.uint8)
        else:
            raise RefusedInput(f"Tree.load: the record must be bytes or a path, not a {type(record).__name__}")
        tree = cls._made("Tree.load", hasher, layout_id, digest_len, lambda out, h: _lib.call(
            "Tree.load", _lib.lib.m31_merkle_load, out, h, layout_id, digest_len, data.ctypes.data, data.size,
            ctypes.byref(_lib.default_context)))
        # The shapes, from the record the library accepted: after the magic,
        # version, layout, digest length and parameters' digest (28 bytes),
        # their count and (width, height) pairs.
        count = int(data[28:32].view(np.uint32)[0])
        pairs = data[32:32 + 16 * count].view(np.uint64).reshape(count, 2)
        tree._shaped([(int(h), int(w)) for w, h in pairs])
        return tree

    @property
    def root(self) -> npt.NDArray[np.uint32]:
        """The commitment: digest_len elements (a new array each time)."""
        return self._root.copy()

    def open(self, index: int) -> Opening:
        """The opening of leaf `index`: (opened_rows, siblings), the opened
        row of every matrix in commit order (for a shorter matrix the row
        index >> (depth - ceil(log2 height))) and the (depth, digest_len)
        sibling digests from the leaf layer up to just below the root."""
        return self.open_many([index])[0]

    def open_many(self, indices: Iterable[int]) -> List[Opening]:
        """The openings of `indices`, as `open` gives them, with one call."""
        with self._using("Tree.open") as handle:
            wanted = np.array([_checks.count(i, "index", _checks.U64_MAX)
                               for i in _checks.iterable(indices, "Tree.open_many: indices")], dtype=np.uint64)
            if wanted.size == 0:
                return []
            widths = [width for _, width in self.shapes]
            rows = np.empty((wanted.size, sum(widths)), dtype=np.uint32)
            siblings = np.empty((wanted.size, self.depth, self.digest_len), dtype=np.uint32)
            _lib.call("Tree.open", _lib.lib.m31_merkle_open, handle, wanted.ctypes.data, wanted.size,
                      rows.ctypes.data, siblings.ctypes.data)
        cuts = np.cumsum(widths)[:-1]
        return [(np.split(rows[k], cuts), siblings[k]) for k in range(wanted.size)]

    def _release(self, handle: ctypes.c_void_p) -> None:
        _lib.lib.m31_merkle_delete(handle)

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"{self.layout}, {len(self.shapes)} matrices, depth {self.depth}"
        return f"<m31_poseidon2.Tree {state}>"


def _opening_part(values: Any, shape: Tuple[int, ...]) -> Optional[np.ndarray]:
    """`values` as a C-contiguous uint32 array of `shape`, or None when it is
    not integers in [0, p) of that shape, which no valid opening holds."""
    try:
        a = np.asarray(values)
    except (TypeError, ValueError):  # ragged nesting
        return None
    if a.size == 0 and 0 in shape:
        return np.zeros(shape, dtype=np.uint32)
    if a.shape != shape or a.dtype.kind not in "iu" or int(a.min()) < 0 or int(a.max()) >= _checks.P:
        return None
    return np.ascontiguousarray(a, dtype=np.uint32)


def _permutation(params: Optional[Mapping[str, Any]], width: int, rate: int, mds: Union[str, int],
                 diffusion: Union[str, int]) -> Tuple[_lib.HostPermutation, Tuple[np.ndarray, ...]]:
    """The host permutation record, and the tables it points at (to be kept alive)."""
    rate = _checks.count(rate, "rate")
    if params is None:
        record = _lib.HostPermutation(_checks.count(width, "width"), rate, 0, 0, 0,
                                      _checks.named(mds, _checks.MDS, "mds"),
                                      _checks.named(diffusion, _checks.DIFFUSION, "diffusion"), None, None)
        return record, ()
    p = _checks.read_params(params, "verify")
    record = _lib.HostPermutation(p.width, rate, p.alpha, p.internal_rounds, p.external_rounds, p.mds, p.diffusion,
                                  p.round_constants.ctypes.data, p.diag.ctypes.data)
    return record, (p.round_constants, p.diag)


def verify(root: Any, index: int, opened_rows: Any, siblings: Any, shapes: Iterable[Shape],
           params: Optional[Mapping[str, Any]] = None, width: int = 16, rate: int = 8,
           mds: Union[str, int] = "standard", diffusion: Union[str, int] = "standard",
           layout: Optional[Union[str, int]] = None, digest_len: int = DIGEST_LEN) -> bool:
    """Whether (opened_rows, siblings), as `Tree.open(index)` gives them,
    prove those rows against `root` for matrices of `shapes` ((height, width)
    pairs in commit order, as `Tree.shapes` holds them) in `layout` ("native"
    or "plonky3", as the tree was committed; it must be given). Runs on the
    host alone, with the permutation of `params` (a mapping as
    `Hasher.from_params` takes) or else the built-in set of `width` with
    `mds` and `diffusion`, and `rate`.

    An opening that does not fit the shapes (wrong lengths, values that are
    not canonical elements) or an index past the tallest matrix gives False;
    arguments of the wrong type (None, a string, a number for an array),
    shapes whose sizes in bytes exceed 64 bits, and shapes, parameters or a
    layout the library refuses raise RefusedInput, a ValueError."""
    layout_id = _layout(layout, "verify")
    digest_len = _checks.count(digest_len, "digest_len")
    index = _checks.count(index, "index", _checks.U64_MAX)
    shapes = _checks.shapes(shapes, "verify: shapes")
    # `tables`: the arrays the record points at, alive until the call returns.
    permutation, tables = _permutation(params, width, rate, mds, diffusion)
    depth = _depth(max((h for h, _ in shapes), default=1))
    digest = _opening_part(_checks.array_like(root, "verify: root"), (digest_len,))
    path = _opening_part(_checks.array_like(siblings, "verify: siblings"), (depth, digest_len))
    opened_rows = [_checks.array_like(r, f"verify: opened row {m}")
                   for m, r in enumerate(_checks.iterable(opened_rows, "verify: opened_rows"))]
    rows = [_opening_part(r, (w,)) for r, (_, w) in zip(opened_rows, shapes)]
    fits = (digest is not None and path is not None and len(opened_rows) == len(shapes)
            and all(r is not None for r in rows))
    # An opening that does not fit is still shown to the library, as zeros of
    # no width, so that refused shapes and parameters raise either way.
    if not fits:
        digest, path, rows = np.zeros(digest_len, np.uint32), np.zeros((depth, digest_len), np.uint32), []
        shapes = [(h, 0) for h, _ in shapes]
    values = np.concatenate(rows) if rows else np.zeros(0, np.uint32)
    accepted = ctypes.c_int32(0)
    _lib.call("verify", _lib.lib.m31_merkle_verify, ctypes.byref(permutation), layout_id, digest_len,
              digest.ctypes.data, index, values.ctypes.data, path.ctypes.data, _records(shapes), len(shapes),
              ctypes.byref(accepted))
    return fits and accepted.value == 1

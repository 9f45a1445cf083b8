"""Merkle commitments over a set of matrices: a tree of the C interface with
its lifetime tied to a Python object, and the verification of an opening on
the host alone."""
import ctypes

import numpy as np

from . import _checks, _lib
from ._handle import Handle
from .hasher import Hasher

LAYOUTS = {"native": 0, "plonky3": 1}


def _depth(height):
    """Siblings in an opening: ceil(log2(height)) of the tallest matrix."""
    return (int(height) - 1).bit_length()


def _records(shapes, arrays=None):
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
    that, `open` does not."""

    def __init__(self, *args, **kwargs):
        raise TypeError("a Tree is made by Tree.commit(matrices, hasher=None, layout='plonky3', digest_len=8)")

    @classmethod
    def commit(cls, matrices, hasher=None, layout="plonky3", digest_len=8):
        """Commits to `matrices` (numpy uint32 arrays of shape (height, width),
        canonical elements; a strided one is copied once) with `hasher`, by
        default the built-in width-16 set of rate 8, in `layout` ("plonky3" or
        "native"). Plonky3's roots need its parameter set through
        `Hasher.from_params(params, rate=8)`.

        The call waits until the tree is built: the library copies the
        matrices during the commit, so neither they nor the hasher need to
        outlive this call."""
        arrays = [_checks.matrix(a, f"Tree.commit: matrix {m}") for m, a in enumerate(matrices)]
        shapes = [a.shape for a in arrays]
        return cls._made("Tree.commit", hasher, layout, digest_len, shapes, lambda out, h, layout_id, d: _lib.call(
            _lib.lib.m31_merkle_commit, out, h, layout_id, d, _records(shapes, arrays), len(arrays),
            ctypes.byref(_lib.default_context)))

    @classmethod
    def _made(cls, what, hasher, layout, digest_len, shapes, make):
        """The tree `make(handle_out, hasher_handle, layout_id, digest_len)`
        creates (it returns the call's (code, report)), with `hasher` or the
        built-in width-16 set of rate 8, its root read once."""
        self = cls.__new__(cls)
        self._handle = None
        layout_id = _checks.named(layout, LAYOUTS, "layout")
        digest_len = _checks.count(digest_len, "digest_len")
        if hasher is not None and not isinstance(hasher, Hasher):
            raise _lib.RefusedInput(f"{what}: the hasher must be a Hasher, not a {type(hasher).__name__}")
        used = Hasher(width=16, rate=8) if hasher is None else hasher
        try:
            if used._handle is None:
                raise _lib.RefusedInput(f"{what}: the hasher is closed")
            handle = ctypes.c_void_p()
            code, report = make(ctypes.byref(handle), used._handle, layout_id, digest_len)
            if code != _lib.SUCCESS:
                _lib.raise_for(code, report, what)
            self._handle = handle
            root = np.empty(digest_len, dtype=np.uint32)
            # The wait for the commit: afterwards the tree reads only its own buffers.
            code, report = _lib.call(_lib.lib.m31_merkle_root, handle, root.ctypes.data)
            if code != _lib.SUCCESS:
                self.close()
                _lib.raise_for(code, report, what)
        finally:
            if hasher is None:
                used.close()
        self._root = root
        self.layout = next(name for name, value in LAYOUTS.items() if value == layout_id)
        self.digest_len = digest_len
        self.shapes = [(int(h), int(w)) for h, w in shapes]
        self.depth = _depth(max(height for height, _ in self.shapes))
        return self

    def save(self, path=None):
        """The tree as a record (versioned: layout, digest length, the
        hasher parameters' digest, shapes, every matrix's rows and every
        layer, with a checksum): bytes, or written to the file `path`."""
        if self._handle is None:
            raise _lib.RefusedInput("Tree.save: the tree is closed")
        size = ctypes.c_uint64(0)
        code, report = _lib.call(_lib.lib.m31_merkle_save, self._handle, None, 0, ctypes.byref(size))
        if code != _lib.SUCCESS:
            _lib.raise_for(code, report, "Tree.save")
        record = np.empty(size.value, dtype=np.uint8)
        code, report = _lib.call(_lib.lib.m31_merkle_save, self._handle, record.ctypes.data, size.value,
                                 ctypes.byref(size))
        if code != _lib.SUCCESS:
            _lib.raise_for(code, report, "Tree.save")
        if path is None:
            return record.tobytes()
        with open(path, "wb") as f:
            f.write(memoryview(record))
        return None

    @classmethod
    def load(cls, record, hasher=None, layout="plonky3", digest_len=8):
        """A tree from what `save` gave: bytes, or the path of its file. It
        opens as the saved tree did. The hasher, layout and digest length
        must be those it was committed with; a damaged record or another
        hasher, layout or digest length raises RefusedInput."""
        if isinstance(record, (bytes, bytearray, memoryview)):
            data = np.frombuffer(record, dtype=np.uint8)
        else:
            data = np.fromfile(record, dtype=np.uint8)
        data = np.ascontiguousarray(data)
        tree = cls._made("Tree.load", hasher, layout, digest_len, [(1, 0)], lambda out, h, layout_id, d: _lib.call(
            _lib.lib.m31_merkle_load, out, h, layout_id, d, data.ctypes.data, data.size,
            ctypes.byref(_lib.default_context)))
        # The shapes are in the record (checked by the library): after the
        # magic, version, layout, digest length and parameters' digest (28
        # bytes), their count and (width, height) pairs.
        count = int(data[28:32].view(np.uint32)[0])
        pairs = data[32:32 + 16 * count].view(np.uint64).reshape(count, 2)
        tree.shapes = [(int(h), int(w)) for w, h in pairs]
        tree.depth = _depth(max(h for h, _ in tree.shapes))
        return tree

    @property
    def root(self):
        """The commitment: digest_len elements (a new array each time)."""
        return self._root.copy()

    def open(self, index):
        """The opening of leaf `index`: (opened_rows, siblings), the opened
        row of every matrix in commit order (for a shorter matrix the row
        index >> (depth - ceil(log2 height))) and the (depth, digest_len)
        sibling digests from the leaf layer up to just below the root."""
        return self.open_many([index])[0]

    def open_many(self, indices):
        """The openings of `indices`, as `open` gives them, with one call."""
        if self._handle is None:
            raise _lib.RefusedInput("Tree.open: the tree is closed")
        wanted = np.array([_checks.count(i, "index", _checks.U64_MAX) for i in indices], dtype=np.uint64)
        if wanted.size == 0:
            return []
        widths = [width for _, width in self.shapes]
        rows = np.empty((wanted.size, sum(widths)), dtype=np.uint32)
        siblings = np.empty((wanted.size, self.depth, self.digest_len), dtype=np.uint32)
        code, report = _lib.call(_lib.lib.m31_merkle_open, self._handle, wanted.ctypes.data, wanted.size,
                                 rows.ctypes.data, siblings.ctypes.data)
        if code != _lib.SUCCESS:
            _lib.raise_for(code, report, "Tree.open")
        cuts = np.cumsum(widths)[:-1]
        return [(np.split(rows[k], cuts), siblings[k]) for k in range(wanted.size)]

    def _release(self, handle):
        _lib.lib.m31_merkle_delete(handle)

    def __repr__(self):
        state = "closed" if self._handle is None else f"{self.layout}, {len(self.shapes)} matrices, depth {self.depth}"
        return f"<m31_poseidon2.Tree {state}>"


def _opening_part(values, shape):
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


def _permutation(params, width, rate, mds, diffusion):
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


def verify(root, index, opened_rows, siblings, shapes, params=None, width=16, rate=8, mds="standard",
           diffusion="standard", layout="plonky3", digest_len=8):
    """Whether (opened_rows, siblings), as `Tree.open(index)` gives them,
    prove those rows against `root` for matrices of `shapes` ((height, width)
    pairs in commit order, as `Tree.shapes` holds them). Runs on the host
    alone, with the permutation of `params` (a mapping as
    `Hasher.from_params` takes) or else the built-in set of `width` with
    `mds` and `diffusion`, and `rate`.

    An opening that does not fit the shapes (wrong lengths, values that are
    not canonical elements) or an index past the tallest matrix gives False;
    shapes, parameters or a layout the library refuses raise ValueError."""
    layout_id = _checks.named(layout, LAYOUTS, "layout")
    digest_len = _checks.count(digest_len, "digest_len")
    index = _checks.count(index, "index", _checks.U64_MAX)
    try:
        shapes = [(_checks.count(h, "a height", _checks.U64_MAX), _checks.count(w, "a width", _checks.U64_MAX))
                  for h, w in shapes]
    except (TypeError, ValueError):
        raise _lib.RefusedInput("verify: shapes must be (height, width) pairs of integers") from None
    # `tables`: the arrays the record points at, alive until the call returns.
    permutation, tables = _permutation(params, width, rate, mds, diffusion)
    depth = _depth(max((h for h, _ in shapes), default=1))
    digest = _opening_part(root, (digest_len,))
    path = _opening_part(siblings, (depth, digest_len))
    opened_rows = list(opened_rows)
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
    code, report = _lib.call(_lib.lib.m31_merkle_verify, ctypes.byref(permutation), layout_id, digest_len,
                             digest.ctypes.data, index, values.ctypes.data, path.ctypes.data, _records(shapes),
                             len(shapes), ctypes.byref(accepted))
    if code != _lib.SUCCESS:
        _lib.raise_for(code, report, "verify")
    return fits and accepted.value == 1

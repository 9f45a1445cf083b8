"""Split commitments: the rows of a commitment split into `parts` (a power of
two) parts committed apart, on other processes or machines, and the top of
the tree finished from the part roots. Part k holds rows [k h / parts,
(k + 1) h / parts) of every matrix of height h >= parts; the shorter matrices
are injected on top. Root and openings equal those of `Tree.commit` over the
whole set (the tallest height must be a power of two)."""
import ctypes
from collections import namedtuple

import numpy as np

from . import _checks, _lib
from .hasher import Hasher
from .tree import LAYOUTS, Tree, _records

# Which matrices a split puts in the parts and which on top, and a part's
# (height, width) of each part matrix.
Split = namedtuple("Split", "parts tall short part_shapes part_leaves")


def _shapes(shapes, what):
    try:
        return [(_checks.count(h, "a height", _checks.U64_MAX), _checks.count(w, "a width", _checks.U64_MAX))
                for h, w in shapes]
    except (TypeError, ValueError):
        raise _lib.RefusedInput(f"{what}: shapes must be (height, width) pairs of integers") from None


def split(shapes, parts):
    """The bookkeeping of splitting `shapes` ((height, width) in commit
    order) into `parts`; the library checks the split itself."""
    shapes = _shapes(shapes, "split")
    parts = _checks.count(parts, "parts", _checks.U64_MAX)
    if parts == 0 or parts & (parts - 1):
        raise _lib.RefusedInput(f"split: the number of parts must be a power of two, not {parts}")
    tallest = max((h for h, _ in shapes), default=0)
    if parts > tallest:
        raise _lib.RefusedInput(f"split: {parts} parts are more than the {tallest} rows of the tallest matrix")
    tall = [m for m, (h, _) in enumerate(shapes) if h >= parts]
    short = [m for m, (h, _) in enumerate(shapes) if h < parts]
    return Split(parts, tall, short, [(shapes[m][0] // parts, shapes[m][1]) for m in tall], tallest // parts)


def _hasher(hasher, what):
    if not isinstance(hasher, Hasher):
        raise _lib.RefusedInput(f"{what}: the hasher must be a Hasher, not a {type(hasher).__name__}")
    if hasher._handle is None:
        raise _lib.RefusedInput(f"{what}: the hasher is closed")
    return hasher._handle


def commit_part(matrices, shapes, parts, part, hasher=None, layout="plonky3", digest_len=8):
    """Commits part `part` of `parts`: `matrices` are the matrices of at
    least `parts` rows in commit order, each whole or only the part's rows;
    `shapes` are the whole commitment's. An ordinary Tree whose leaves are
    the part's (indices local to the part); its root is the part root."""
    shapes = _shapes(shapes, "commit_part")
    arrays = [_checks.matrix(a, f"commit_part: matrix {m}") for m, a in enumerate(matrices)]
    parts = _checks.count(parts, "parts", _checks.U64_MAX)
    part = _checks.count(part, "part", _checks.U64_MAX)
    whole = _records(shapes)
    own = _records([a.shape for a in arrays], arrays)
    tree = Tree._made("commit_part", hasher, layout, digest_len, [a.shape for a in arrays],
                      lambda out, h, layout_id, d: _lib.call(
                          _lib.lib.m31_merkle_commit_part, out, h, layout_id, d, whole, len(shapes), parts, part,
                          own, len(arrays), ctypes.byref(_lib.default_context)))
    # The part's shapes, whichever form the matrices came in.
    tree.shapes = [(h // parts, w) for h, w in shapes if h >= parts]
    tree.depth = (max(h for h, _ in tree.shapes) - 1).bit_length()
    return tree


class Top:
    """The layers above the parts: `root`, and `paths[k]`, the siblings
    above part k. `open(k, local)` combines a part's opening into the whole
    tree's."""

    def __init__(self, root, paths, shapes, split_, short_matrices):
        self.root, self.paths, self.shapes, self.split = root, paths, shapes, split_
        self._short = dict(zip(split_.short, short_matrices))

    def index(self, part, local):
        return part * self.split.part_leaves + local

    def open(self, part, local_opening, local_index):
        """The whole tree's opening (opened_rows, siblings) of leaf
        part * part_leaves + local_index from the part tree's opening of
        local_index, as `Tree.open` gives it."""
        rows, siblings = local_opening
        index = self.index(part, local_index)
        depth = (max(h for h, _ in self.shapes) - 1).bit_length()
        opened = [None] * len(self.shapes)
        for m, row in zip(self.split.tall, rows):
            opened[m] = row
        for m, a in self._short.items():
            opened[m] = a[index >> (depth - (self.shapes[m][0] - 1).bit_length())].copy()
        return opened, np.concatenate([np.asarray(siblings).reshape(-1, len(self.root)), self.paths[part]])


def finish_top(part_roots, short_matrices, shapes, parts, hasher, layout="plonky3", digest_len=8):
    """The Top of a split commitment from the part roots (parts digests, part
    after part) and the matrices shorter than `parts` rows (in commit order)."""
    shapes = _shapes(shapes, "finish_top")
    s = split(shapes, parts)
    handle = _hasher(hasher, "finish_top")
    layout_id = _checks.named(layout, LAYOUTS, "layout")
    digest_len = _checks.count(digest_len, "digest_len")
    roots = _checks.matrix(np.asarray(part_roots, dtype=np.uint32).reshape(-1, digest_len), "finish_top: part roots")
    arrays = [_checks.matrix(a, f"finish_top: short matrix {i}") for i, a in enumerate(short_matrices)]
    levels = (s.parts - 1).bit_length()
    root = np.empty(digest_len, dtype=np.uint32)
    paths = np.empty((s.parts, levels, digest_len), dtype=np.uint32)
    code, report = _lib.call(_lib.lib.m31_merkle_finish_top, handle, layout_id, digest_len, _records(shapes),
                             len(shapes), s.parts, roots.ctypes.data, _records([a.shape for a in arrays], arrays),
                             len(arrays), root.ctypes.data, paths.ctypes.data, ctypes.byref(_lib.default_context))
    if code != _lib.SUCCESS:
        _lib.raise_for(code, report, "finish_top")
    return Top(root, paths, shapes, s, arrays)


def compress_layer(children, matrices=(), hasher=None, layout="plonky3", digest_len=8):
    """One layer as commit builds it: `children` ((2 n, digest_len), a
    padding digest included) compressed into (n, digest_len), injecting the
    rows of `matrices` (each of height n). With no matrices the plonky3
    layout compresses only, the native one injects the zero state."""
    handle = _hasher(hasher, "compress_layer")
    layout_id = _checks.named(layout, LAYOUTS, "layout")
    digest_len = _checks.count(digest_len, "digest_len")
    c = _checks.matrix(children, "compress_layer: the children")
    if c.shape[1] != digest_len or c.shape[0] % 2 or c.shape[0] == 0:
        raise _lib.RefusedInput(f"compress_layer: the children must be (2 n, {digest_len}), not {c.shape}")
    arrays = [_checks.matrix(a, f"compress_layer: matrix {m}") for m, a in enumerate(matrices)]
    n = c.shape[0] // 2
    out = np.empty((n, digest_len), dtype=np.uint32)
    code, report = _lib.call(_lib.lib.m31_merkle_compress_layer, handle, layout_id, digest_len, c.ctypes.data, n,
                             _records([a.shape for a in arrays], arrays), len(arrays), out.ctypes.data,
                             ctypes.byref(_lib.default_context))
    if code != _lib.SUCCESS:
        _lib.raise_for(code, report, "compress_layer")
    return out


def hash_rows(matrices, hasher=None, digest_len=8):
    """The leaf hash of a commit over rows of any width: row r of every
    matrix (all of one height n) absorbed in order, rate elements at a time;
    (n, digest_len)."""
    handle = _hasher(hasher, "hash_rows")
    digest_len = _checks.count(digest_len, "digest_len")
    arrays = [_checks.matrix(a, f"hash_rows: matrix {m}") for m, a in enumerate(matrices)]
    if not arrays:
        raise _lib.RefusedInput("hash_rows: the leaf hash needs at least one matrix")
    out = np.empty((arrays[0].shape[0], digest_len), dtype=np.uint32)
    code, report = _lib.call(_lib.lib.m31_merkle_hash_rows, handle, digest_len,
                             _records([a.shape for a in arrays], arrays), len(arrays), out.ctypes.data,
                             ctypes.byref(_lib.default_context))
    if code != _lib.SUCCESS:
        _lib.raise_for(code, report, "hash_rows")
    return out

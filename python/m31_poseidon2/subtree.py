"""Split commitments: the rows of a commitment split into `parts` (a power of
two) parts committed apart, on other processes or machines, and the top of the
tree finished from the part roots. Part k holds rows [k h / parts,
(k + 1) h / parts) of every matrix of height h >= parts; the shorter matrices
are injected on top. Root and openings equal those of `Tree.commit` over the
whole set (the tallest height must be a power of two)."""
from __future__ import annotations

import ctypes
from typing import Any, List, NamedTuple, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from . import _checks, _lib
from ._errors import RefusedInput
from .hasher import DIGEST_LEN, Hasher
from .tree import Opening, Shape, Tree, _depth, _layout, _records, hashing

__all__ = ["Split", "split", "commit_part", "Top", "finish_top", "compress_layer", "hash_rows"]

Layout = Optional[Union[str, int]]


class Split(NamedTuple):
    """Which matrices a split puts in the parts (`tall`, commit indices) and
    which on top (`short`), a part's (height, width) of each tall matrix, and
    the leaves of one part."""
    parts: int
    tall: List[int]
    short: List[int]
    part_shapes: List[Shape]
    part_leaves: int


def split(shapes: Sequence[Shape], parts: int) -> Split:
    """The bookkeeping of splitting `shapes` ((height, width) in commit
    order) into `parts`; the library checks the split itself."""
    shapes = _checks.shapes(shapes, "split: shapes")
    parts = _checks.count(parts, "parts", _checks.U64_MAX)
    if parts == 0 or parts & (parts - 1):
        raise RefusedInput(f"split: the number of parts must be a power of two, not {parts}")
    tallest = max((h for h, _ in shapes), default=0)
    if parts > tallest:
        raise RefusedInput(f"split: {parts} parts are more than the {tallest} rows of the tallest matrix")
    tall = [m for m, (h, _) in enumerate(shapes) if h >= parts]
    short = [m for m, (h, _) in enumerate(shapes) if h < parts]
    return Split(parts, tall, short, [(shapes[m][0] // parts, shapes[m][1]) for m in tall], tallest // parts)


def commit_part(matrices: Sequence[npt.NDArray[np.integer]], shapes: Sequence[Shape], parts: int, part: int,
                hasher: Optional[Hasher] = None, layout: Layout = None, digest_len: int = DIGEST_LEN) -> Tree:
    """Commits part `part` of `parts`: `matrices` are the matrices of at
    least `parts` rows in commit order, each whole or only the part's rows;
    `shapes` are the whole commitment's. An ordinary Tree whose leaves are
    the part's (indices local to the part); its root is the part root."""
    layout_id = _layout(layout, "commit_part")
    digest_len = _checks.count(digest_len, "digest_len")
    shapes = _checks.shapes(shapes, "commit_part: shapes")
    arrays = [_checks.matrix(a, f"commit_part: matrix {m}")
              for m, a in enumerate(_checks.iterable(matrices, "commit_part: matrices"))]
    parts = _checks.count(parts, "parts", _checks.U64_MAX)
    part = _checks.count(part, "part", _checks.U64_MAX)
    whole, own = _records(shapes), _records([a.shape for a in arrays], arrays)
    tree = Tree._made("commit_part", hasher, layout_id, digest_len, lambda out, h: _lib.call(
        "commit_part", _lib.lib.m31_merkle_commit_part, out, h, layout_id, digest_len, whole, len(shapes), parts,
        part, own, len(arrays), ctypes.byref(_lib.default_context)))
    # The part's shapes, whichever form the matrices came in.
    tree._shaped([(h // parts, w) for h, w in shapes if h >= parts])
    return tree


class Top:
    """The layers above the parts: `root`, and `paths[k]`, the siblings
    above part k. `open(k, local_opening, local_index)` combines a part's
    opening into the whole tree's."""

    def __init__(self, root: np.ndarray, paths: np.ndarray, shapes: List[Shape], split_: Split,
                 short_matrices: List[np.ndarray]) -> None:
        self.root, self.paths, self.shapes, self.split = root, paths, shapes, split_
        self._short = dict(zip(split_.short, short_matrices))
        self._depth = _depth(max(h for h, _ in shapes))

    def open(self, part: int, local_opening: Opening, local_index: int) -> Opening:
        """The whole tree's opening (opened_rows, siblings) of leaf
        part * part_leaves + local_index from the part tree's opening of
        local_index, as `Tree.open` gives them."""
        rows, siblings = local_opening
        index = part * self.split.part_leaves + local_index
        opened: List[Any] = [None] * len(self.shapes)
        for m, row in zip(self.split.tall, rows):
            opened[m] = row
        for m, a in self._short.items():
            opened[m] = a[index >> (self._depth - _depth(self.shapes[m][0]))].copy()
        return opened, np.concatenate([np.asarray(siblings).reshape(-1, len(self.root)), self.paths[part]])


def finish_top(part_roots: Any, short_matrices: Sequence[npt.NDArray[np.integer]], shapes: Sequence[Shape],
               parts: int, hasher: Optional[Hasher] = None, layout: Layout = None,
               digest_len: int = DIGEST_LEN) -> Top:
    """The Top of a split commitment from the part roots (parts digests, part
    after part) and the matrices shorter than `parts` rows (in commit order)."""
    layout_id = _layout(layout, "finish_top")
    digest_len = _checks.count(digest_len, "digest_len")
    shapes = _checks.shapes(shapes, "finish_top: shapes")
    s = split(shapes, parts)
    roots = np.asarray(_checks.array_like(part_roots, "finish_top: part_roots"))
    if roots.size != s.parts * digest_len:
        raise RefusedInput(f"finish_top: {s.parts} parts need {s.parts} part roots of {digest_len} elements, "
                           f"not {roots.size} elements")
    roots = _checks.matrix(roots.reshape(s.parts, digest_len), "finish_top: part_roots")
    arrays = [_checks.matrix(a, f"finish_top: short matrix {i}")
              for i, a in enumerate(_checks.iterable(short_matrices, "finish_top: short_matrices"))]
    root = np.empty(digest_len, dtype=np.uint32)
    paths = np.empty((s.parts, (s.parts - 1).bit_length(), digest_len), dtype=np.uint32)
    with hashing(hasher, "finish_top") as handle:
        _lib.call("finish_top", _lib.lib.m31_merkle_finish_top, handle, layout_id, digest_len, _records(shapes),
                  len(shapes), s.parts, roots.ctypes.data, _records([a.shape for a in arrays], arrays), len(arrays),
                  root.ctypes.data, paths.ctypes.data, ctypes.byref(_lib.default_context))
    return Top(root, paths, shapes, s, arrays)


def compress_layer(children: npt.NDArray[np.integer], matrices: Sequence[npt.NDArray[np.integer]] = (),
                   hasher: Optional[Hasher] = None, layout: Layout = None,
                   digest_len: int = DIGEST_LEN) -> npt.NDArray[np.uint32]:
    """One layer as commit builds it: `children` ((2 n, digest_len), a
    padding digest included) compressed into (n, digest_len), injecting the
    rows of `matrices` (each of height n). With no matrices the plonky3
    layout compresses only, the native one injects the zero state."""
    layout_id = _layout(layout, "compress_layer")
    digest_len = _checks.count(digest_len, "digest_len")
    c = _checks.matrix(children, "compress_layer: the children")
    if c.shape[1] != digest_len or c.shape[0] % 2 or c.shape[0] == 0:
        raise RefusedInput(f"compress_layer: the children must be (2 n, {digest_len}), not {c.shape}")
    arrays = [_checks.matrix(a, f"compress_layer: matrix {m}")
              for m, a in enumerate(_checks.iterable(matrices, "compress_layer: matrices"))]
    n = c.shape[0] // 2
    out = np.empty((n, digest_len), dtype=np.uint32)
    with hashing(hasher, "compress_layer") as handle:
        _lib.call("compress_layer", _lib.lib.m31_merkle_compress_layer, handle, layout_id, digest_len,
                  c.ctypes.data, n, _records([a.shape for a in arrays], arrays), len(arrays), out.ctypes.data,
                  ctypes.byref(_lib.default_context))
    return out


def hash_rows(matrices: Sequence[npt.NDArray[np.integer]], hasher: Optional[Hasher] = None,
              digest_len: int = DIGEST_LEN) -> npt.NDArray[np.uint32]:
    """The leaf hash of a commit over rows of any width: row r of every
    matrix (all of one height n) absorbed in order, rate elements at a time;
    (n, digest_len)."""
    digest_len = _checks.count(digest_len, "digest_len")
    arrays = [_checks.matrix(a, f"hash_rows: matrix {m}")
              for m, a in enumerate(_checks.iterable(matrices, "hash_rows: matrices"))]
    if not arrays:
        raise RefusedInput("hash_rows: the leaf hash needs at least one matrix")
    out = np.empty((arrays[0].shape[0], digest_len), dtype=np.uint32)
    with hashing(hasher, "hash_rows") as handle:
        _lib.call("hash_rows", _lib.lib.m31_merkle_hash_rows, handle, digest_len,
                  _records([a.shape for a in arrays], arrays), len(arrays), out.ctypes.data,
                  ctypes.byref(_lib.default_context))
    return out


"""Commitments split over the actors of a Ray cluster: each part of the rows
on an actor of its own (which keeps its part tree to answer openings), the
top finished on the driver. Roots and openings equal those of `Tree.commit`
over the whole set; verification is the ordinary `verify`.

Matrices never pass through the driver: a source produces a part's rows on
the worker. `npy(path)` reads a row range of a .npy file (storage every node
sees) through a read-only memory map; `function(fn, shapes)` calls
`fn(part, parts)` there. A lost actor is restarted by Ray and recommits its
part from its source; the calls it missed are retried. Needs the `ray`
extra: pip install m31_poseidon2[ray]."""
from __future__ import annotations

import os
import time
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np

from . import _checks, subtree
from ._errors import Error, RefusedInput
from .hasher import DIGEST_LEN, Hasher
from .tree import Opening, Shape, _layout

try:
    import ray
except ImportError:  # the extra is optional; commit() says what is missing
    ray = None

__all__ = ["commit", "npy", "function", "DistributedTree", "PartLost"]


class PartLost(Error, RuntimeError):
    """A part's actor was lost more often than it may be restarted."""


PartLost.__module__ = "m31_poseidon2.distributed"


class npy:
    """One matrix: a 2-D integer .npy file, read on the workers by row range
    through a read-only memory map."""

    def __init__(self, path: "str | os.PathLike[str]") -> None:
        self.path = os.fspath(path)
        a = np.load(self.path, mmap_mode="r")
        if a.dtype.kind not in "iu" or a.ndim != 2:
            raise RefusedInput(f"npy({self.path!r}): a 2-D integer array is needed, not {a.dtype} of {a.ndim} "
                               "dimensions")
        self.shapes = [(int(a.shape[0]), int(a.shape[1]))]

    def rows(self, part: int, parts: int) -> List[np.ndarray]:
        a = np.load(self.path, mmap_mode="r")
        h = a.shape[0]
        if h < parts:
            return [a]
        share = h // parts
        return [a[part * share:(part + 1) * share]]


class function:
    """Matrices of `shapes` ((height, width) pairs) from `fn(part, parts)`,
    called on the worker: it returns, for each matrix, the part's rows, or
    the whole matrix where it has fewer than `parts` rows."""

    def __init__(self, fn: Callable[[int, int], Sequence[np.ndarray]], shapes: Iterable[Shape]) -> None:
        self.fn = fn
        self.shapes = _checks.shapes(shapes, "function: shapes")

    def rows(self, part: int, parts: int) -> List[np.ndarray]:
        return list(self.fn(part, parts))


def _rows(sources: Sequence[Any], shapes: List[Shape], parts: int, part: int) -> List[np.ndarray]:
    """Every matrix's rows for `part`, checked against the shapes: the part's
    share of the tall ones, the whole of the short ones."""
    out: List[Any] = []
    for source in sources:
        got = source.rows(part, parts)
        if len(got) != len(source.shapes):
            raise RefusedInput(f"a source gave {len(got)} matrices, not {len(source.shapes)}")
        out.extend(got)
    checked = []
    for m, (a, (h, w)) in enumerate(zip(out, shapes)):
        want = (h // parts if h >= parts else h, w)
        a = _checks.matrix(a, f"matrix {m}")
        if a.shape != want:
            raise RefusedInput(f"matrix {m} has shape {a.shape}, the part needs {want}")
        checked.append(a)
    return checked


class _Part:
    """An actor's state: what its part is made of, and the part tree once
    committed. After a restart Ray builds it again from the same arguments;
    the retried commit, or the first opening, commits the part again."""

    def __init__(self, workers: int, recipe: List[Any], part: int) -> None:
        # The library's thread pool starts on the first commit and reads the
        # count then; set here, it needs no per-actor Ray environment (each
        # of which would start its own worker processes).
        os.environ.setdefault("M31_CPU_WORKERS", str(workers))
        # `recipe` holds the reference of what the parts are made of, which the
        # driver keeps for the tree's life: passed boxed, the reference is
        # not resolved by Ray, and a restarted actor reads it again (Ray
        # keeps no argument of a dead actor's constructor for it).
        self.recipe = tuple(ray.get(recipe[0])) + (part,)
        self.tree: Optional[Any] = None
        self.short: Optional[List[np.ndarray]] = None

    def ready(self) -> bool:
        return True

    def commit(self) -> Tuple[Any, Optional[List[np.ndarray]], float, float]:
        """(part root, the short matrices on part 0 or None, seconds spent
        reading and checking the rows, seconds spent in all). Refused input
        is raised to the driver."""
        started = read = time.perf_counter()
        if self.tree is None:
            hasher, layout, digest_len, sources, shapes, parts, part = self.recipe
            try:
                s = subtree.split(shapes, parts)
                rows = _rows(sources, shapes, parts, part)
                read = time.perf_counter()
                self.short = [rows[m] for m in s.short] if part == 0 else None
                self.tree = subtree.commit_part([rows[m] for m in s.tall], shapes, parts, part, hasher=hasher,
                                                layout=layout, digest_len=digest_len)
            except Error as e:
                raise type(e)(f"part {part}: {e}", e.code, e.report) from None
        return self.tree.root, self.short, read - started, time.perf_counter() - started

    def open_many(self, indices: List[int]) -> List[Opening]:
        if self.tree is None:
            self.commit()
        return self.tree.open_many(indices)

    def where(self) -> Tuple[str, int]:
        return ray.get_runtime_context().get_node_id(), os.getpid()


def _get(refs: List[Any], parts: Sequence[int]) -> List[Any]:
    """The results of one call per part, with Ray's failures as the
    package's errors naming the part."""
    out = []
    for ref, part in zip(refs, parts):
        try:
            out.append(ray.get(ref))
        except ray.exceptions.RayActorError as e:
            raise PartLost(f"part {part}: its actor was lost and its restarts are used up ({e})") from None
        except ray.exceptions.RayTaskError as e:
            cause = getattr(e, "cause", None)
            if isinstance(cause, Error):
                raise type(cause)(str(cause), cause.code, cause.report) from None
            raise
    return out


class DistributedTree:
    """A commitment held by the actors of its parts: `root`, `shapes`,
    `open(i)` and `open_many(indices)` as `Tree` gives them; `close()` ends
    the actors. `timings` holds the seconds of the commit's stages: "start"
    (the actors up), "commit" (from then to every part root on the driver),
    "parts" (each actor's own commit), "reads" (the part of it that read and
    checked the rows), "top" (the layers above the parts)."""

    def __init__(self, actors: List[Any], recipe: List[Any], top: subtree.Top, shapes: List[Shape],
                 timings: Dict[str, Any]) -> None:
        self._actors: Optional[List[Any]] = actors
        self._recipe: Optional[List[Any]] = recipe  # kept for restarts
        self._top, self.shapes, self.timings = top, shapes, timings
        self.parts = len(actors)
        self.depth = (max(h for h, _ in shapes) - 1).bit_length()

    @property
    def root(self) -> np.ndarray:
        return self._top.root.copy()

    def open(self, index: int) -> Opening:
        return self.open_many([index])[0]

    def _live(self, what: str) -> List[Any]:
        if self._actors is None:
            raise RefusedInput(f"{what}: the tree is closed")
        return self._actors

    def open_many(self, indices: Iterable[int]) -> List[Opening]:
        actors = self._live("open")
        leaves = self._top.split.part_leaves
        wanted = [_checks.count(i, "index", _checks.U64_MAX) for i in _checks.iterable(indices, "open_many: indices")]
        for i in wanted:
            if i >= leaves * self.parts:
                raise RefusedInput(f"open: index {i} is past the last leaf {leaves * self.parts - 1}")
        by_part: Dict[int, List[int]] = {}
        for i in wanted:
            by_part.setdefault(i // leaves, []).append(i % leaves)
        parts = list(by_part)
        answers = _get([actors[k].open_many.remote(by_part[k]) for k in parts], parts)
        got = {k: dict(zip(by_part[k], a)) for k, a in zip(parts, answers)}
        return [self._top.open(i // leaves, got[i // leaves][i % leaves], i % leaves) for i in wanted]

    def placement(self) -> List[Tuple[str, int]]:
        """(node id, process id) of each part's actor."""
        return _get([a.where.remote() for a in self._live("placement")], range(self.parts))

    def close(self) -> None:
        actors, self._actors, self._recipe = self._actors, None, None
        for a in actors or ():
            ray.kill(a)

    def __enter__(self) -> "DistributedTree":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def commit(sources: Iterable[Any], parts: int, hasher: Optional[Hasher] = None, layout: Any = None,
           digest_len: int = DIGEST_LEN, actor_options: Optional[Dict[str, Any]] = None, max_restarts: int = 3,
           workers: Optional[int] = None) -> DistributedTree:
    """Commits the matrices of `sources` (in order) in `parts` parts, one
    actor each, in `layout` ("native" or "plonky3", required as for
    `Tree.commit`) with `hasher` (by default the built-in width-16 set of
    rate 8). `actor_options` go to Ray (num_cpus, num_gpus, scheduling;
    num_cpus defaults to 1); each actor's library runs `workers` threads,
    by default its num_cpus. A lost actor is restarted up to `max_restarts`
    times and recommits its part; past that the call raises PartLost naming
    the part. Input a part refuses raises RefusedInput naming the part."""
    if ray is None:
        raise ImportError("m31_poseidon2.distributed needs Ray: pip install m31_poseidon2[ray]")
    layout_id = _layout(layout, "distributed.commit")
    digest_len = _checks.count(digest_len, "digest_len")
    sources = _checks.iterable(sources, "distributed.commit: sources")
    shapes = [shape for s in sources for shape in s.shapes]
    s = subtree.split(shapes, parts)
    max_restarts = _checks.count(max_restarts, "max_restarts")
    if hasher is None:
        with Hasher(width=16, rate=8) as made:
            return commit(sources, s.parts, made, layout_id, digest_len, actor_options, max_restarts, workers)
    if not isinstance(hasher, Hasher) or hasher._handle is None:
        raise RefusedInput(f"distributed.commit: the hasher must be an open Hasher, not {hasher!r}")
    options: Dict[str, Any] = dict(num_cpus=1)
    options.update(actor_options or {})
    workers = max(1, int(options["num_cpus"])) if workers is None else _checks.count(workers, "workers")
    started = time.perf_counter()
    actor = ray.remote(_Part).options(max_restarts=max_restarts, max_task_retries=max_restarts, **options)
    recipe = [ray.put((hasher, layout_id, digest_len, sources, shapes, s.parts))]
    actors = [actor.remote(workers, recipe, k) for k in range(s.parts)]
    try:
        every = range(s.parts)
        _get([a.ready.remote() for a in actors], every)
        up = time.perf_counter()
        results = _get([a.commit.remote() for a in actors], every)
        committed = time.perf_counter()
        top = subtree.finish_top([r[0] for r in results], results[0][1], shapes, s.parts, hasher,
                                 layout=layout_id, digest_len=digest_len)
    except BaseException:
        for a in actors:
            ray.kill(a)
        raise
    timings = {"start": up - started, "commit": committed - up, "parts": [r[3] for r in results],
               "reads": [r[2] for r in results], "top": time.perf_counter() - committed}
    return DistributedTree(actors, recipe, top, shapes, timings)

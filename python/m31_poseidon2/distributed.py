"""Commitments split over the actors of a Ray cluster: each part of the rows
on an actor of its own (which keeps its part tree to answer openings), the
top finished on the driver. Roots and openings equal those of `Tree.commit`
over the whole set; verification is the ordinary `verify`.

Matrices never pass through the driver: a source produces a part's rows on
the worker. `npy(path)` reads a row range of a .npy file (storage every node
sees) through a read-only memory map; `function(fn, shapes)` calls
`fn(part, parts)` there. A lost actor is restarted by Ray and recommits its
part from its source; the calls it missed are retried. A `Pool` keeps its
actors across commits, as a prover committing many traces wants: they start
once, and each commit reuses the memory of the closed trees before it.
Needs the `ray` extra: pip install m31_poseidon2[ray]."""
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

__all__ = ["commit", "Pool", "npy", "function", "DistributedTree", "PartLost"]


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
    """An actor's state: the part trees it holds, by tree id. After a
    restart Ray builds it again with none; each call brings the boxed
    reference of what its tree is made of (which the driver keeps for the
    tree's life: boxed, Ray does not resolve it, and a restarted actor reads
    it again), so the retried commit, or the first opening, commits the part
    again."""

    def __init__(self, workers: int, part: int) -> None:
        # The library's thread pool starts on the first commit and reads the
        # count then; set here, it needs no per-actor Ray environment (each
        # of which would start its own worker processes).
        os.environ.setdefault("M31_CPU_WORKERS", str(workers))
        self.part = part
        self.trees: Dict[int, Tuple[Any, Optional[List[np.ndarray]]]] = {}

    def ready(self) -> bool:
        return True

    def _tree(self, tree_id: int, recipe: List[Any]) -> Tuple[Any, Optional[List[np.ndarray]], float]:
        """The part tree of `tree_id`, committed from `recipe` if this actor
        holds none, the short matrices on part 0, and the seconds spent
        reading and checking the rows."""
        if tree_id not in self.trees:
            hasher, layout, digest_len, sources, shapes, parts = ray.get(recipe[0])
            part = self.part
            try:
                started = time.perf_counter()
                s = subtree.split(shapes, parts)
                rows = _rows(sources, shapes, parts, part)
                read = time.perf_counter() - started
                short = [rows[m] for m in s.short] if part == 0 else None
                tree = subtree.commit_part([rows[m] for m in s.tall], shapes, parts, part, hasher=hasher,
                                           layout=layout, digest_len=digest_len)
            except Error as e:
                raise type(e)(f"part {part}: {e}", e.code, e.report) from None
            self.trees[tree_id] = (tree, short)
            return tree, short, read
        return self.trees[tree_id] + (0.0,)

    def commit(self, tree_id: int, recipe: List[Any]) -> Tuple[Any, Optional[List[np.ndarray]], float, float]:
        """(part root, the short matrices on part 0 or None, seconds spent
        reading and checking the rows, seconds spent in all). Refused input
        is raised to the driver."""
        started = time.perf_counter()
        tree, short, read = self._tree(tree_id, recipe)
        return tree.root, short, read, time.perf_counter() - started

    def open_many(self, tree_id: int, recipe: List[Any], indices: List[int]) -> List[Opening]:
        return self._tree(tree_id, recipe)[0].open_many(indices)

    def drop(self, tree_id: int) -> None:
        """Frees the part tree of `tree_id`; its buffers serve the next commit."""
        tree = self.trees.pop(tree_id, (None,))[0]
        if tree is not None:
            tree.close()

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


def _done(ref: Any) -> bool:
    return bool(ray.wait([ref], timeout=0)[0])


def _need_ray() -> None:
    if ray is None:
        raise ImportError("m31_poseidon2.distributed needs Ray: pip install m31_poseidon2[ray]")


def _checked(sources: Iterable[Any], parts: int, hasher: Optional[Hasher], layout: Any,
             digest_len: int) -> Tuple[List[Any], List[Shape], subtree.Split, int, int]:
    """The arguments of a commit, checked before any actor works on them:
    the sources, their shapes, the split, the layout's id and digest_len."""
    layout_id = _layout(layout, "distributed.commit")
    digest_len = _checks.count(digest_len, "digest_len")
    sources = _checks.iterable(sources, "distributed.commit: sources")
    shapes = [shape for s in sources for shape in s.shapes]
    s = subtree.split(shapes, parts)
    if hasher is not None and (not isinstance(hasher, Hasher) or hasher._handle is None):
        raise RefusedInput(f"distributed.commit: the hasher must be an open Hasher, not {hasher!r}")
    return sources, shapes, s, layout_id, digest_len


class Pool:
    """`parts` part actors that outlive one commit: each holds its part of
    every tree committed through `commit` until that tree is closed, and a
    later commit reuses the memory an earlier, closed one held. `actor_options`
    go to Ray (num_cpus, num_gpus, scheduling; num_cpus defaults to 1); each
    actor's library runs `workers` threads, by default its num_cpus. A lost
    actor is restarted up to `max_restarts` times and recommits its part of
    every live tree when next asked; past that calls raise PartLost naming
    the part. `close()` (or `with`) ends the actors and so every tree on
    them."""

    def __init__(self, parts: int, actor_options: Optional[Dict[str, Any]] = None, max_restarts: int = 3,
                 workers: Optional[int] = None) -> None:
        _need_ray()
        parts = _checks.count(parts, "parts")
        if parts == 0 or parts & (parts - 1):
            raise RefusedInput(f"Pool: parts must be a power of two, not {parts}")
        max_restarts = _checks.count(max_restarts, "max_restarts")
        options: Dict[str, Any] = dict(num_cpus=1)
        options.update(actor_options or {})
        workers = max(1, int(options["num_cpus"])) if workers is None else _checks.count(workers, "workers")
        self.parts = parts
        self._next_id = 0
        self._dropping: List[Any] = []
        started = time.perf_counter()
        actor = ray.remote(_Part).options(max_restarts=max_restarts, max_task_retries=max_restarts, **options)
        self._actors: Optional[List[Any]] = [actor.remote(workers, k) for k in range(parts)]
        try:
            _get([a.ready.remote() for a in self._actors], range(parts))
        except BaseException:
            self.close()
            raise
        self.start_seconds = time.perf_counter() - started

    def _live(self, what: str) -> List[Any]:
        if self._actors is None:
            raise RefusedInput(f"{what}: the pool is closed")
        return self._actors

    def commit(self, sources: Iterable[Any], hasher: Optional[Hasher] = None, layout: Any = None,
               digest_len: int = DIGEST_LEN) -> "DistributedTree":
        """Commits the matrices of `sources` (in order), one part per actor,
        in `layout` ("native" or "plonky3", required as for `Tree.commit`)
        with `hasher` (by default the built-in width-16 set of rate 8). Input
        a part refuses raises RefusedInput naming the part."""
        sources, shapes, s, layout_id, digest_len = _checked(sources, self.parts, hasher, layout, digest_len)
        if hasher is None:
            with Hasher(width=16, rate=8) as made:
                return self.commit(sources, made, layout_id, digest_len)
        actors = self._live("distributed.commit")
        tree_id, self._next_id = self._next_id, self._next_id + 1
        recipe = [ray.put((hasher, layout_id, digest_len, sources, shapes, s.parts))]
        every = range(s.parts)
        started = time.perf_counter()
        try:
            results = _get([a.commit.remote(tree_id, recipe) for a in actors], every)
            committed = time.perf_counter()
            top = subtree.finish_top([r[0] for r in results], results[0][1], shapes, s.parts, hasher,
                                     layout=layout_id, digest_len=digest_len)
        except BaseException:
            self._drop(tree_id)
            raise
        timings = {"start": 0.0, "commit": committed - started, "parts": [r[3] for r in results],
                   "reads": [r[2] for r in results], "top": time.perf_counter() - committed}
        return DistributedTree(self, tree_id, recipe, top, shapes, timings)

    def _drop(self, tree_id: int) -> None:
        # Not waited for: the actor runs it before the next call it gets.
        self._dropping = [r for r in self._dropping if not _done(r)]
        self._dropping += [a.drop.remote(tree_id) for a in self._actors or ()]

    def close(self) -> None:
        actors, self._actors = self._actors, None
        # Drops still queued would be retried against the killed actors.
        if self._dropping:
            ray.wait(self._dropping, num_returns=len(self._dropping), timeout=5)
        for a in actors or ():
            ray.kill(a)

    def __enter__(self) -> "Pool":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


class DistributedTree:
    """A commitment held by the actors of a pool: `root`, `shapes`, `open(i)`
    and `open_many(indices)` as `Tree` gives them; `close()` frees its parts
    on the actors (and ends them where the tree owns its pool, as
    `distributed.commit` makes it). `timings` holds the seconds of the
    commit's stages: "start" (the actors up, 0 on a running pool), "commit"
    (from then to every part root on the driver), "parts" (each actor's own
    commit), "reads" (the part of it that read and checked the rows), "top"
    (the layers above the parts)."""

    def __init__(self, pool: Pool, tree_id: int, recipe: List[Any], top: subtree.Top, shapes: List[Shape],
                 timings: Dict[str, Any]) -> None:
        self._pool: Optional[Pool] = pool
        self._id = tree_id
        self._recipe = recipe  # kept for restarts
        self._owns_pool = False
        self._top, self.shapes, self.timings = top, shapes, timings
        self.parts = pool.parts
        self.depth = (max(h for h, _ in shapes) - 1).bit_length()

    @property
    def root(self) -> np.ndarray:
        return self._top.root.copy()

    def open(self, index: int) -> Opening:
        return self.open_many([index])[0]

    def _live(self, what: str) -> List[Any]:
        if self._pool is None:
            raise RefusedInput(f"{what}: the tree is closed")
        return self._pool._live(what)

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
        answers = _get([actors[k].open_many.remote(self._id, self._recipe, by_part[k]) for k in parts], parts)
        got = {k: dict(zip(by_part[k], a)) for k, a in zip(parts, answers)}
        return [self._top.open(i // leaves, got[i // leaves][i % leaves], i % leaves) for i in wanted]

    def placement(self) -> List[Tuple[str, int]]:
        """(node id, process id) of each part's actor."""
        return _get([a.where.remote() for a in self._live("placement")], range(self.parts))

    def close(self) -> None:
        pool, self._pool, self._recipe = self._pool, None, None
        if pool is None:
            return
        if self._owns_pool:
            pool.close()
        else:
            pool._drop(self._id)

    def __enter__(self) -> "DistributedTree":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def commit(sources: Iterable[Any], parts: int, hasher: Optional[Hasher] = None, layout: Any = None,
           digest_len: int = DIGEST_LEN, actor_options: Optional[Dict[str, Any]] = None, max_restarts: int = 3,
           workers: Optional[int] = None) -> DistributedTree:
    """`Pool(parts, actor_options, max_restarts, workers).commit(sources,
    hasher, layout, digest_len)` on a pool of the tree's own, which its
    `close()` ends. Arguments refused on the driver (parts not a power of
    two or more than the rows of the tallest matrix, a closed hasher) are
    refused before any actor starts."""
    _need_ray()
    sources = _checked(sources, parts, hasher, layout, digest_len)[0]
    pool = Pool(parts, actor_options, max_restarts, workers)
    try:
        tree = pool.commit(sources, hasher, layout, digest_len)
    except BaseException:
        pool.close()
        raise
    tree._owns_pool = True
    tree.timings["start"] = pool.start_seconds
    return tree

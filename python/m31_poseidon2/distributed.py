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
import os

import numpy as np

from . import _checks, _lib, subtree
from .hasher import Hasher

try:
    import ray
except ImportError:  # the extra is optional; commit() says what is missing
    ray = None


class PartLost(_lib.Error, RuntimeError):
    """A part's actor was lost more often than it may be restarted."""


class npy:
    """One matrix: a 2-D uint32 .npy file, read on the workers by row range."""

    def __init__(self, path):
        self.path = os.fspath(path)
        a = np.load(self.path, mmap_mode="r")
        if a.dtype != np.uint32 or a.ndim != 2:
            raise _lib.RefusedInput(f"npy({self.path!r}): a 2-D uint32 array is needed, not {a.dtype} of {a.ndim} dimensions")
        self.shapes = [tuple(int(x) for x in a.shape)]

    def rows(self, part, parts):
        a = np.load(self.path, mmap_mode="r")
        h = a.shape[0]
        if h < parts:
            return [np.ascontiguousarray(a)]
        share = h // parts
        return [np.ascontiguousarray(a[part * share:(part + 1) * share])]


class function:
    """Matrices of `shapes` ((height, width) pairs) from `fn(part, parts)`,
    called on the worker: it returns, for each matrix, the part's rows, or
    the whole matrix where it has fewer than `parts` rows."""

    def __init__(self, fn, shapes):
        self.fn = fn
        self.shapes = [(int(h), int(w)) for h, w in shapes]

    def rows(self, part, parts):
        return list(self.fn(part, parts))


def _rows(sources, shapes, parts, part):
    """Every matrix's rows for `part`, checked against the shapes: the part's
    share of the tall ones, the whole of the short ones."""
    out = []
    for source in sources:
        got = source.rows(part, parts)
        if len(got) != len(source.shapes):
            raise _lib.RefusedInput(f"part {part}: a source gave {len(got)} matrices, not {len(source.shapes)}")
        out.extend(got)
    checked = []
    for m, (a, (h, w)) in enumerate(zip(out, shapes)):
        want = (h // parts if h >= parts else h, w)
        a = _checks.matrix(a, f"part {part}: matrix {m}")
        if a.shape != want:
            raise _lib.RefusedInput(f"part {part}: matrix {m} has shape {a.shape}, the part needs {want}")
        checked.append(a)
    return checked


class _Part:
    """An actor's state: the part tree, committed when the actor starts
    (again after a restart)."""

    def __init__(self, workers, hasher, layout, digest_len, sources, shapes, parts, part):
        # The library's thread pool starts on the first commit and reads the
        # count then; set here, it needs no per-actor Ray environment (each
        # of which would start its own worker processes).
        os.environ.setdefault("M31_CPU_WORKERS", str(workers))
        # Refused input is kept for result() to raise: a failing __init__
        # would only say that the actor died.
        self.error = None
        try:
            s = subtree.split(shapes, parts)
            rows = _rows(sources, shapes, parts, part)
            self.short = [rows[m] for m in s.short] if part == 0 else None
            self.tree = subtree.commit_part([rows[m] for m in s.tall], shapes, parts, part, hasher=hasher,
                                            layout=layout, digest_len=digest_len)
        except _lib.Error as e:
            self.error = e

    def result(self):
        if self.error is not None:
            raise self.error
        return self.tree.root, self.short

    def open_many(self, indices):
        return self.tree.open_many(indices)

    def where(self):
        return ray.get_runtime_context().get_node_id(), os.getpid()


class DistributedTree:
    """A commitment held by the actors of its parts: `root`, `open(i)`,
    `open_many(indices)` as `Tree` gives them, `close()` ends the actors."""

    def __init__(self, actors, top, shapes):
        self._actors, self._top, self.shapes = actors, top, shapes
        self.parts = len(actors)

    @property
    def root(self):
        return self._top.root.copy()

    def open(self, index):
        return self.open_many([index])[0]

    def open_many(self, indices):
        if self._actors is None:
            raise _lib.RefusedInput("open: the tree is closed")
        leaves = self._top.split.part_leaves
        wanted = [_checks.count(i, "index", _checks.U64_MAX) for i in indices]
        for i in wanted:
            if i >= leaves * self.parts:
                raise _lib.RefusedInput(f"open: index {i} is past the last leaf {leaves * self.parts - 1}")
        by_part = {}
        for i in wanted:
            by_part.setdefault(i // leaves, []).append(i % leaves)
        asked = {k: self._actors[k].open_many.remote(local) for k, local in by_part.items()}
        got = {k: dict(zip(by_part[k], _get(ref, k))) for k, ref in asked.items()}
        return [self._top.open(i // leaves, got[i // leaves][i % leaves], i % leaves) for i in wanted]

    def placement(self):
        """(node id, process id) of each part's actor."""
        return [_get(a.where.remote(), k) for k, a in enumerate(self._actors)]

    def close(self):
        actors, self._actors = self._actors, None
        for a in actors or ():
            ray.kill(a)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _get(ref, part):
    try:
        return ray.get(ref)
    except ray.exceptions.RayActorError as e:
        raise PartLost(f"part {part}: its actor was lost and its restarts are used up ({e})") from None
    except ray.exceptions.RayTaskError as e:
        cause = e.cause if isinstance(getattr(e, "cause", None), Exception) else None
        if isinstance(cause, _lib.Error):
            raise type(cause)(f"part {part}: {cause}", cause.code, cause.report) from None
        raise


def commit(sources, parts, hasher=None, layout="plonky3", digest_len=8, actor_options=None, max_restarts=3):
    """Commits the matrices of `sources` (in order) in `parts` parts, one
    actor each. `actor_options` go to Ray (num_cpus, num_gpus, scheduling);
    each actor's library uses as many workers as it has CPUs. A lost actor
    is restarted up to `max_restarts` times and recommits its part; past
    that the call raises PartLost naming the part."""
    if ray is None:
        raise ImportError("m31_poseidon2.distributed needs Ray: pip install m31_poseidon2[ray]")
    sources = list(sources)
    shapes = [shape for s in sources for shape in s.shapes]
    s = subtree.split(shapes, parts)
    if hasher is None:
        hasher = Hasher(width=16, rate=8)
    options = dict(num_cpus=1)
    options.update(actor_options or {})
    workers = max(1, int(options["num_cpus"]))
    actor = ray.remote(_Part).options(max_restarts=max_restarts, max_task_retries=max_restarts, **options)
    actors = [actor.remote(workers, hasher, layout, digest_len, sources, shapes, s.parts, k) for k in range(s.parts)]
    try:
        results = [_get(a.result.remote(), k) for k, a in enumerate(actors)]
        top = subtree.finish_top([root for root, _ in results], results[0][1], shapes, s.parts, hasher,
                                 layout=layout, digest_len=digest_len)
    except BaseException:
        for a in actors:
            ray.kill(a)
        raise
    return DistributedTree(actors, top, shapes)

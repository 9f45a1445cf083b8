"""Checks of the arguments the package hands to the library, shared by the
hasher and the trees: counts, names of the C interface's enumerations,
constant tables and parameter sets, and arrays of field elements. The library
reads tables by the lengths it is told and does not check elements, so what
it cannot check itself is refused here, before the call."""
from collections import namedtuple

import numpy as np

from . import _lib

P = 2**31 - 1  # the field modulus; elements are canonical, in [0, P)
U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1
MDS = {"standard": 0, "circulant": 1}
DIFFUSION = {"standard": 0, "alternate": 1}

# A parameter set as the C interface takes it; the tables are uint32 arrays.
Params = namedtuple("Params", "width alpha internal_rounds external_rounds mds diffusion round_constants diag")


def named(value, names, what):
    """A name of `names`, or the C interface's integer (as parameter files carry it)."""
    if isinstance(value, str) and value in names:
        return names[value]
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool) and int(value) in names.values():
        return int(value)
    raise _lib.RefusedInput(f"{what} must be one of {sorted(names)} (or {sorted(names.values())}), not {value!r}")


def count(value, what, limit=U32_MAX):
    bound = "2^32 - 1" if limit == U32_MAX else "2^64 - 1"
    if not isinstance(value, (int, np.integer)) or isinstance(value, bool) or not 0 <= int(value) <= limit:
        raise _lib.RefusedInput(f"{what} must be an integer in [0, {bound}], not {value!r}")
    return int(value)


def elements(values, length, what):
    """A table of exactly `length` canonical elements as a uint32 array; the
    library reads exactly that many, so a shorter table is refused here."""
    table = np.asarray(values)
    if table.ndim != 1 or table.shape[0] != length:
        raise _lib.RefusedInput(f"{what} must hold {length} elements, not shape {table.shape}")
    if length and (table.dtype.kind not in "iu" or int(table.min()) < 0 or int(table.max()) >= P):
        raise _lib.RefusedInput(f"{what} must be integers in [0, 2^31 - 1)")
    return np.ascontiguousarray(table, dtype=np.uint32)


def read_params(params, what):
    """The parameter set of a mapping with `width`, `alpha`,
    `internal_rounds`, `external_rounds`, `round_constants`,
    `internal_matrix_diag` and optionally `mds_type` and `diffusion`, as in a
    parameter file; other keys are ignored."""
    try:
        width = count(params["width"], "width")
        alpha = count(params["alpha"], "alpha")
        internal = count(params["internal_rounds"], "internal_rounds")
        external = count(params["external_rounds"], "external_rounds")
        return Params(width, alpha, internal, external,
                      named(params.get("mds_type", "standard"), MDS, "mds_type"),
                      named(params.get("diffusion", "standard"), DIFFUSION, "diffusion"),
                      elements(params["round_constants"], width * external + internal, "round_constants"),
                      elements(params["internal_matrix_diag"], width, "internal_matrix_diag"))
    except KeyError as missing:
        raise _lib.RefusedInput(f"{what}: the parameters lack {missing}") from None


def matrix(a, what):
    """`a` as a C-contiguous 2-D uint32 array of canonical elements (a
    strided one is copied once). Any other dtype, or a shape that is not 2-D,
    is refused rather than converted, so no value is silently wrapped."""
    if not isinstance(a, np.ndarray) or a.dtype != np.uint32 or a.ndim != 2:
        kind = f"{a.dtype} array of {a.ndim} dimensions" if isinstance(a, np.ndarray) else type(a).__name__
        raise _lib.RefusedInput(f"{what} must be a 2-D numpy uint32 array, not a {kind}")
    if a.size and int(a.max()) >= P:
        row, col = np.unravel_index(int(np.argmax(a >= P)), a.shape)
        raise _lib.RefusedInput(
            f"{what}: element [{row}, {col}] = {int(a[row, col])} is not canonical (must be below 2^31 - 1)")
    return np.ascontiguousarray(a)

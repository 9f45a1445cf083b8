"""Checks of the arguments the package hands to the library, shared by the
hasher and the trees: counts, names of the C interface's enumerations,
constant tables and parameter sets, and arrays of field elements. The library
reads tables by the lengths it is told and does not check elements, so what
it cannot check itself is refused here, before the call."""
from __future__ import annotations

from collections import namedtuple
from typing import Any, List, Mapping, NoReturn, Optional, Tuple

import numpy as np

from ._errors import RefusedInput

P = 2**31 - 1  # the field modulus; elements are canonical, in [0, P)
_SMALL = 256  # elements an array may have for its values to be compared in Python
U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1
MDS = {"standard": 0, "circulant": 1}
DIFFUSION = {"standard": 0, "alternate": 1}

# A parameter set as the C interface takes it; the tables are uint32 arrays.
Params = namedtuple("Params", "width alpha internal_rounds external_rounds mds diffusion round_constants diag")


def named(value: Any, names: Mapping[str, int], what: str) -> int:
    """A name of `names`, or the C interface's integer (as parameter files carry it)."""
    if isinstance(value, str) and value in names:
        return names[value]
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool) and int(value) in names.values():
        return int(value)
    raise RefusedInput(f"{what} must be one of {sorted(names)} (or {sorted(names.values())}), not {value!r}")


def count(value: Any, what: str, limit: int = U32_MAX) -> int:
    bound = "2^32 - 1" if limit == U32_MAX else "2^64 - 1"
    if not isinstance(value, (int, np.integer)) or isinstance(value, bool) or not 0 <= int(value) <= limit:
        raise RefusedInput(f"{what} must be an integer in [0, {bound}], not {value!r}")
    return int(value)


def iterable(value: Any, what: str) -> List[Any]:
    """The items of `value` as a list; None, a string and what cannot be
    iterated are refused rather than raising TypeError from inside."""
    if value is not None and not isinstance(value, (str, bytes)):
        try:
            return list(value)
        except TypeError:
            pass
    raise RefusedInput(f"{what} must be a sequence, not a {type(value).__name__}")


def array_like(value: Any, what: str) -> Any:
    """`value`, if numpy can read it as an array: an array, a list or a
    tuple. Whether its values fit is for the caller to judge."""
    if isinstance(value, (np.ndarray, list, tuple)) or hasattr(value, "__array__"):
        return value
    raise RefusedInput(f"{what} must be an array or a sequence of integers, not a {type(value).__name__}")


def shapes(value: Any, what: str) -> List[Tuple[int, int]]:
    """(height, width) pairs of 64-bit counts whose matrices, and whose rows
    side by side, have sizes in bytes that fit in 64 bits, as the library
    computes them."""
    try:
        pairs = [(count(h, "a height", U64_MAX), count(w, "a width", U64_MAX)) for h, w in iterable(value, what)]
    except (TypeError, ValueError):
        raise RefusedInput(f"{what} must be (height, width) pairs of integers in [0, 2^64 - 1]") from None
    for m, (height, width) in enumerate(pairs):
        if height * width * 4 > U64_MAX:
            raise RefusedInput(f"{what}: matrix {m} of height {height} and width {width} has more than 2^64 - 1 "
                               "bytes")
    if sum(width for _, width in pairs) * 4 > U64_MAX:
        raise RefusedInput(f"{what}: the widths add up to rows of more than 2^64 - 1 bytes")
    return pairs


def first_non_canonical(a: np.ndarray) -> Optional[Tuple[int, ...]]:
    """The position of the first element of `a` (an integer array) outside
    [0, P), or None when all are canonical. One pass over the data unless an
    element is out of range."""
    if a.size <= _SMALL:
        # A reduction's fixed cost is several microseconds; a few values are
        # compared faster one by one.
        values = a.ravel().tolist()
        if not values or (max(values) < P and min(values) >= 0):
            return None
    elif int(a.max()) < P and (a.dtype.kind != "i" or int(a.min()) >= 0):
        return None
    return tuple(map(int, np.unravel_index(int(np.argmax((a < 0) | (a >= P))), a.shape)))


def refuse_non_canonical(a: np.ndarray, position: Tuple[int, ...], what: str) -> NoReturn:
    raise RefusedInput(f"{what}: element {list(position)} = {int(a[position])} is not canonical: "
                       "must be integers in [0, 2^31 - 1)")


def canonical(a: np.ndarray, what: str) -> np.ndarray:
    """`a`, an integer array, as a C-contiguous uint32 array of canonical
    elements: a C-contiguous uint32 array is returned as it is, any other is
    copied once, after its values are checked. The check reads the data that
    is passed on (a masked array's masked cells included)."""
    a = np.asarray(a)
    position = first_non_canonical(a)
    if position is not None:
        refuse_non_canonical(a, position, what)
    return a if passed_as_is(a) else np.ascontiguousarray(a, dtype=np.uint32)


def elements(values: Any, length: int, what: str) -> np.ndarray:
    """A table of exactly `length` canonical elements as a uint32 array; the
    library reads exactly that many, so a shorter table is refused here."""
    table = np.asarray(values)
    if table.ndim != 1 or table.shape[0] != length:
        raise RefusedInput(f"{what} must hold {length} elements, not shape {table.shape}")
    if length and table.dtype.kind not in "iu":
        raise RefusedInput(f"{what} must be integers in [0, 2^31 - 1), not {table.dtype}")
    return canonical(table, what)


def read_params(params: Mapping[str, Any], what: str) -> Params:
    """The parameter set of a mapping with `width`, `alpha`,
    `internal_rounds`, `external_rounds`, `round_constants`,
    `internal_matrix_diag` and optionally `mds_type` and `diffusion`, as in a
    parameter file; other keys are ignored."""
    if not isinstance(params, Mapping):
        raise RefusedInput(f"{what}: the parameters must be a mapping, not a {type(params).__name__}")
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
        raise RefusedInput(f"{what}: the parameters lack {missing}") from None


def integer_matrix(a: Any, what: str) -> np.ndarray:
    """The data of `a` (a masked array's masked cells included) if it is a
    2-D numpy array of integers of any width; any other dtype, a list, or a
    shape that is not 2-D is refused rather than converted. Its values are
    not looked at."""
    if not isinstance(a, np.ndarray) or a.dtype.kind not in "iu" or a.ndim != 2:
        kind = f"{a.dtype} array of {a.ndim} dimensions" if isinstance(a, np.ndarray) else type(a).__name__
        raise RefusedInput(f"{what} must be a 2-D numpy array of integers, not a {kind}")
    return np.asarray(a)


def passed_as_is(a: np.ndarray) -> bool:
    """Whether the library reads `a` in place: a C-contiguous uint32 array."""
    return a.dtype == np.uint32 and a.flags.c_contiguous


def matrix(a: Any, what: str) -> np.ndarray:
    """`a`, a 2-D numpy array of integers (see `integer_matrix`), as a
    C-contiguous uint32 array of canonical elements (see `canonical`)."""
    return canonical(integer_matrix(a, what), what)


def output(out: Any, shape: Tuple[int, int], data: np.ndarray, what: str) -> np.ndarray:
    """`out` if the library may write `shape` uint32 elements into it: a
    writable, C-contiguous uint32 numpy array of that shape that shares no
    memory with `data`, the input."""
    if not isinstance(out, np.ndarray):
        raise RefusedInput(f"{what} must be a numpy array, not a {type(out).__name__}")
    flags = out.flags
    if not (out.shape == shape and out.dtype == np.uint32 and flags.c_contiguous and flags.writeable):
        faults = [f"shape {out.shape}, not {shape}" if out.shape != shape else "",
                  f"dtype {out.dtype}, not uint32" if out.dtype != np.uint32 else "",
                  "" if flags.c_contiguous else "not C-contiguous", "" if flags.writeable else "read-only"]
        raise RefusedInput(f"{what} must be a writable C-contiguous uint32 array of shape {shape}: it is "
                           + ", ".join(f for f in faults if f))
    # Bounds first: exact only where they meet (a strided input can lie
    # between the rows of out).
    if out.size and data.size and np.may_share_memory(out, data) and np.shares_memory(out, data):
        raise RefusedInput(f"{what} overlaps the input")
    return out

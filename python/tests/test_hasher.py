"""The Python package against the known answers of tests/vectors, the
properties of a batch, the conversion of its input, its refusals, the
exceptions, the version and the hasher's lifecycle."""
import ctypes
import json
import os
import re
import subprocess
import sys
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

import m31_poseidon2
from m31_poseidon2 import P, Hasher, RefusedInput

ROOT = Path(__file__).resolve().parents[2]
VECTORS = ROOT / "tests" / "vectors"


def supported_widths():
    """The library's own list of widths."""
    function = m31_poseidon2._lib.lib.m31_poseidon2_supported_widths
    function.argtypes = [ctypes.POINTER(ctypes.POINTER(ctypes.c_uint32))]
    function.restype = ctypes.c_uint32
    widths = ctypes.POINTER(ctypes.c_uint32)()
    return widths[:function(ctypes.byref(widths))]


WIDTHS = supported_widths()


def counting(n, width):
    return np.arange(n * width, dtype=np.uint32).reshape(n, width)


def bench_reference():
    return np.loadtxt(VECTORS / "bench_1024.txt", dtype=np.uint32)


@pytest.fixture
def hasher16():
    with Hasher(width=16) as h:
        yield h


def test_benchmark_batch_matches_the_reference(hasher16):
    digests = hasher16.hash_many(counting(1024, 16), 1)
    assert digests.shape == (1024, 1) and digests.dtype == np.uint32
    np.testing.assert_array_equal(digests[:, 0], bench_reference())


@pytest.mark.parametrize("name", ["external_m31_w16.json", "external_m31_w24.json"])
def test_explicit_constants_give_the_published_answer(name):
    params = json.loads((VECTORS / name).read_text())
    answer = params["known_answer"]
    with Hasher.from_params(params) as h:
        state = np.array([answer["input"]], dtype=np.uint32)
        np.testing.assert_array_equal(h.hash_many(state, h.width)[0], answer["output"])


@pytest.mark.parametrize("width", WIDTHS)
def test_digests_are_prefixes_of_the_zero_padded_permutation(width):
    rng = np.random.default_rng(width)
    rows = rng.integers(0, P, size=(100, width), dtype=np.uint32)
    rows[:, width // 2:] = 0
    with Hasher(width=width) as h:
        full = h.hash_many(rows, width)
        short = h.hash_many(np.ascontiguousarray(rows[:, :width // 2]), width)
        np.testing.assert_array_equal(short, full)
        for k in (0, 1, width - 1):
            np.testing.assert_array_equal(h.hash_many(rows, k), full[:, :k])
        # Without output_len: 8 elements, or the whole state of a narrower width.
        np.testing.assert_array_equal(h.hash_many(rows), full[:, :min(8, width)])


# The alternate internal layer computes the same layer as the standard one.
@pytest.mark.parametrize("mds, diffusion, same", [
    ("circulant", "standard", False), (1, 1, False), ("standard", "alternate", True), (0, 0, True)])
def test_linear_layers_by_name_or_number(hasher16, mds, diffusion, same):
    rows = counting(4, 16)
    with Hasher(16, mds=mds, diffusion=diffusion) as other:
        assert np.array_equal(other.hash_many(rows, 16), hasher16.hash_many(rows, 16)) == same


def test_strided_input_is_copied_once_and_hashes_the_same(hasher16):
    wide = counting(2048, 16)
    np.testing.assert_array_equal(hasher16.hash_many(wide[::2], 1), hasher16.hash_many(wide[::2].copy(), 1))
    np.testing.assert_array_equal(hasher16.hash_many(wide[:1024], 1)[:, 0], bench_reference())


def test_large_batch(hasher16):
    n = 1 << 20
    digests = hasher16.hash_many(counting(n, 16), 2)
    assert digests.shape == (n, 2)
    np.testing.assert_array_equal(digests[:1024, 0], bench_reference())
    tail = counting(n, 16)[-3:]
    np.testing.assert_array_equal(digests[-3:], hasher16.hash_many(np.ascontiguousarray(tail), 2))


def test_an_empty_batch_gives_an_empty_array(hasher16):
    for output_len, shape in ((None, (0, 8)), (3, (0, 3))):
        out = hasher16.hash_many(np.zeros((0, 16), np.uint32), output_len)
        assert out.shape == shape and out.dtype == np.uint32


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.int64, np.uint64, ">u4"])
def test_other_integer_dtypes_hash_as_uint32(hasher16, dtype):
    rows = np.random.default_rng(7).integers(0, 128, size=(50, 16), dtype=np.uint32)
    np.testing.assert_array_equal(hasher16.hash_many(rows.astype(dtype)), hasher16.hash_many(rows))


# How an input reaches the library: as it is, or through one uint32 copy.
@pytest.mark.parametrize("make, copies", [
    (lambda a: a, 0),
    (lambda a: a.astype(np.int64), 1),
    (np.asfortranarray, 1),
    (lambda a: np.repeat(a, 2, axis=1)[:, ::2], 1),
], ids=["uint32", "int64", "Fortran order", "strided"])
def test_the_input_is_copied_at_most_once(hasher16, make, copies):
    rows = make(counting(1 << 16, 16))
    size = rows.shape[0] * rows.shape[1] * 4
    tracemalloc.start()
    try:
        out = hasher16.hash_many(rows, 1)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert copies * size <= peak - out.nbytes < copies * size + size // 4
    np.testing.assert_array_equal(out[:1024, 0], bench_reference())


def _masked_invalid():
    return np.ma.array(np.full((1, 4), 0xFFFFFFFF, np.uint32), mask=[[True, False, False, False]])


BATCH_REFUSALS = [
    # (input, output_len, the message or the library's report in the exception)
    (counting(2, 17), 1, "input_len 17 and output_len 1 must not exceed the width 16"),
    (counting(2, 16), 17, "input_len 16 and output_len 17 must not exceed the width 16"),
    (np.zeros((0, 16), np.uint32), 17, "input_len 16 and output_len 17 must not exceed the width 16"),
    (np.array([[1, 2], [3, P]], np.uint32), 1, "element [1, 1] = 2147483647 is not canonical"),
    (np.full((1, 4), 0xFFFFFFFF, np.uint32), 1, "element [0, 0] = 4294967295 is not canonical"),
    (np.array([[5, -1]], np.int64), 1, "element [0, 1] = -1 is not canonical"),
    (np.array([[5, 2**40]], np.int64), 1, "element [0, 1] = 1099511627776 is not canonical"),
    # The hidden cell is passed on too, so it is checked.
    (_masked_invalid(), 1, "element [0, 0] = 4294967295 is not canonical"),
    (counting(2, 16).astype(np.float64), 1, "must be a 2-D numpy array of integers, not a float64 array"),
    (counting(2, 16).astype(bool), 1, "must be a 2-D numpy array of integers, not a bool array"),
    (np.arange(16, dtype=np.uint32), 1, "not a uint32 array of 1 dimensions"),
    ([[1, 2, 3]], 1, "not a list"),
    (counting(2, 16), -1, "output_len must be an integer"),
]


@pytest.mark.parametrize("rows, output_len, message", BATCH_REFUSALS)
def test_refused_batches_raise_value_error_with_the_message(hasher16, rows, output_len, message, capfd):
    with pytest.raises(ValueError, match=re.escape(message)):
        hasher16.hash_many(rows, output_len)
    # The library's report went into the exception, not to the terminal.
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("masked", [False, True], ids=["plain", "masked cell"])
def test_a_large_batch_with_one_bad_element_is_refused_with_its_position(hasher16, masked):
    # Large enough that its values are checked while it is hashed.
    rows = counting(1 << 16, 16)
    rows[40000, 3] = P
    if masked:
        mask = np.zeros(rows.shape, bool)
        mask[40000, 3] = True
        rows = np.ma.array(rows, mask=mask)
    out = np.zeros((1 << 16, 8), np.uint32)
    with pytest.raises(RefusedInput, match=re.escape("element [40000, 3] = 2147483647 is not canonical")):
        hasher16.hash_many(rows, out=out)
    rows[40000, 3] = 0
    assert hasher16.hash_many(rows, out=out) is out
    np.testing.assert_array_equal(out, hasher16.hash_many(np.asarray(rows)))


@pytest.mark.parametrize("rows", [2, 1 << 15], ids=["small", "large"])
def test_digests_into_out_are_those_of_a_new_array(hasher16, rows):
    a = counting(rows, 16)
    for output_len in (None, 8, 3):
        out = np.full((rows, output_len or 8), 0xFFFFFFFF, np.uint32)
        assert hasher16.hash_many(a, output_len, out=out) is out
        np.testing.assert_array_equal(out, hasher16.hash_many(a, output_len or 8))


OUT_REFUSALS = [
    # (out given the input, the message)
    (lambda a: np.empty((4, 8), np.uint32), "it is shape (4, 8), not (2, 8)"),
    (lambda a: np.empty((2, 8), np.int64), "it is dtype int64, not uint32"),
    (lambda a: np.empty((8, 2), np.uint32).T, "it is not C-contiguous"),
    (lambda a: np.empty((2, 8), np.uint32, order="F"), "it is not C-contiguous"),
    (lambda a: np.empty((2, 8), np.uint32).view(np.int32), "it is dtype int32, not uint32"),
    (lambda a: np.broadcast_to(np.uint32(0), (2, 8)), "it is not C-contiguous, read-only"),
    (lambda a: np.frombuffer(bytes(64), np.uint32).reshape(2, 8), "it is read-only"),
    (lambda a: np.empty(16, np.uint32), "it is shape (16,), not (2, 8)"),
    (lambda a: a[:, :8], "it is not C-contiguous"),
    (lambda a: a.reshape(4, 8), "it is shape (4, 8), not (2, 8)"),
    (lambda a: a.reshape(-1)[:16].reshape(2, 8), "hash_many: out overlaps the input"),
    (lambda a: [[0] * 8] * 2, "hash_many: out must be a numpy array, not a list"),
]


@pytest.mark.parametrize("make_out, message", OUT_REFUSALS)
def test_unusable_outs_are_refused(hasher16, make_out, message):
    a = counting(2, 16)
    before = a.copy()
    with pytest.raises(RefusedInput, match=re.escape(message)):
        hasher16.hash_many(a, 8, out=make_out(a))
    np.testing.assert_array_equal(a, before)


def test_out_beside_a_strided_input_in_the_same_buffer_is_taken(hasher16):
    # The input takes the even rows, out lies in an odd one: the bounds meet
    # but no element is shared.
    buffer = counting(4, 16)
    a, out = buffer[0::2, :], buffer[1].reshape(2, 8)
    expected = hasher16.hash_many(a.copy())
    assert hasher16.hash_many(a, out=out) is out
    np.testing.assert_array_equal(out, expected)


def params16(**changes):
    params = json.loads((VECTORS / "external_m31_w16.json").read_text())
    params.update(changes)
    return params


CONSTRUCTION_REFUSALS = [
    (lambda: Hasher(width=5), "#width must be one of [" + ", ".join(map(str, WIDTHS)) + "]"),
    (lambda: Hasher(width=16, rate=17), "Input rate can not be bigger than preimage max length"),
    (lambda: Hasher(width=16, mds="wide"), "mds must be one of"),
    (lambda: Hasher(width=16, diffusion=2), "diffusion must be one of"),
    (lambda: Hasher.from_params(params16(alpha=4)), "Invalid alpha value"),
    (lambda: Hasher.from_params(params16(external_rounds=7)), "round_constants must hold 126 elements"),
    (lambda: Hasher.from_params(params16(internal_matrix_diag=[1] * 15)), "internal_matrix_diag must hold 16"),
    (lambda: Hasher.from_params(params16(internal_matrix_diag=[P] * 16)), r"must be integers in \[0, 2\^31 - 1\)"),
    (lambda: Hasher.from_params({"width": 16}), "the parameters lack 'alpha'"),
]


@pytest.mark.parametrize("build, message", CONSTRUCTION_REFUSALS)
def test_refused_constructions_raise_value_error_with_the_message(build, message):
    with pytest.raises(ValueError, match=message.replace("[2,", r"\[2,").replace("24]", r"24\]")):
        build()


def test_library_refusals_carry_code_and_report(capfd):
    with pytest.raises(m31_poseidon2.RefusedInput) as refused:
        Hasher(width=5)
    assert refused.value.code == 999
    assert refused.value.report.startswith("Invalid argument : by: init_poseidon2_constants at: ")
    assert refused.value.report.endswith(" error: init_poseidon2_constants: #width must be one of "
                                         "[2, 3, 4, 8, 12, 16, 20, 24]\n")
    assert refused.value.report.strip() in str(refused.value)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("name, bases", [
    ("Error", (Exception,)), ("RefusedInput", (m31_poseidon2.Error, ValueError)),
    ("DeviceError", (m31_poseidon2.Error, RuntimeError))])
def test_exceptions_are_the_packages_own(name, bases):
    cls = getattr(m31_poseidon2, name)
    assert f"{cls.__module__}.{cls.__qualname__}" == f"m31_poseidon2.{name}"
    assert all(issubclass(cls, base) for base in bases)


def test_version_is_the_librarys():
    cmake = (ROOT / "CMakeLists.txt").read_text()
    assert m31_poseidon2.__version__ == re.search(r"project\(m31_poseidon2 VERSION ([0-9.]+)", cmake).group(1)


# Before, a bad M31_SIMD ended the interpreter with status 1 and no message.
def test_a_bad_simd_path_raises_and_the_interpreter_goes_on():
    script = ("import numpy as np, m31_poseidon2\n"
              "try:\n"
              "    with m31_poseidon2.Hasher(16) as h:\n"
              "        h.hash_many(np.zeros((1, 16), np.uint32))\n"
              "except m31_poseidon2.Error as e:\n"
              "    print('raised:', e)\n"
              "print('still running')\n")
    run = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, M31_SIMD="sse9"),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "raised:" in run.stdout and "M31_SIMD=sse9" in run.stdout, run.stdout
    assert run.stdout.endswith("still running\n")


def test_a_closed_hasher_refuses_work_and_closes_once():
    h = Hasher(width=8)
    with h:
        h.hash_many(counting(1, 8), 1)
    with pytest.raises(ValueError, match="the hasher is closed"):
        h.hash_many(counting(1, 8), 1)
    h.close()
    assert "closed" in repr(h)

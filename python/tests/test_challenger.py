"""Transcripts from Python: every step of Plonky3's challenger transcripts and
every grinding case of tests/vectors/plonky3_challenger_w16.json, forks, the
refusals, and a grind interrupted as Ctrl-C interrupts it."""
import copy
import json
import signal
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from m31_poseidon2 import Challenger, Hasher, P, RefusedInput

VECTORS = Path(__file__).resolve().parents[2] / "tests" / "vectors"
CHALLENGER = json.loads((VECTORS / "plonky3_challenger_w16.json").read_text())
PARAMS = json.loads((VECTORS / "external_m31_w16.json").read_text())


@pytest.fixture(scope="module")
def hasher():
    with Hasher.from_params(PARAMS, rate=8) as h:
        yield h


def apply(c, op):
    if op["op"] == "observe":
        c.observe(op["values"])
        return None
    if op["op"] == "sample":
        return c.sample(op["count"]).tolist()
    return c.sample_bits(op["bits"])


def expect_state(c, state, inputs, outputs):
    np.testing.assert_array_equal(c.state, state)
    assert (c.input_buffered, c.output_available) == (inputs, outputs)


@pytest.mark.parametrize("transcript", CHALLENGER["transcripts"], ids=lambda t: t["name"])
def test_transcripts(hasher, transcript):
    with Challenger(hasher) as c:
        for op in transcript["ops"]:
            out = apply(c, op)
            if "out" in op:
                assert out == op["out"], op["op"]
            expect_state(c, op["state_after"], op["input_buffered"], op["output_available"])


@pytest.mark.parametrize("prefix", CHALLENGER["grinding"], ids=lambda g: g["name"])
def test_grinding_cases(hasher, prefix):
    with Challenger(hasher) as c:
        for op in prefix["prefix_ops"]:
            apply(c, op)
        expect_state(c, prefix["prefix_state"], prefix["prefix_input_buffered"], prefix["prefix_output_available"])
        for case in prefix["cases"]:
            bits, witness = case["bits"], case["witness"]
            ground = c.fork()
            assert ground.grind(bits) == witness
            expect_state(ground, case["state_after_check_witness"], 0, 7)
            assert ground.sample() == case["next_sample"]
            checked = copy.copy(c)
            assert checked.check_witness(bits, witness) is case["check_witness_witness"]
            if witness > 0:
                assert c.fork().check_witness(bits, witness - 1) is case["check_witness_witness_minus_1"]
        expect_state(c, prefix["prefix_state"], prefix["prefix_input_buffered"], prefix["prefix_output_available"])


def test_observe_takes_an_int_a_list_or_an_array(hasher):
    digest = np.arange(8, dtype=np.uint32)
    a, b, d = Challenger(hasher), Challenger(hasher), Challenger(hasher)
    for v in digest:
        a.observe(int(v))
    b.observe(digest.tolist())
    d.observe(digest)
    assert a.sample() == b.sample() == d.sample()
    d.observe([])
    assert d.output_available == 7


@pytest.mark.parametrize("call, text", [
    (lambda c: c.sample_bits(31), "bits 31: must be at most 30"),
    (lambda c: c.check_witness(31, 0), "bits 31: must be at most 30"),
    (lambda c: c.grind(40), "bits 40: must be at most 30"),
    (lambda c: c.observe(P), "is not canonical"),
    (lambda c: c.observe([1, 2, P]), "is not canonical"),
    (lambda c: c.observe(-1), "is not canonical"),
    (lambda c: c.observe([1.5]), "must be integers"),
    (lambda c: c.check_witness(4, P), "is not a canonical field element"),
    (lambda c: c.sample_bits(-1), "must be an integer"),
])
def test_refusals_leave_the_transcript_unchanged(hasher, call, text):
    c = Challenger(hasher)
    c.observe([5, 6])
    before = c.state
    with pytest.raises(RefusedInput, match=text):
        call(c)
    expect_state(c, before, 2, 0)


def test_refuses_other_hashers():
    with Hasher(width=24, rate=8) as wide:
        with pytest.raises(RefusedInput, match="width 16 and rate 8"):
            Challenger(wide)
    with pytest.raises(RefusedInput, match="must be a Hasher"):
        Challenger(None)


def test_keyboard_interrupt_ends_a_grind(hasher):
    """SIGINT during a 30-bit search (about 2^30 candidates) raises
    KeyboardInterrupt soon after, with the transcript unchanged. The bound
    only catches a search that ignores the interrupt."""
    c = Challenger(hasher)
    c.observe([7, 8, 9])
    before = c.state
    timer = threading.Timer(0.2, signal.raise_signal, args=(signal.SIGINT,))
    timer.start()
    started = time.monotonic()
    try:
        witness = c.grind(30)
    except KeyboardInterrupt:
        assert time.monotonic() - started < 10
        expect_state(c, before, 3, 0)
    else:  # a witness among the first candidates: then a valid one
        timer.cancel()
        check = Challenger(hasher)
        check.observe([7, 8, 9])
        assert check.check_witness(30, witness)
    finally:
        timer.join()

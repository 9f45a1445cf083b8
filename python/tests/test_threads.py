"""Calls from several Python threads: they run side by side, each thread's
failures carry that thread's own report, a thread's stream ends with it, and
closing an object waits for the calls running on it."""
import gc
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from m31_poseidon2 import Hasher, RefusedInput, Tree

# Four threads hash 2^20 width-16 states each, against one thread alone.
# With one worker per stream (M31_CPU_WORKERS=1) a batch runs on one CPU, so
# four batches side by side take about as long as one, and four that took
# turns (a lock, the GIL held, one queue for all) four times as long. The
# threads stay the same from round to round, with their streams; the fastest
# of five rounds counts, so that other load on the machine matters less.
PARALLEL = """
import threading, time
from concurrent.futures import ThreadPoolExecutor
import numpy as np
from m31_poseidon2 import Hasher, RefusedInput, Tree

rows = np.arange((1 << 20) * 16, dtype=np.uint32).reshape(1 << 20, 16)
start = threading.Barrier(4)
with Hasher(16) as h, ThreadPoolExecutor(4) as pool:
    want = h.hash_many(rows)
    def together(_):
        start.wait()  # one batch on each of the four threads, all at once
        return h.hash_many(rows)
    def timed(run):
        begin = time.perf_counter()
        result = run()
        return time.perf_counter() - begin, result
    list(pool.map(together, range(4)))
    alone, side_by_side = [], []
    for _ in range(5):
        seconds, digests = timed(lambda: h.hash_many(rows))
        alone.append(seconds)
        seconds, results = timed(lambda: list(pool.map(together, range(4))))
        side_by_side.append(seconds)
        assert all(np.array_equal(r, want) for r in results + [digests])
print(min(side_by_side) / min(alone))
"""


def test_four_threads_hash_side_by_side():
    cpus = len(os.sched_getaffinity(0))
    if cpus < 4:
        pytest.skip(f"four threads side by side need 4 CPUs; this process may use {cpus}")
    run = subprocess.run([sys.executable, "-c", PARALLEL], env=dict(os.environ, M31_CPU_WORKERS="1"),
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    ratio = float(run.stdout)
    assert ratio < 3, f"four threads took {ratio:.2f} times as long as one"


def test_each_thread_reads_its_own_report():
    refusals = [(lambda: Hasher(width=5), "#width must be one of"),
                (lambda: Hasher(width=16, rate=17), "Input rate can not be bigger than preimage max length")]
    barrier = threading.Barrier(8)
    wrong = []

    def work(k):
        build, message = refusals[k % 2]
        barrier.wait()
        for _ in range(200):
            try:
                build()
            except ValueError as e:
                if message not in str(e) or refusals[1 - k % 2][1] in str(e):
                    wrong.append(str(e))
            else:
                wrong.append("no exception")

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


# Each stream has a worker thread in the runtime: one left behind by every
# thread that hashed would show in the process's thread count.
def test_a_threads_stream_ends_with_the_thread():
    def threads():
        return len(os.listdir("/proc/self/task"))

    with Hasher(16) as h:
        h.hash_many(np.zeros((1, 16), np.uint32))
        before = threads()
        for _ in range(20):
            t = threading.Thread(target=h.hash_many, args=(np.zeros((1, 16), np.uint32),))
            t.start()
            t.join()
        gc.collect()
        deadline = time.monotonic() + 10  # a destroyed stream's worker exits on its own
        while threads() > before + 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert threads() <= before + 2


# Work that runs for a while in the library, for another thread to close the
# object under: (the object, its call, the expected result).
def _long_hash():
    h = Hasher(16)
    rows = np.arange((1 << 21) * 16, dtype=np.uint32).reshape(1 << 21, 16)
    return h, lambda: h.hash_many(rows), h.hash_many(rows)


def _long_open():
    tree = Tree.commit([np.arange(1 << 16, dtype=np.uint32).reshape(1 << 12, 16)], layout="native")
    indices = np.arange(1 << 15) % (1 << 12)

    def call():
        return np.concatenate([siblings for _, siblings in tree.open_many(indices)])
    return tree, call, call()


@pytest.mark.parametrize("make", [_long_hash, _long_open], ids=["hash_many", "open_many"])
def test_close_during_a_call_waits_for_it(make):
    obj, call, want = make()
    results, started = [], threading.Event()

    def work():
        started.set()
        results.append(call())

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    # Into the library, past the call's checks: the call takes several times longer here.
    time.sleep(0.05)
    obj.close()
    worker.join()
    np.testing.assert_array_equal(results[0], want)
    with pytest.raises(RefusedInput, match="is closed"):
        call()

"""The C interface through ctypes: load the width-16 hasher, hash the
benchmark batch with the default configuration and compare every digest with
the reference file.

Usage: test_ctypes.py LIBRARY BENCH_1024_TXT
"""
import ctypes
import sys
import unittest

STATES = 1024
WIDTH = 16
SUCCESS = 0
ERROR_UNKNOWN = 999


class DeviceContext(ctypes.Structure):
    _fields_ = [
        ("stream", ctypes.POINTER(ctypes.c_void_p)),
        ("device_id", ctypes.c_uint64),
        ("reserved_handle", ctypes.c_void_p),
    ]


class SpongeConfig(ctypes.Structure):
    _fields_ = [
        ("ctx", DeviceContext),
        ("inputs_on_device", ctypes.c_uint8),
        ("outputs_on_device", ctypes.c_uint8),
        ("asynchronous", ctypes.c_uint8),
        ("padding", ctypes.c_uint8 * 5),
    ]


def bind(path):
    lib = ctypes.CDLL(path)
    handle_out = ctypes.POINTER(ctypes.c_void_p)
    ctx = ctypes.POINTER(DeviceContext)
    u32, i32, words = ctypes.c_uint32, ctypes.c_int32, ctypes.POINTER(ctypes.c_uint32)
    lib.m31_poseidon2_load_cuda.argtypes = [handle_out, u32, u32, i32, i32, ctx]
    lib.m31_poseidon2_hash_many_cuda.argtypes = [
        ctypes.c_void_p, words, words, u32, u32, u32, ctypes.POINTER(SpongeConfig)]
    lib.m31_poseidon2_delete_cuda.argtypes = [ctypes.c_void_p]
    for f in (lib.m31_poseidon2_load_cuda, lib.m31_poseidon2_hash_many_cuda, lib.m31_poseidon2_delete_cuda):
        f.restype = i32
    return lib


class CInterface(unittest.TestCase):
    lib = None
    reference = None

    def setUp(self):
        # The caller's stream-handle variable; NULL is the default stream.
        self.stream = ctypes.c_void_p(None)
        self.ctx = DeviceContext(ctypes.pointer(self.stream), 0, None)

    def test_layouts(self):
        self.assertEqual(ctypes.sizeof(DeviceContext), 24)
        self.assertEqual(ctypes.sizeof(SpongeConfig), 32)
        self.assertEqual(SpongeConfig.asynchronous.offset, 26)

    def test_benchmark_batch_matches_the_reference(self):
        hasher = ctypes.c_void_p()
        self.assertEqual(self.lib.m31_poseidon2_load_cuda(ctypes.byref(hasher), WIDTH, WIDTH, 0, 0,
                                                          ctypes.byref(self.ctx)), SUCCESS)
        try:
            inputs = (ctypes.c_uint32 * (STATES * WIDTH))(*range(STATES * WIDTH))
            outputs = (ctypes.c_uint32 * STATES)()
            cfg = SpongeConfig(self.ctx, 0, 0, 0)
            self.assertEqual(self.lib.m31_poseidon2_hash_many_cuda(hasher, inputs, outputs, STATES, WIDTH, 1,
                                                                   ctypes.byref(cfg)), SUCCESS)
            self.assertEqual(list(outputs), self.reference)
        finally:
            self.assertEqual(self.lib.m31_poseidon2_delete_cuda(hasher), SUCCESS)

    def test_unsupported_width_is_refused_and_the_slot_kept(self):
        hasher = ctypes.c_void_p(0x1234)
        self.assertEqual(self.lib.m31_poseidon2_load_cuda(ctypes.byref(hasher), 5, 5, 0, 0,
                                                          ctypes.byref(self.ctx)), ERROR_UNKNOWN)
        self.assertEqual(hasher.value, 0x1234)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    CInterface.lib = bind(sys.argv[1])
    with open(sys.argv[2]) as f:
        CInterface.reference = [int(line) for line in f if line.strip()]
    unittest.main(argv=sys.argv[:1])

#!/usr/bin/env python3
"""Fails when the object of a SIMD path (src/cpu/bodies.cpp, compiled once per
path) defines a symbol the linker could merge with a definition in another
path's object or in the library's other objects: a weak inline function or
template instance compiled twice with different target flags lets the linker
keep either copy, so one path could run another path's instructions. Each
path's object must also define its table, poseidon2::simd::<path>_bodies().

Ignored: the accessors the compiler emits for the runtime's thread_local
coordinates (TLS wrapper and init functions, which only return an address)
and the symbols sanitizer instrumentation adds to every object.

usage: check_simd_objects.py --nm NM (--path NAME OBJECT)... --others OBJECT..."""
import argparse
import subprocess
import sys

IGNORED_PREFIXES = (
    "_ZTW", "_ZTH",  # TLS wrapper / init functions
    "DW.ref.",  # the unwinder's references to the personality routine
    "__asan", "___asan", "__odr_asan", "__ubsan", "__sanitizer", "__tsan", "__sancov", "__msan",
)


def linker_visible(nm, obj):
    """The demangled and mangled names of the global and weak symbols `obj` defines."""
    out = subprocess.run([nm, "--defined-only", obj], check=True, capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        parts = line.split()
        # Upper-case types (T, W, V, D, B, R...) and u, v, w, i are visible to the linker.
        if len(parts) >= 3 and (parts[1].isupper() or parts[1] in ("u", "v", "w", "i")):
            if not parts[2].startswith(IGNORED_PREFIXES):
                names.append(parts[2])
    return names


def demangle(names):
    if not names:
        return []
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
        return out.stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", required=True)
    parser.add_argument("--path", nargs=2, action="append", required=True, metavar=("NAME", "OBJECT"))
    parser.add_argument("--others", nargs="*", default=[])
    args = parser.parse_args()

    failed = False
    defined_in = {}
    paths = {obj: name for name, obj in args.path}
    for obj in list(paths) + [o for o in args.others if o not in paths]:
        for symbol in linker_visible(args.nm, obj):
            defined_in.setdefault(symbol, []).append(obj)

    for obj, name in paths.items():
        mine = [s for s, where in defined_in.items() if obj in where]
        table = "poseidon2::simd::%s_bodies()" % name
        if table not in demangle(mine):
            failed = True
            print("%s (path %s) lacks its table %s" % (obj, name, table))
        for symbol in mine:
            if len(defined_in[symbol]) > 1:
                failed = True
                print("%s (path %s) shares %s with %s" % (obj, name, demangle([symbol])[0],
                                                          ", ".join(o for o in defined_in[symbol] if o != obj)))
    print("%d path objects checked against %d other objects: %s" %
          (len(paths), len(args.others), "FAILED" if failed else "no shared symbols"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when the objects of the SIMD paths (src/cpu/bodies_<path>.cpp) share
a symbol the linker could merge: each may define exactly one external symbol,
its table function; every other definition must be local. A weak or global
inline function or template instance in two of them would let one path run
another path's code.

usage: check_simd_objects.py NM OBJECT..."""
import re
import subprocess
import sys


def external_definitions(nm, obj):
    out = subprocess.run([nm, "--defined-only", obj], check=True, capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        parts = line.split()
        # Upper-case types (T, W, V, D, B, R, u, i...) are visible to the linker.
        # DW.ref.* are the unwinder's references to the personality routine.
        if len(parts) >= 3 and (parts[1].isupper() or parts[1] in ("u", "v", "w", "i")) and not parts[2].startswith("DW.ref."):
            names.append(parts[2])
    return names


def main():
    nm, objects = sys.argv[1], sys.argv[2:]
    if not objects:
        print("no objects given")
        return 1
    failed = False
    seen = {}
    for obj in objects:
        path = re.search(r"bodies_(\w+)\.cpp", obj)
        function = "simd_bodies_" + path.group(1) if path else ""
        table = "_Z%d%sv" % (len(function), function)  # the mangled name of function()
        names = external_definitions(nm, obj)
        for name in names:
            seen.setdefault(name, []).append(obj)
        extra = [n for n in names if n != table]
        if extra:
            failed = True
            print("%s defines external symbols besides its table: %s" % (obj, ", ".join(extra[:10])))
        if table not in names:
            failed = True
            print("%s lacks its table function %s" % (obj, table))
    for name, where in seen.items():
        if len(where) > 1:
            failed = True
            print("%s is defined in %s" % (name, ", ".join(where)))
    print("%d objects checked: %s" % (len(objects), "FAILED" if failed else "no shared symbols"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

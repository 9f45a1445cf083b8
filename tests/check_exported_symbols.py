#!/usr/bin/env python3
"""Fails when a shared library exports a symbol named like the CUDA runtime's:
a `cuda*` or `__cuda*` function or variable, a C++ entity of that name at
global scope (such as an instance of a `cudaMalloc<T>` template), or a kernel
coordinate (`threadIdx`, ...). The real runtime may share the process with
these libraries, and the dynamic linker would bind every caller of such a name
to whichever library came first.

usage: check_exported_symbols.py NM LIBRARY..."""
import re
import subprocess
import sys

COORDINATES = {"threadIdx", "blockIdx", "blockDim", "gridDim", "warpSize"}
C_NAME = re.compile(r"(__)?cuda")
# The demangled name of a global-scope C++ entity of that kind: possibly after
# a return type, not after a qualifier, and followed by its arguments.
CXX_NAME = re.compile(r"(^|\s)(__)?cuda\w*(<|\()")


def exported(nm, library, demangle):
    # -p keeps the symbol table's order, so both listings line up.
    args = [nm, "-D", "--defined-only", "-p"] + (["-C"] if demangle else []) + [library]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    # "address type name", the name possibly holding spaces once demangled.
    return [line.split(None, 2)[2] for line in out.splitlines() if len(line.split(None, 2)) == 3]


def offending(raw, demangled):
    name = raw.split("@")[0]  # without its version
    if name.startswith("_Z"):
        return CXX_NAME.search(demangled) is not None
    return C_NAME.match(name) is not None or name in COORDINATES


def main():
    nm, libraries = sys.argv[1], sys.argv[2:]
    if not libraries:
        print("no libraries given")
        return 1
    failed = False
    for library in libraries:
        raw, demangled = exported(nm, library, False), exported(nm, library, True)
        if not raw or len(raw) != len(demangled):
            print("%s: cannot read its exported symbols" % library)
            failed = True
            continue
        bad = [d for r, d in zip(raw, demangled) if offending(r, d)]
        if bad:
            failed = True
            print("%s exports runtime names: %s" % (library, ", ".join(bad[:20])))
        else:
            print("%s: %d exported symbols, none named like the CUDA runtime's" % (library, len(raw)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

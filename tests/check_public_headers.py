#!/usr/bin/env python3
"""Every installed header stands on its own and leaks no macro.

Each header is compiled alone (included twice, so its guard is exercised)
with -Wall -Wextra -Werror -pedantic by every compiler given: C headers (.h)
as C99, C11, C++17 and C++20, C++ headers (.hpp) as C++17 and C++20. Only the
include folders given are on the path, so a header that reaches for the
engine or a runtime header fails to compile. Then the macros a header defines
are those of `-dM -E` over it minus those over the standard headers it
includes; any beyond its own include guard and the documented ones fail.
With --cuda-include, a CUDA program's view is checked too: hasher.hpp beside
<cuda_runtime.h>, with m31p2::Stream the runtime's cudaStream_t.

usage: check_public_headers.py --include DIR [--include DIR ...]
           --compiler CC:CXX [--compiler CC:CXX ...] [--cuda-include DIR]
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

PREFIX = "m31_poseidon2"
# The macros the headers document: the export marker and the version.
DOCUMENTED = {"M31_POSEIDON2_API", "M31_POSEIDON2_VERSION_MAJOR", "M31_POSEIDON2_VERSION_MINOR",
              "M31_POSEIDON2_VERSION_PATCH", "M31_POSEIDON2_VERSION_STRING"}
FLAGS = ["-Wall", "-Wextra", "-Werror", "-pedantic"]
INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>', re.M)
GUARD = re.compile(r'^\s*#\s*ifndef\s+(\w+)\s*\n\s*#\s*define\s+\1\b', re.M)


def find(name, include_dirs):
    for d in include_dirs:
        path = os.path.join(d, name)
        if os.path.isfile(path):
            return path
    sys.exit(f"{name} is in none of the include folders")


def closure(name, include_dirs):
    """The public headers `name` includes (itself too) and the other headers they include."""
    ours, others, todo = [], set(), [name]
    while todo:
        current = todo.pop()
        if current in ours:
            continue
        ours.append(current)
        for included in INCLUDE.findall(open(find(current, include_dirs)).read()):
            if included.startswith(PREFIX + "/"):
                todo.append(included)
            else:
                others.add(included)
    return ours, sorted(others)


def run(command, source, suffix):
    with tempfile.NamedTemporaryFile("w", suffix=suffix, delete=False) as f:
        f.write(source)
    try:
        return subprocess.run(command + [f.name], capture_output=True, text=True)
    finally:
        os.unlink(f.name)


def defined(compiler, language, std, includes, source):
    suffix = ".c" if language == "c" else ".cpp"
    result = run([compiler, f"-std={std}", "-dM", "-E"] + includes, source, suffix)
    if result.returncode != 0:
        return None, result.stderr
    return {line.split()[1].split("(")[0] for line in result.stdout.splitlines() if line.startswith("#define ")}, ""


def check_alone(header, compiler, language, std, includes, include_dirs):
    """None when `header` compiles alone and leaks no macro, else what went wrong."""
    ours, others = closure(header, include_dirs)
    guards = {g for h in ours for g in GUARD.findall(open(find(h, include_dirs)).read())}
    baseline = "".join(f"#include <{o}>\n" for o in others)
    # The typedef: ISO C refuses a translation unit without a declaration.
    source = baseline + f"#include <{header}>\n#include <{header}>\ntypedef int translation_unit;\n"
    result = run([compiler, f"-std={std}", "-fsyntax-only"] + FLAGS + includes, source,
                 ".c" if language == "c" else ".cpp")
    if result.returncode != 0:
        return f"does not compile alone\n{result.stderr}"
    before, error = defined(compiler, language, std, includes, baseline)
    after = None
    if before is not None:
        after, error = defined(compiler, language, std, includes, source)
    if after is None:
        return f"-dM -E failed\n{error}"
    leaked = sorted(after - before - guards - DOCUMENTED)
    return f"defines undocumented macros {', '.join(leaked)}" if leaked else None


def check_beside_cuda(cxx, cuda_include, includes):
    source = ("#include <cuda_runtime.h>\n#include <m31_poseidon2/hasher.hpp>\n#include <type_traits>\n"
              "static_assert(std::is_same<m31p2::Stream, cudaStream_t>::value, \"a CUDA stream passes as is\");\n")
    result = run([cxx, "-std=c++17", "-fsyntax-only", f"-I{cuda_include}"] + includes, source, ".cpp")
    return None if result.returncode == 0 else result.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--include", action="append", required=True)
    parser.add_argument("--compiler", action="append", required=True, help="CC:CXX")
    parser.add_argument("--cuda-include")
    args = parser.parse_args()
    includes = [f"-I{d}" for d in args.include]
    headers = sorted({f"{PREFIX}/{n}" for d in args.include if os.path.isdir(os.path.join(d, PREFIX))
                      for n in os.listdir(os.path.join(d, PREFIX)) if n.endswith((".h", ".hpp"))})
    if not headers:
        sys.exit("no public headers found")
    jobs = []  # (what, check, arguments)
    for header in headers:
        languages = [("c", "c99"), ("c", "c11"), ("c++", "c++17"), ("c++", "c++20")]
        if header.endswith(".hpp"):
            languages = languages[2:]
        for pair in args.compiler:
            cc, cxx = pair.split(":")
            for language, std in languages:
                compiler = cc if language == "c" else cxx
                jobs.append((f"{header}, {os.path.basename(compiler)} -std={std}", check_alone,
                             (header, compiler, language, std, includes, args.include)))
    if args.cuda_include:
        jobs.append(("hasher.hpp beside <cuda_runtime.h>, m31p2::Stream is cudaStream_t", check_beside_cuda,
                     (args.compiler[0].split(":")[1], args.cuda_include, includes)))
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        outcomes = list(pool.map(lambda job: job[1](*job[2]), jobs))
    failures = 0
    for (what, _, _), problem in zip(jobs, outcomes):
        if problem is None:
            print(f"ok: {what}")
        else:
            failures += 1
            print(f"FAIL: {what}: {problem}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

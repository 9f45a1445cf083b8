#!/usr/bin/env python3
"""Writes the challenger vectors as a line script a C test reads, so the C
test needs no JSON reader:

  hasher ALPHA INTERNAL EXTERNAL MDS DIFFUSION N RC... M DIAG...
  new | clone | drop          a fresh transcript; push a copy of the top; pop
  observe N V...
  sample N [EXPECTED...]      the prefixes' samples carry no values
  bits B EXPECTED
  check B W EXPECTED          check_witness, EXPECTED 0 or 1
  grind B W                   the smallest witness
  state IN OUT S0..S15        the top transcript's state and buffer lengths

usage: challenger_script.py PARAMETERS.json CHALLENGER.json"""
import json
import sys


def line(*words):
    print(" ".join(str(w) for w in words))


def op(o):
    if o["op"] == "observe":
        line("observe", len(o["values"]), *o["values"])
    elif o["op"] == "sample":
        line("sample", o["count"], *o.get("out", []))
    else:
        line("bits", o["bits"], o["out"])


def state(words, inputs, outputs):
    line("state", inputs, outputs, *words)


def main():
    p = json.load(open(sys.argv[1]))
    v = json.load(open(sys.argv[2]))
    rc, diag = p["round_constants"], p["internal_matrix_diag"]
    line("hasher", p["alpha"], p["internal_rounds"], p["external_rounds"], p["mds_type"], p["diffusion"],
         len(rc), *rc, len(diag), *diag)
    for t in v["transcripts"]:
        line("new")
        for o in t["ops"]:
            op(o)
            state(o["state_after"], o["input_buffered"], o["output_available"])
        line("drop")
    for g in v["grinding"]:
        line("new")
        for o in g["prefix_ops"]:
            op(o)
        state(g["prefix_state"], g["prefix_input_buffered"], g["prefix_output_available"])
        for c in g["cases"]:
            b, w = c["bits"], c["witness"]
            line("clone")
            line("grind", b, w)
            state(c["state_after_check_witness"], 0, 7)
            line("sample", 1, c["next_sample"])
            line("drop")
            line("clone")
            line("check", b, w, int(c["check_witness_witness"]))
            state(c["state_after_check_witness"], 0, 7)
            line("drop")
            if w > 0:
                line("clone")
                line("check", b, w - 1, int(c["check_witness_witness_minus_1"]))
                line("drop")
        line("drop")


if __name__ == "__main__":
    main()

"""Runs one warp of a kernel through its SASS, as far as its control flow goes.

The 32 lanes step through the machine code in lockstep with the kernel's
real parameters in constant bank 0 and the thread and block indices of one
warp. Integer values that follow from the parameters and the indices
(addresses, lengths, loop counters, predicates) are computed; everything
read from global memory, and everything computed from it, is unknown. A
branch on an unknown or divergent predicate stops the run: the kernels
counted here branch on their parameters only. Every instruction issued is
counted, predicated or not, with the addresses of each memory access per
lane, so that a caller can count sectors per request.
"""
import re

MASK = 0xFFFFFFFF

INSTRUCTION = re.compile(r"^\s*/\*([0-9a-f]+)\*/\s+(@!?U?P\w+\s+)?([A-Z][A-Z0-9_.]*)\s*([^;]*);")
FUNCTION = re.compile(r"^\s*Function : (\S+)\s*$")
CONSTANT = re.compile(r"^c\[0x([0-9a-f]+)\]\[(?:(U?R\w+)(?:\s*\+\s*)?)?(?:(-?)0x([0-9a-f]+))?\]$")
ADDRESS = re.compile(r"^(?:desc\[U?R\w+\])?\[(?:(U?R\w+?)(?:\.64|\.U32|\.X4|\.X8|\.X16)*)?"
                     r"\s*(?:\+?\s*(-?)0x([0-9a-f]+))?\]$")
SPECIAL = {"SR_TID.X": "tid", "SR_CTAID.X": "ctaid", "SR_LANEID": "laneid", "SRZ": "zero"}
UNIFORM_FORMS = ("MOV", "IADD3", "ISETP", "SEL", "LOP3", "SHF", "IMAD", "LEA", "PLOP3", "IMNMX")
NO_EFFECT = ("BSSY", "BSYNC", "BREAK", "WARPSYNC", "NOP", "DEPBAR", "MEMBAR", "ERRBAR", "YIELD", "CCTL", "BMOV")


class Stop(Exception):
    pass


def parse(sass_text):
    """{function: [(address, predicate, opcode, operands)]}."""
    functions, current = {}, None
    for line in sass_text.splitlines():
        if m := FUNCTION.match(line):
            current = functions.setdefault(m.group(1), [])
        elif current is not None and (m := INSTRUCTION.match(line)):
            operands = [o.strip() for o in m.group(4).split(",")] if m.group(4).strip() else []
            current.append((int(m.group(1), 16), (m.group(2) or "").strip().lstrip("@"), m.group(3), operands))
    return functions


def memory_class(opcode):
    """("LDG", 128) for "LDG.E.128.CONSTANT"; None for other instructions."""
    base = opcode.split(".")[0]
    if base not in ("LDG", "STG", "LDS", "STS", "LDL", "STL", "LDC", "ULDC", "LD", "ST", "ATOM", "ATOMG", "RED"):
        return None
    width = 32
    for part in opcode.split(".")[1:]:
        if part in ("64", "128", "U8", "S8", "U16", "S16"):
            width = {"64": 64, "128": 128, "U8": 8, "S8": 8, "U16": 16, "S16": 16}[part]
    return base, width


def lut3(a, b, c, lut):
    """The three-input logic op: bit i of the result is bit (a_i b_i c_i) of lut."""
    r = 0
    for k in range(8):
        if lut >> k & 1:
            x = a if k & 4 else ~a
            y = b if k & 2 else ~b
            z = c if k & 1 else ~c
            r |= x & y & z
    return r & MASK


def signed(v):
    return v - (1 << 32) if v & 0x80000000 else v


class Warp:
    """Lockstep lanes of one warp over one function's code."""

    def __init__(self, code, bank0, tid, ctaid, memory=None, limit=5_000_000):
        self.code = code
        self.index = {a: i for i, (a, _, _, _) in enumerate(code)}
        self.bank0 = bank0  # bytes of constant bank 0
        self.memory = memory or {}  # known global words: address -> 32-bit value
        self.lanes = len(tid)
        self.r = [dict() for _ in tid]  # per lane: register number -> value or None
        self.p = [dict() for _ in tid]
        self.ur, self.up = {}, {}
        self.tid, self.ctaid = tid, ctaid
        self.active = [True] * self.lanes
        self.limit = limit
        self.executed = []  # (opcode, memory class, {lane: [addresses]})

    # ---- operands ----
    def bank(self, offset, size=4):
        if offset < 0 or offset + size > len(self.bank0):
            return None
        return int.from_bytes(self.bank0[offset:offset + size], "little")

    def reg(self, lane, name):
        if name in ("RZ", "URZ"):
            return 0
        if name.startswith("UR"):
            return self.ur.get(int(name[2:]), None)
        return self.r[lane].get(int(name[1:]), None)

    def pred(self, lane, name):
        neg = name.startswith("!")
        name = name.lstrip("!")
        if name in ("PT", "UPT"):
            v = True
        elif name.startswith("UP"):
            v = self.up.get(int(name[2:]), None)
        else:
            v = self.p[lane].get(int(name[1:]), None)
        return None if v is None else (not v if neg else v)

    def value(self, lane, op):
        """A source operand's 32-bit value, or None."""
        op = op.replace(".reuse", "")
        neg = inv = False
        if op.startswith("-") and not op.startswith("-0x"):
            neg, op = True, op[1:]
        if op.startswith("~"):
            inv, op = True, op[1:]
        if op.startswith("|"):
            op = op.strip("|")
        op = re.sub(r"\.(H0|H1|B0|B1|B2|B3|64|U32)$", "", op)
        if m := CONSTANT.match(op):
            base = int(m.group(4), 16) if m.group(4) else 0
            if m.group(3):
                base = -base
            if m.group(2):
                r = self.reg(lane, m.group(2))
                if r is None:
                    return None
                base += r
            v = self.bank(base) if int(m.group(1), 16) == 0 else None
        elif re.match(r"^-?0x[0-9a-f]+$", op):
            v = int(op, 16) & MASK
        elif re.match(r"^-?\d+(\.\d+)?(e[+-]?\d+)?$", op) or op in ("+INF", "-INF", "QNAN"):
            return None  # float immediates
        elif re.match(r"^U?R(Z|\d+)$", op):
            v = self.reg(lane, op)
        else:
            return None
        if v is None:
            return None
        if inv:
            v = ~v & MASK
        if neg:
            v = -v & MASK
        return v

    def pair(self, lane, op):
        """A 64-bit register pair Rn:Rn+1 (or RZ)."""
        op = op.replace(".reuse", "").replace(".64", "")
        if op in ("RZ", "URZ"):
            return 0
        if op.startswith("c["):
            lo, hi = self.value(lane, op), self.value(lane, re.sub(r"0x([0-9a-f]+)\]$",
                                                                   lambda m: f"{int(m.group(1), 16) + 4:#x}]", op))
            return None if lo is None or hi is None else lo | hi << 32
        if re.match(r"^-?0x[0-9a-f]+$", op):
            return int(op, 16) & 0xFFFFFFFFFFFFFFFF
        lo = self.value(lane, op)
        prefix = "UR" if op.startswith("UR") else "R"
        hi = self.reg(lane, f"{prefix}{int(op[len(prefix):]) + 1}")
        return None if lo is None or hi is None else lo | hi << 32

    def address(self, lane, op, bank_space=False):
        m = ADDRESS.match(op)
        if not m:
            return None
        offset = int(m.group(3), 16) if m.group(3) else 0
        if m.group(2):
            offset = -offset
        if not m.group(1):
            return offset
        wide = ".64" in op
        base = self.pair(lane, m.group(1)) if wide else self.value(lane, m.group(1))
        return None if base is None else base + offset

    # ---- destinations ----
    def set_reg(self, lane, name, v, count=1):
        if name in ("RZ", "URZ"):
            return
        uniform = name.startswith("UR")
        n = int(name[2:] if uniform else name[1:])
        for k in range(count):
            w = None if v is None else (v >> (32 * k)) & MASK
            if uniform:
                self.ur[n + k] = w
            else:
                self.r[lane][n + k] = w

    def set_pred(self, lane, name, v):
        if name in ("PT", "UPT"):
            return
        if name.startswith("UP"):
            self.up[int(name[2:])] = v
        else:
            self.p[lane][int(name[1:])] = v

    # ---- execution ----
    def run(self):
        pc = 0
        while True:
            if len(self.executed) >= self.limit:
                raise Stop(f"more than {self.limit} instructions")
            if pc >= len(self.code):
                raise Stop("ran past the end of the function")
            address, guard, opcode, ops = self.code[pc]
            lanes = [l for l in range(self.lanes) if self.active[l]]
            on = {}
            for l in lanes:
                g = True if not guard else self.pred(l, guard)
                on[l] = g
            uniform_op = opcode.startswith("U")
            base = opcode.split(".")[0]
            mem = memory_class(opcode)
            accesses = {}
            target = None
            if base in ("BRA", "CALL", "JMP"):
                target = int(ops[-1].split()[0], 16) if ops else None
                # "BRA P1, target": taken where the guard and P1 both hold.
                for extra in ops[:-1]:
                    if re.match(r"^!?U?P(T|\d)$", extra):
                        for l in lanes:
                            if on[l] is not None:
                                p = self.pred(l, extra)
                                on[l] = None if p is None else (on[l] and p)
                taken = self.decide(on, guard, address)
                self.executed.append((opcode, None, {}))
                if taken:
                    if target not in self.index:
                        raise Stop(f"branch at {address:#x} to {target:#x} outside the function")
                    pc = self.index[target]
                else:
                    pc += 1
                continue
            if base in ("BRX", "BRXU", "JMX", "RET", "BPT", "KILL"):
                if any(on[l] is None or on[l] for l in lanes):
                    raise Stop(f"{opcode} at {address:#x}: indirect or unstructured control flow")
                self.executed.append((opcode, None, {}))
                pc += 1
                continue
            if base == "EXIT":
                self.executed.append((opcode, None, {}))
                for l in lanes:
                    if on[l] is None:
                        raise Stop(f"EXIT at {address:#x} on an unknown predicate")
                    if on[l]:
                        self.active[l] = False
                if not any(self.active):
                    return
                pc += 1
                continue
            if base in ("VOTEU", "VOTE"):
                self.vote(opcode, ops, lanes, on)
                self.executed.append((opcode, None, {}))
                pc += 1
                continue
            done_uniform = False
            for l in lanes:
                if on[l] is False:
                    continue
                if on[l] is None:
                    # Unknown guard: the destinations become unknown.
                    self.clobber(l, opcode, ops)
                    continue
                if uniform_op and done_uniform:
                    continue
                if mem:
                    a = self.memory_op(l, opcode, mem, ops)
                    if a is not None:
                        accesses[l] = a
                else:
                    self.alu(l, opcode, ops)
                done_uniform = uniform_op
            self.executed.append((opcode, mem, accesses))
            pc += 1

    def decide(self, on, guard, address):
        values = set(on.values())
        if None in values:
            raise Stop(f"branch at {address:#x} on an unknown predicate {guard}")
        if len(values) > 1:
            raise Stop(f"branch at {address:#x} diverges")
        return values.pop()

    def vote(self, opcode, ops, lanes, on):
        mode = opcode.split(".")[1]
        src = ops[-1]
        bits = [self.pred(l, src) for l in lanes if on[l]]
        if None in bits:
            result = None
        elif mode == "ANY":
            result = any(bits)
        elif mode == "ALL":
            result = all(bits)
        else:
            result = None
        if opcode.startswith("VOTEU"):
            dest = ops[0]
            if dest.startswith("UP"):
                self.up[int(dest[2:])] = result
            else:
                self.set_reg(0, dest, None)
        else:
            for l in lanes:
                if ops[0].startswith("P"):
                    self.set_pred(l, ops[0], result)
                else:
                    self.set_reg(l, ops[0], None)
                    if len(ops) > 1 and ops[1].startswith("P"):
                        self.set_pred(l, ops[1], result)

    def clobber(self, lane, opcode, ops):
        if not ops:
            return
        d = ops[0]
        if re.match(r"^U?R\d+$", d):
            self.set_reg(lane, d, None, self.dest_words(opcode))
        elif re.match(r"^!?U?P\d$", d):
            self.set_pred(lane, d, None)

    @staticmethod
    def dest_words(opcode):
        parts = opcode.split(".")
        if "128" in parts:
            return 4
        if "64" in parts or "WIDE" in parts:
            return 2
        return 1

    def memory_op(self, lane, opcode, mem, ops):
        base, width = mem
        words = max(1, width // 32)
        if base == "ULDC" or base == "LDC":
            m = CONSTANT.match(ops[1])
            v = None
            if m and int(m.group(1), 16) == 0:
                offset = int(m.group(4), 16) if m.group(4) else 0
                if m.group(3):
                    offset = -offset
                if m.group(2):
                    r = self.reg(lane, m.group(2))
                    offset = None if r is None else offset + r
                if offset is not None:
                    v = self.bank(offset, 4 * words)
            self.set_reg(lane, ops[0], v, words)
            return None
        if base in ("LDG", "LDS", "LDL", "LD"):
            a = self.address(lane, ops[1])
            v = None
            if a is not None and all(a + 4 * k in self.memory for k in range(words)):
                v = sum(self.memory[a + 4 * k] << (32 * k) for k in range(words))
            self.set_reg(lane, ops[0], v, words)
            return [a]
        if base in ("STG", "STS", "STL", "ST", "RED"):
            return [self.address(lane, ops[0])]
        # atomics: a result register and an address
        self.set_reg(lane, ops[0], None, words)
        return [self.address(lane, ops[1])]

    def alu(self, l, opcode, ops):
        parts = opcode.split(".")
        base = parts[0]
        if base.startswith("U") and base[1:] in UNIFORM_FORMS:
            base = base[1:]  # the uniform datapath's form of the same operation
        v = lambda op: self.value(l, op)
        d = ops[0] if ops else None
        mods = set(parts[1:])
        if base == "S2R" or base == "S2UR" or base == "CS2R":
            src = ops[1]
            if src == "SRZ":
                self.set_reg(l, d, 0, 2 if base == "CS2R" else 1)
            elif src == "SR_TID.X":
                self.set_reg(l, d, self.tid[l])
            elif src in ("SR_TID.Y", "SR_TID.Z", "SR_CTAID.Y", "SR_CTAID.Z"):
                self.set_reg(l, d, 0)
            elif src == "SR_CTAID.X":
                self.set_reg(l, d, self.ctaid)
            elif src == "SR_LANEID":
                self.set_reg(l, d, l)
            else:
                self.set_reg(l, d, None, 2 if base == "CS2R" else 1)
            return
        if base == "MOV" or base == "MOV32I":
            self.set_reg(l, d, v(ops[1]))
            return
        if base == "R2UR":
            self.set_reg(l, d, v(ops[1]))
            return
        if base == "IMAD":
            if "WIDE" in mods:
                a, b = v(ops[1]), v(ops[2])
                c = self.pair(l, ops[3])
                if None in (a, b, c):
                    return self.set_reg(l, d, None, 2)
                if "U32" not in mods:
                    a, b = signed(a), signed(b)
                self.set_reg(l, d, (a * b + c) & 0xFFFFFFFFFFFFFFFF, 2)
                return
            a, b, c = v(ops[1]), v(ops[2]), v(ops[3])
            carry = 0
            if "X" in mods:
                carry = self.pred(l, ops[4]) if len(ops) > 4 else 0
            if None in (a, b, c, carry):
                return self.set_reg(l, d, None)
            if "HI" in mods:
                if "U32" not in mods:
                    a, b = signed(a), signed(b)
                self.set_reg(l, d, ((a * b + (c << 32)) >> 32) & MASK)
                return
            self.set_reg(l, d, (a * b + c + int(carry)) & MASK)
            return
        if base == "IADD3":
            dests = [o for o in ops[1:] if re.match(r"^!?U?P(T|\d)$", o)]
            srcs = [o for o in ops[1:] if o not in dests]
            carries = []
            if "X" in mods:
                srcs, carries = srcs[:3], ops[len(ops) - 2:]
                dests = [o for o in ops[1:len(ops) - 2] if re.match(r"^!?U?P(T|\d)$", o)]
                srcs = [o for o in ops[1:len(ops) - 2] if o not in dests]
            vals = [v(o) for o in srcs]
            cin = [self.pred(l, o) for o in carries]
            if None in vals or None in cin:
                self.set_reg(l, d, None)
                for p in dests:
                    self.set_pred(l, p, None)
                return
            total = sum(vals) + sum(int(c) for c in cin)
            self.set_reg(l, d, total & MASK)
            out = total >> 32
            for k, p in enumerate(dests):
                self.set_pred(l, p, out > k)
            return
        if base == "LEA":
            dests = [o for o in ops[1:] if re.match(r"^U?P(T|\d)$", o)]
            rest = [o for o in ops[1:] if o not in dests]
            if "HI" in mods:
                a, b, c, sh = v(rest[0]), v(rest[1]), v(rest[2]), v(rest[3])
                cin = self.pred(l, rest[4]) if "X" in mods and len(rest) > 4 else False
                if "SX32" in mods and a is not None:
                    c = MASK if a & 0x80000000 else 0
                if None in (a, b, c, sh, cin):
                    return self.set_reg(l, d, None)
                self.set_reg(l, d, ((((c << 32 | a) << sh) >> 32) + b + int(cin)) & MASK)
                return
            a, b, sh = v(rest[0]), v(rest[1]), v(rest[2])
            if None in (a, b, sh):
                self.set_reg(l, d, None)
                for p in dests:
                    self.set_pred(l, p, None)
                return
            total = ((a << sh) & MASK) + b
            self.set_reg(l, d, total & MASK)
            for p in dests:
                self.set_pred(l, p, total >> 32 > 0)
            return
        if base == "ISETP":
            cmp = parts[1]
            unsigned = "U32" in mods
            bop = next((b for b in ("AND", "OR", "XOR") if b in mods), "AND")
            ex = "EX" in mods
            a, b = v(ops[2]), v(ops[3])
            c = self.pred(l, ops[4])
            prev = self.pred(l, ops[5]) if ex else None
            if None in (a, b, c) or (ex and prev is None):
                self.set_pred(l, ops[0], None)
                self.set_pred(l, ops[1], None)
                return
            if not unsigned:
                a, b = signed(a), signed(b)
            lt, eq = a < b, a == b
            r = {"LT": lt, "LE": lt or eq, "GT": not (lt or eq), "GE": not lt, "EQ": eq, "NE": not eq}[cmp]
            if ex:
                r = {"LT": lt or (eq and prev), "LE": lt or (eq and prev), "GT": (not lt and not eq) or (eq and prev),
                     "GE": (not lt and not eq) or (eq and prev), "EQ": eq and prev, "NE": (not eq) or prev}[cmp]
            combine = {"AND": lambda x, y: x and y, "OR": lambda x, y: x or y, "XOR": lambda x, y: x != y}[bop]
            self.set_pred(l, ops[0], combine(r, c))
            self.set_pred(l, ops[1], combine(not r, c))
            return
        if base == "SEL":
            c = self.pred(l, ops[3])
            a, b = v(ops[1]), v(ops[2])
            self.set_reg(l, d, None if c is None else (a if c else b))
            return
        if base == "LOP3":
            pdest = None
            if re.match(r"^U?P(T|\d)$", ops[0]):
                pdest, ops = ops[0], ops[1:]
                d = ops[0]
            elif len(ops) > 1 and re.match(r"^U?P(T|\d)$", ops[1]):
                pdest = ops[1]
                ops = [ops[0]] + ops[2:]
            a, b, c, lut = v(ops[1]), v(ops[2]), v(ops[3]), v(ops[4])
            r = None if None in (a, b, c, lut) else lut3(a, b, c, lut)
            self.set_reg(l, d, r)
            if pdest:
                self.set_pred(l, pdest, None if r is None else r != 0)
            return
        if base == "PLOP3":
            a, b, c = self.pred(l, ops[2]), self.pred(l, ops[3]), self.pred(l, ops[4])
            lut = v(ops[5])
            if None in (a, b, c, lut):
                self.set_pred(l, ops[0], None)
                self.set_pred(l, ops[1], None)
                return
            bit = lut3(-int(a) & MASK, -int(b) & MASK, -int(c) & MASK, lut) & 1
            self.set_pred(l, ops[0], bool(bit))
            lut2 = v(ops[6]) if len(ops) > 6 else 0
            bit2 = lut3(-int(a) & MASK, -int(b) & MASK, -int(c) & MASK, lut2) & 1 if lut2 is not None else None
            self.set_pred(l, ops[1], None if bit2 is None else bool(bit2))
            return
        if base == "SHF":
            left = parts[1] == "L"
            kind = parts[2]
            hi = "HI" in mods
            a, s, b = v(ops[1]), v(ops[2]), v(ops[3])
            if None in (a, s, b):
                return self.set_reg(l, d, None)
            s &= 63 if kind in ("U64", "S64") else 31
            if kind in ("U64", "S64"):
                x = b << 32 | a
                if kind == "S64" and b & 0x80000000:
                    x -= 1 << 64
                r = (x << s) if left else (x >> s)
                r = (r >> 32) if hi else r
            else:
                if left:
                    r = ((b << 32 | a) << s) >> 32 if hi else a << s
                else:
                    src = b if hi else a
                    if kind == "S32":
                        src = signed(src)
                    r = src >> s
            self.set_reg(l, d, r & MASK)
            return
        if base == "IMNMX":
            a, b, c = v(ops[1]), v(ops[2]), self.pred(l, ops[3])
            if None in (a, b, c):
                return self.set_reg(l, d, None)
            if "U32" not in mods:
                a, b = signed(a), signed(b)
            self.set_reg(l, d, (min(a, b) if c else max(a, b)) & MASK)
            return
        if opcode.startswith(NO_EFFECT):
            return
        # Anything else: its destination is unknown from here on.
        self.clobber(l, opcode, ops)

#!/usr/bin/env python3
"""Static worst-case stack use of the firmware, per call chain from its entry points.

    stack_usage.py FIRMWARE.elf BUILD_DIR [--reserve BYTES] [--objdump TOOL] [--cxxfilt TOOL]

Frames: GCC's call-graph files (-fcallgraph-info=su writes a .ci beside each object,
carrying the .su figures keyed by symbol name) for the code we compile; functions
without one (libgcc, newlib's printf and allocator) get the sum of every stack-pointer
decrement in their disassembly, which is their prologue in practice and an upper bound
otherwise.

Calls: the disassembly of the linked image, so that helper calls the compiler inserts and
the library's internal calls are all seen: bl/blx, branches to another function (tail
calls, counted as if the caller's frame were still there), and fall-through from a
function without a size into the next. An indirect call may reach any function whose
address the image holds as a data word (literal pools, tables: with these flags GCC
loads addresses from literal pools, not with movw/movt); that covers the output callback
newlib's printf passes around. Recursion, a frame of unknown size and an indirect call
with no candidate are reported and make the analysis fail.

The worst case is the deepest chain from the reset vector, then one exception frame (the
core pushes 8 words on an 8-byte aligned stack), then the deepest handler of the vector
table. Exit status 1 if that exceeds the reserve (by default the size of `pulStack`),
or if the chain cannot be bounded; 2 on bad input.
"""

import argparse
import bisect
import glob
import os
import re
import struct
import subprocess
import sys

EXCEPTION_FRAME = 32
THREAD_ENTRY_SLOT = 1      # reset vector; slot 0 is the initial stack pointer
FIRST_HANDLER_SLOT = 2

COND = r"(?:eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?"
BRANCH = re.compile(rf"^(?:b{COND}(?:\.n|\.w)?|cbn?z)$")
CALL = re.compile(rf"^bl{COND}(?:\.w)?$")
CALL_REG = re.compile(rf"^blx{COND}$")
BX = re.compile(rf"^bx{COND}$")
TARGET = re.compile(r"\b([0-9a-f]+) <[^>]+>")
INSN = re.compile(r"^\s*([0-9a-f]+):\t(\S+)(?:\t(.*))?$")


class Fatal(Exception):
    pass


# --- ELF: symbols and section contents -------------------------------------------------

class Elf:
    def __init__(self, path):
        try:
            with open(path, "rb") as f:
                self.data = f.read()
        except OSError as e:
            raise Fatal(f"{path}: {e.strerror}")
        d = self.data
        if len(d) < 52 or d[:4] != b"\x7fELF":
            raise Fatal(f"{path}: not an ELF file")
        if d[4] != 1 or d[5] != 1:
            raise Fatal(f"{path}: not a 32-bit little-endian ELF file")
        etype, machine = struct.unpack_from("<HH", d, 16)
        if machine != 40:
            raise Fatal(f"{path}: not an ARM ELF file")
        if etype != 2:
            raise Fatal(f"{path}: not a linked executable (a relocatable object?)")
        shoff, = struct.unpack_from("<I", d, 32)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", d, 46)
        if shoff == 0 or shoff + shnum * shentsize > len(d) or shstrndx >= shnum:
            raise Fatal(f"{path}: truncated or without section headers")
        self.sections = []
        for i in range(shnum):
            name, typ, flags, addr, off, size, link, _, _, entsize = struct.unpack_from(
                "<10I", d, shoff + i * shentsize)
            if typ != 8 and off + size > len(d):   # SHT_NOBITS has no file contents
                raise Fatal(f"{path}: truncated: section {i} runs past the end of the file")
            self.sections.append(dict(name=name, type=typ, flags=flags, addr=addr, off=off,
                                      size=size, link=link, entsize=entsize))
        shstr = self.sections[shstrndx]
        for s in self.sections:
            s["name"] = self._string(shstr, s["name"])

    def _string(self, sec, off):
        start = sec["off"] + off
        end = self.data.find(b"\0", start, sec["off"] + sec["size"])
        return self.data[start:end if end >= 0 else start].decode(errors="replace")

    def section(self, name):
        return next((s for s in self.sections if s["name"] == name), None)

    def symbols(self):
        """(name, value, size, type, bind, shndx, file) for every symbol; `file` is the
        source file of a local symbol, from the STT_FILE entry before it."""
        symtab = next((s for s in self.sections if s["type"] == 2), None)
        if symtab is None:
            raise Fatal("the firmware image has no symbol table (stripped?)")
        if symtab["link"] >= len(self.sections):
            raise Fatal("the symbol table names no string table")
        strtab = self.sections[symtab["link"]]
        out, file = [], None
        for off in range(symtab["off"], symtab["off"] + symtab["size"], 16):
            name, value, size, info, _, shndx = struct.unpack_from("<IIIBBH", self.data, off)
            typ, bind = info & 15, info >> 4
            name = self._string(strtab, name)
            if typ == 4:      # STT_FILE
                file = name
                continue
            out.append((name, value, size, typ, bind, shndx, file if bind == 0 else None))
        return out

    def words(self, sec):
        """(address, word) for every aligned word of an allocated section with contents."""
        body = self.data[sec["off"]:sec["off"] + sec["size"]]
        skip = (-sec["addr"]) % 4
        for i in range(skip, len(body) - 3, 4):
            yield sec["addr"] + i, struct.unpack_from("<I", body, i)[0]


# --- Functions of the image ------------------------------------------------------------

class Function:
    def __init__(self, start):
        self.start = start
        self.end = start
        self.names = []          # (name, bind, file)
        self.frame = None        # bytes
        self.frame_source = None
        self.unbounded = None    # why the frame has no bound
        self.calls = {}          # callee start -> kind
        self.indirect = False
        self.sizeless = False
        self.insns = []

    @property
    def name(self):
        for n, bind, _ in self.names:   # a global, strong name reads best
            if bind == 1:
                return n
        return self.names[0][0]


def load_functions(elf):
    funcs = {}
    for name, value, size, typ, bind, shndx, file in elf.symbols():
        if typ != 2 or shndx == 0 or not name:   # STT_FUNC, defined
            continue
        start = value & ~1
        f = funcs.setdefault(start, Function(start))
        f.names.append((name, bind, file))
        f.end = max(f.end, start + size)
    starts = sorted(funcs)
    for a, b in zip(starts, starts[1:] + [None]):
        if funcs[a].end == a:   # no size (hand-written code): up to the next function
            funcs[a].end = b if b is not None else a
            funcs[a].sizeless = True
    return funcs


def read_ci_frames(build_dir):
    """{(source basename or None, symbol): (bytes, qualifier)} from the .ci files."""
    paths = glob.glob(os.path.join(build_dir, "**", "*.ci"), recursive=True)
    if not paths:
        raise Fatal(f"{build_dir}: no .ci call-graph files (build the firmware with -fcallgraph-info=su)")
    node = re.compile(r'node: \{ title: "([^"]*)" label: "[^"]*\\n(\d+) bytes \(([^)]*)\)"')
    frames = {}
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            for m in node.finditer(f.read()):
                title, size, qual = m.group(1), int(m.group(2)), m.group(3)
                # A local symbol's title is "source:symbol".
                src, _, sym = title.rpartition(":")
                frames[(os.path.basename(src) if src else None, sym)] = (size, qual)
    return frames


def disassemble(objdump, elf_path):
    try:
        out = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf_path], check=True,
                             capture_output=True, text=True).stdout
    except FileNotFoundError:
        raise Fatal(f"{objdump} not found")
    except subprocess.CalledProcessError as e:
        raise Fatal(f"{objdump} failed: {e.stderr.strip()}")
    insns = []
    for line in out.splitlines():
        m = INSN.match(line)
        if m and not m.group(2).startswith("."):
            ops = re.split(r"\s[@;]", m.group(3) or "")[0].strip()
            insns.append((int(m.group(1), 16), m.group(2), ops))
    return insns


def sp_decrement(mnemonic, ops):
    """Bytes an instruction takes from the stack: 0, a number, or None when the stack
    pointer is set from a register."""
    if mnemonic.startswith(("push", "vpush")) or mnemonic.startswith("stmdb") and ops.startswith("sp!"):
        regs = ops[ops.index("{") + 1:ops.index("}")].split(",")
        return 4 * len(regs) * (2 if regs[0].strip().startswith("d") else 1)
    m = re.search(r"\[sp, #-(\d+)\]!", ops)
    if mnemonic.startswith("str") and m:
        return int(m.group(1))
    if not re.match(r"^sp!?(,|$)", ops) or mnemonic.startswith(("str", "cmp", "cmn", "tst")):
        return 0
    if mnemonic.startswith(("ldm", "pop")):
        return 0
    m = re.match(r"^sp, (?:sp, )?#(\d+)$", ops)
    if m and mnemonic.startswith("sub"):
        return int(m.group(1))
    if m and mnemonic.startswith("add"):
        return 0
    return None


def ends_flow(mnemonic, ops):
    """Whether control never passes to the next instruction."""
    return (mnemonic in ("b", "b.n", "b.w", "bx") or mnemonic.startswith(("pop", "ldm")) and "pc}" in ops
            or ops.startswith("pc,"))


def build_graph(elf, funcs, insns, frames):
    """Fills in every function's frame and callees; returns the address-taken functions."""
    starts = sorted(funcs)

    def containing(addr):
        i = bisect.bisect_right(starts, addr) - 1
        return funcs[starts[i]] if i >= 0 and addr < funcs[starts[i]].end else None

    # Each instruction belongs to every function whose range covers it (hand-written
    # entry points share code with the body they lead into).
    addrs = [a for a, _, _ in insns]
    for f in funcs.values():
        f.insns = insns[bisect.bisect_left(addrs, f.start):bisect.bisect_left(addrs, f.end)]

    # Functions whose address the image holds: the candidates of an indirect call.
    vectors = elf.section(".isr_vector")
    taken = set()
    for sec in elf.sections:
        if sec["flags"] & 2 and sec["type"] == 1 and sec is not vectors:   # SHF_ALLOC, PROGBITS
            for _, w in elf.words(sec):
                if w & 1 and (w & ~1) in funcs:
                    taken.add(w & ~1)

    for f in funcs.values():
        frame, dynamic = 0, False
        for addr, mn, ops in f.insns:
            dec = sp_decrement(mn, ops)
            if dec is None:
                dynamic = True
            else:
                frame += dec
            target = TARGET.search(ops)
            if CALL.match(mn) or BRANCH.match(mn):
                if not target:
                    continue
                dest = int(target.group(1), 16)
                if f.start < dest < f.end or dest == f.start and not CALL.match(mn):
                    continue          # a branch, or a local subroutine, inside the function
                callee = containing(dest)
                if callee is None:
                    raise Fatal(f"{f.name}: {mn} at 0x{addr:08x} goes to 0x{dest:08x}, outside any function")
                if callee is f and not CALL.match(mn):
                    continue          # into code it shares with an alias of itself
                f.calls.setdefault(callee.start, "call" if CALL.match(mn) else "tail call")
            elif (CALL_REG.match(mn) or (BX.match(mn) and ops != "lr")
                  or re.match(r"^mov\S*$", mn) and ops.startswith("pc,")
                  or re.match(r"^ldr\S*$", mn) and ops.startswith("pc,") and "[sp" not in ops
                  or re.match(r"^ldm\S*$", mn) and "pc}" in ops and not ops.startswith("sp")):
                f.indirect = True
                for t in taken:
                    f.calls.setdefault(t, "indirect")
        nxt = funcs.get(f.end)
        if f.sizeless and f.insns and nxt is not None and not ends_flow(*f.insns[-1][1:]):
            f.calls.setdefault(nxt.start, "falls into")

        ci = [frames.get((file, n)) for n, _, file in f.names]
        ci = [c for c in ci if c]
        if ci:
            size, qual = max(ci)
            f.frame, f.frame_source = size, ".su"
            if qual == "dynamic":
                f.unbounded = "frame of dynamic size"
        else:
            f.frame, f.frame_source = frame, "prologue"
            if dynamic:
                f.unbounded = "stack pointer set from a register"
    return sorted(taken)


# --- Worst chains ----------------------------------------------------------------------

class Analysis:
    def __init__(self, funcs):
        self.funcs = funcs
        self.memo = {}
        self.problems = []

    def deepest(self, start, stack=()):
        """(bytes, chain of function starts) of the deepest chain from `start`."""
        if start in self.memo:
            return self.memo[start]
        f = self.funcs[start]
        if f.unbounded:
            self.problems.append(f"{f.name}: {f.unbounded}")
        best = (0, [])
        path = stack + (start,)
        for callee in sorted(f.calls):
            if callee in path:
                cycle = path[path.index(callee):] + (callee,)
                self.problems.append("recursion: " + " -> ".join(self.funcs[c].name for c in cycle))
                continue
            depth = self.deepest(callee, path)
            if depth[0] > best[0] or not best[1]:
                best = depth
        if f.indirect and not any(k == "indirect" for k in f.calls.values()):
            self.problems.append(f"{f.name}: indirect call with no known target")
        result = (f.frame + best[0], [start] + best[1])
        self.memo[start] = result
        return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("elf", help="the linked firmware image")
    ap.add_argument("build_dir", help="the firmware's build tree, searched for .ci files")
    ap.add_argument("--reserve", type=int, help="stack bytes available (default: the size of pulStack)")
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--cxxfilt", default="arm-none-eabi-c++filt")
    args = ap.parse_args()

    try:
        elf = Elf(args.elf)
        funcs = load_functions(elf)
        frames = read_ci_frames(args.build_dir)
        taken = build_graph(elf, funcs, disassemble(args.objdump, args.elf), frames)

        reserve = args.reserve
        if reserve is None:
            stack = [s for s in elf.symbols() if s[0] == "pulStack" and s[3] == 1]
            if not stack:
                raise Fatal("no pulStack object in the image: give --reserve")
            reserve = stack[0][2]

        vectors = elf.section(".isr_vector")
        if vectors is None:
            raise Fatal("the image has no .isr_vector section")
        table = [w for _, w in elf.words(vectors)]
        entries = [(slot, w & ~1) for slot, w in enumerate(table)
                   if slot >= THREAD_ENTRY_SLOT and w & 1 and (w & ~1) in funcs]
        thread = [start for slot, start in entries if slot == THREAD_ENTRY_SLOT]
        if not thread:
            raise Fatal("the reset vector does not point at a function")
        handlers = sorted({start for slot, start in entries if slot >= FIRST_HANDLER_SLOT})
    except Fatal as e:
        print(f"stack_usage: {e}", file=sys.stderr)
        return 2

    names = demangler(args.cxxfilt, [f.name for f in funcs.values()])
    an = Analysis(funcs)
    t_bytes, t_chain = an.deepest(thread[0])
    h = sorted(((an.deepest(s), s) for s in handlers), key=lambda x: -x[0][0])
    (h_bytes, h_chain), _ = h[0] if h else ((0, []), None)
    frame_at = (t_bytes + 7) // 8 * 8 + EXCEPTION_FRAME
    worst = frame_at + h_bytes

    def show_chain(title, total, chain, base=0):
        print(f"  {title}: {total} bytes")
        depth = base
        for prev, start in zip([None] + chain, chain):
            f = funcs[start]
            depth += f.frame
            how = "" if prev is None else f"  ({funcs[prev].calls[start]})"
            note = "" if f.frame_source == ".su" else f"  [{f.frame_source}]"
            print(f"    {depth:5d}  {f.frame:4d}  {names(f.name)}{how}{note}")

    print("firmware stack, static worst case per call chain (depth, frame, function)")
    show_chain("thread, from the reset vector", t_bytes, t_chain)
    # The runner-up: the deepest chain that leaves the first one somewhere.
    alts, base = [], 0
    for i, (here, taken_next) in enumerate(zip(t_chain, t_chain[1:])):
        base += funcs[here].frame
        alts += [(base + an.deepest(c)[0], t_chain[:i + 1] + an.deepest(c)[1])
                 for c in funcs[here].calls if c != taken_next]
    if alts:
        show_chain("next deepest thread chain", *max(alts, key=lambda a: a[0]))
    if h_chain:
        show_chain(f"deepest handler, on top of the exception frame at {frame_at}", h_bytes, h_chain, frame_at)
        others = ", ".join(f"{names(funcs[s].name)} {b}" for (b, _), s in h[1:] if b)
        if others:
            print(f"  other handlers: {others}")
    indirect = sorted(names(f.name) for f in funcs.values() if f.indirect and f.insns)
    if indirect and taken:
        print(f"  indirect calls in {', '.join(indirect)} may reach: "
              + ", ".join(names(funcs[t].name) for t in taken))
    print(f"  worst case: thread {t_bytes} + exception frame {frame_at - t_bytes}"
          f" + handler {h_bytes} = {worst} of {reserve} bytes ({reserve - worst} free)"
          + (", but not a bound: see below" if an.problems else ""))

    for p in dict.fromkeys(an.problems):
        print(f"stack_usage: cannot bound: {p}", file=sys.stderr)
    if an.problems:
        return 1
    if worst > reserve:
        print(f"stack_usage: the worst case of {worst} bytes exceeds the {reserve}-byte reserve", file=sys.stderr)
        return 1
    return 0


def demangler(tool, symbols):
    """Readable names, by one run of c++filt; the symbols themselves without it."""
    symbols = sorted(set(symbols))
    try:
        out = subprocess.run([tool], input="\n".join(symbols) + "\n", capture_output=True,
                             text=True, check=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        out = []
    table = dict(zip(symbols, out)) if len(out) == len(symbols) else {}
    return lambda sym: table.get(sym, sym)


if __name__ == "__main__":
    sys.exit(main())

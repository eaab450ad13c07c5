#!/usr/bin/env python3
"""The benchmark set: each program of build/targets/bench_*.elf (and the three
engine loops, loop_*.elf) run as the same image on every runner, whole
processes timed by the wall clock: the board on our engine (translated and
interpreted) and on Unicorn, and QEMU's stm32vldiscovery with and without
-icount shift=0. Prints a table of wall seconds, the board's ratio to each
QEMU column and the geometric means, and fails if a program's checksum line
(its first line of output) or exit status differs between runners."""

import argparse
import math
import os
import shutil
import subprocess
import sys
import time

QEMU = ["qemu-system-arm", "-M", "stm32vldiscovery", "-nographic", "-monitor", "none", "-serial", "none",
        "-semihosting"]


def runners(vboard, have_qemu):
    board = [vboard, "run", None, "--semihosting", "--quiet", "--seconds", "100000"]
    # (name, command with None for the image, environment, whether its output is on stderr)
    r = [("board", board + ["--engine", "thumb"], {}, False),
         ("interp", board + ["--engine", "thumb"], {"VBOARD_TRANSLATE": "0"}, False),
         ("unicorn", board + ["--engine", "unicorn"], {}, False)]
    if have_qemu:
        # QEMU writes the semihosting console to its standard error.
        r += [("qemu", QEMU + ["-kernel", None], {}, True),
              ("qemu-ic", QEMU + ["-icount", "shift=0", "-kernel", None], {}, True)]
    return r


def run_one(cmd, elf, env_extra, on_stderr, timeout):
    cmd = [elf if c is None else c for c in cmd]
    env = dict(os.environ, **env_extra)
    err = subprocess.STDOUT if on_stderr else subprocess.DEVNULL
    t0 = time.monotonic()
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=err, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return math.inf, [f"(no answer in {timeout} s)"], None
    wall = time.monotonic() - t0
    lines = p.stdout.decode(errors="replace").splitlines()
    return wall, lines or ["(no output)"], p.returncode


def geomean(xs):
    xs = [x for x in xs if x and math.isfinite(x) and x > 0]
    return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--targets", default="build/targets", help="where the bench_*.elf programs are")
    ap.add_argument("--vboard", default="build/vboard", help="the vboard program")
    ap.add_argument("--runs", type=int, default=int(os.environ.get("BENCH_RUNS", "1")),
                    help="runs of each, the best kept (BENCH_RUNS)")
    ap.add_argument("--timeout", type=float, default=600, help="seconds one run may take")
    ap.add_argument("--only", default="", help="comma-separated program names (default: all)")
    a = ap.parse_args()

    if not os.access(a.vboard, os.X_OK):
        sys.exit(f"bench_set: no vboard program at {a.vboard} (build it with make host)")
    programs = sorted(f[:-4] for f in os.listdir(a.targets) if f.startswith("bench_") and f.endswith(".elf")) \
        if os.path.isdir(a.targets) else []
    if not programs:
        sys.exit(f"bench_set: no bench_*.elf in {a.targets} (build them with make firmware)")
    programs += sorted(f[:-4] for f in os.listdir(a.targets) if f.startswith("loop_") and f.endswith(".elf"))
    if a.only:
        wanted = set(a.only.split(","))
        programs = [p for p in programs if p in wanted or p.removeprefix("bench_") in wanted]
    have_qemu = shutil.which("qemu-system-arm") is not None
    rs = runners(a.vboard, have_qemu)

    print(f"benchmark set: the same image on each runner; wall seconds of the whole process, best of {a.runs}")
    print("  board: our engine; interp: VBOARD_TRANSLATE=0; unicorn: --engine unicorn; "
          "qemu-ic: qemu -icount shift=0")
    if not have_qemu:
        print("  qemu-system-arm is not installed: the QEMU columns are left out")
    head = f"{'program':<18}" + "".join(f"{n:>9}" for n, *_ in rs)
    if have_qemu:
        head += f"{'b/qemu':>9}{'b/qemu-ic':>10}"
    print("\n" + head + "  checksum")
    walls = {n: [] for n, *_ in rs}
    ratios = {"qemu": [], "qemu-ic": []}
    problems = []
    notes = []  # what a program prints after its checksum on the board (a score)
    for prog in programs:
        elf = os.path.join(a.targets, prog + ".elf")
        best, lines = {}, {}
        for name, cmd, env, on_stderr in rs:
            for _ in range(a.runs):
                wall, out, status = run_one(cmd, elf, env, on_stderr, a.timeout)
                if status != 0:
                    problems.append(f"{prog}: {name} ended with status {status} ({out[0]})")
                best[name] = min(best.get(name, math.inf), wall)
                lines[name] = out[0]
                if name == "board":
                    board_rest = out[1:]
        for n in best:
            walls[n].append(best[n])
        row = f"{prog.removeprefix('bench_'):<18}" + "".join(f"{best[n]:9.2f}" for n, *_ in rs)
        if have_qemu:
            for q in ("qemu", "qemu-ic"):
                ratios[q].append(best["board"] / best[q])
            row += f"{ratios['qemu'][-1]:9.2f}{ratios['qemu-ic'][-1]:10.2f}"
        agree = len(set(lines.values())) == 1
        print(row + "  " + ("agree " if agree else "DIFFER ") + lines["board"], flush=True)
        notes += [f"{prog.removeprefix('bench_')} on the board: {l}" for l in board_rest]
        if not agree:
            problems.append(f"{prog}: the checksums differ: " + ", ".join(f"{n} '{l}'" for n, l in lines.items()))
    row = f"{'geometric mean':<18}" + "".join(f"{geomean(walls[n]):9.2f}" for n, *_ in rs)
    if have_qemu:
        row += f"{geomean(ratios['qemu']):9.2f}{geomean(ratios['qemu-ic']):10.2f}"
    print(row)
    if have_qemu:
        print("  b/qemu, b/qemu-ic: the board's wall time over QEMU's (below 1: the board is faster)")
    for n in notes:
        print(n)
    if problems:
        for p in problems:
            print("bench_set: " + p, file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()

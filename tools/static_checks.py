#!/usr/bin/env python3
"""cppcheck, clang-tidy and the size rules over the firmware and the host code.

    static_checks.py cppcheck|clang-tidy --host-build DIR --firmware-build DIR [--jobs N]
    static_checks.py sizes

Both read the compilation databases CMake exports (compile_commands.json) of the host
build and of the firmware's cross build; only the files of this repository are checked.
clang-tidy reads .clang-tidy at the repository root. For the firmware it gets a copy of
the database rewritten for clang: the arm-none-eabi target, the cross toolchain's newlib
and libstdc++ headers in GCC's order, and none of GCC's own flags or headers. cppcheck's
suppressions, each with its reason, are in tools/cppcheck-suppressions.txt.

The size rules: no source file over 700 lines (`sizes`), no function over 150 (clang-tidy's
readability-function-size, set in .clang-tidy). The few known to break them until their
split lands are named below, and every run lists them.

Exit status 0 when clean, 1 on findings, 2 when a tool or a database is missing.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIRS = ("firmware", "sim", "tests", "bench")
# Flags of the cross GCC that clang does not take; none changes what the code means.
GCC_ONLY = re.compile(r"^-(fstack-usage|fcallgraph-info(=.*)?|fno-use-cxa-atexit)$")

MAX_FILE_LINES = 700
SIZE_DIRS = SOURCE_DIRS + ("fuzz", "tools", "examples")
SIZE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".py")
# Sources let over the limits, named one by one so that nothing new joins them unseen;
# only sim/cpu may be here. None is now.
OVERSIZE_FILES: set[str] = set()
OVERSIZE_FUNCTIONS: set[tuple[str, str]] = set()
assert all(f.startswith("sim/cpu/") for f in OVERSIZE_FILES | {f for f, _ in OVERSIZE_FUNCTIONS})

CHATTER = re.compile(r"^\d+ warnings? (and \d+ errors? )?generated\.$")
DIAGNOSTIC = re.compile(r"^(?P<file>.+?):\d+:\d+: (?:warning|error): (?P<text>.*) \[(?P<checks>[^\]]+)\]$")
FUNCTION_SIZE = re.compile(r"^function '(?P<name>[^']+)' exceeds recommended size/complexity thresholds$")
SIZE_NOTE = re.compile(r": note: (\d+) lines including whitespace and comments")


class Fatal(Exception):
    pass


def load_db(build_dir):
    path = os.path.join(build_dir, "compile_commands.json")
    try:
        with open(path, encoding="utf-8") as f:
            entries = json.load(f)
    except OSError:
        raise Fatal(f"{path}: missing (configure that build first)")
    except json.JSONDecodeError as e:
        raise Fatal(f"{path}: {e}")
    ours = [e for e in entries
            if os.path.relpath(os.path.abspath(e["file"]), ROOT).split(os.sep)[0] in SOURCE_DIRS]
    if not ours:
        raise Fatal(f"{path}: no source file of this repository in it")
    return ours


def arguments(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def cross_includes(gcc, cpu_flags):
    """The cross compiler's C++ include directories in search order, without GCC's own
    (stddef.h, stdint-gcc.h...), whose place clang's built-in headers take."""
    try:
        out = subprocess.run([gcc, *cpu_flags, "-xc++", "-E", "-v", os.devnull, "-o", os.devnull],
                             capture_output=True, text=True, check=True).stderr
        internal = os.path.dirname(subprocess.run([gcc, "-print-file-name=include"], capture_output=True,
                                                  text=True, check=True).stdout.strip())
    except (OSError, subprocess.CalledProcessError) as e:
        raise Fatal(f"{gcc}: cannot query its include directories ({e})")
    listing = out.split("#include <...> search starts here:")[1].split("End of search list.")[0]
    dirs = [os.path.normpath(d.strip()) for d in listing.splitlines() if d.strip()]
    return [d for d in dirs if not d.startswith(internal + os.sep)]


def firmware_db_for_clang(entries, out_dir):
    """Writes the firmware's database rewritten for clang into out_dir; returns the dir."""
    first = arguments(entries[0])
    cpu = [a for a in first if a.startswith(("-mcpu=", "-mthumb", "-mfloat-abi="))]
    includes = cross_includes(first[0], cpu)
    rewritten = []
    for e in entries:
        args = [a for a in arguments(e)[1:] if not GCC_ONLY.match(a)]
        args = ["clang++", "--target=arm-none-eabi", "-nostdlibinc"] + \
               [f"-isystem{d}" for d in includes] + args
        rewritten.append({"directory": e["directory"], "file": e["file"], "arguments": args})
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump(rewritten, f, indent=1)
    return out_dir


def need(tool):
    if shutil.which(tool) is None:
        raise Fatal(f"{tool} not found (make deps installs it)")


def run_cppcheck(host, firmware, work, jobs):
    need("cppcheck")
    found = 0
    for label, build, platform in (("host", host, "native"), ("firmware", firmware, "arm32-wchar_t4")):
        files = load_db(build)
        cache = os.path.join(work, f"cppcheck-{label}")
        os.makedirs(cache, exist_ok=True)
        cmd = ["cppcheck", f"--project={os.path.join(build, 'compile_commands.json')}",
               f"--platform={platform}", "--std=c++20", "--library=googletest",
               "--enable=warning,performance,portability,style", "--inline-suppr",
               f"--suppressions-list={os.path.join(ROOT, 'tools', 'cppcheck-suppressions.txt')}",
               f"--cppcheck-build-dir={cache}", f"-j{jobs}", "--quiet", "--error-exitcode=1",
               "--template={file}:{line}: {severity}: {message} [{id}]"]
        r = subprocess.run(cmd, capture_output=True, text=True)
        report = (r.stdout + r.stderr).strip()
        if report:
            print(report)
        found += r.returncode != 0
        print(f"cppcheck {label}: {len(files)} files, {'findings' if r.returncode else 'clean'}")
    return 1 if found else 0


def run_clang_tidy(host, firmware, work, jobs):
    need("clang-tidy")
    fw_db = firmware_db_for_clang(load_db(firmware), os.path.join(work, "clang-tidy-firmware"))
    files = sorted({(host, e["file"]) for e in load_db(host)} | {(fw_db, e["file"]) for e in load_db(firmware)})

    def tidy(job):
        db, path = job
        r = subprocess.run(["clang-tidy", "--quiet", f"-p={db}", path], capture_output=True, text=True)
        # Drop the "N warnings generated" chatter about suppressed system-header warnings.
        text = "\n".join(line for line in (r.stdout + r.stderr).splitlines() if not CHATTER.match(line))
        rest, known = take_known_oversize(text)
        # Only the known ones found: clang-tidy's status is theirs.
        return path, 0 if known and not rest else r.returncode, rest, known

    failed, known = [], set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, rc, text, found in pool.map(tidy, files):
            known.update(found)
            if rc != 0 or text:
                failed.append(path)
                print(text or f"{path}: clang-tidy exited with status {rc}")
    report_known_functions(known)
    print(f"clang-tidy: {len(files)} files, "
          + (f"findings in {len(failed)}" if failed else "clean"))
    return 1 if failed else 0


def take_known_oversize(text):
    """Splits clang-tidy's output into the rest and the known oversize functions
    ((file, function, lines) each), a diagnostic being its line and the notes after it."""
    blocks = []
    for line in text.splitlines():
        m = DIAGNOSTIC.match(line)
        if m or not blocks:
            blocks.append((m, [line]))
        else:
            blocks[-1][1].append(line)
    rest, known = [], []
    for m, lines in blocks:
        size = m and "readability-function-size" in m["checks"].split(",") and FUNCTION_SIZE.match(m["text"])
        where = size and (os.path.relpath(os.path.abspath(m["file"]), ROOT), size["name"])
        if where in OVERSIZE_FUNCTIONS:
            count = next((n.group(1) for n in map(SIZE_NOTE.search, lines) if n), "?")
            known.append((*where, count))
        else:
            rest.extend(lines)
    return "\n".join(rest).strip(), known


def report_known_functions(known):
    for path, name, count in sorted(known):
        print(f"{path}: {name}: {count} lines, known to be over 150 until its split lands")
    for path, name in sorted(OVERSIZE_FUNCTIONS - {(p, n) for p, n, _ in known}):
        print(f"{path}: {name}: no longer over 150 lines: take it off OVERSIZE_FUNCTIONS")


def source_files():
    for top in SIZE_DIRS:
        for folder, dirs, names in os.walk(os.path.join(ROOT, top)):
            dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build")))
            for name in sorted(names):
                if name.endswith(SIZE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), ROOT)


def run_sizes():
    """Every source file within MAX_FILE_LINES lines, but the known ones, which are named."""
    over, files = [], 0
    for path in source_files():
        files += 1
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            lines = sum(1 for _ in f)
        if lines <= MAX_FILE_LINES:
            if path in OVERSIZE_FILES:
                print(f"{path}: no longer over {MAX_FILE_LINES} lines: take it off OVERSIZE_FILES")
        elif path in OVERSIZE_FILES:
            print(f"{path}: {lines} lines, known to be over {MAX_FILE_LINES} until its split lands")
        else:
            over.append(path)
            print(f"{path}: {lines} lines, over the {MAX_FILE_LINES} a source file may have: split it")
    print(f"sizes: {files} files, " + (f"{len(over)} over {MAX_FILE_LINES} lines" if over else "clean"))
    return 1 if over else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("tool", choices=("cppcheck", "clang-tidy", "sizes"))
    ap.add_argument("--host-build", help="host build tree with compile_commands.json")
    ap.add_argument("--firmware-build", help="firmware build tree with compile_commands.json")
    ap.add_argument("--work", help="scratch directory (default: static-checks in the host build tree)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = ap.parse_args()
    if args.tool == "sizes":
        return run_sizes()
    if not args.host_build or not args.firmware_build:
        ap.error(f"{args.tool} needs --host-build and --firmware-build")
    work = args.work or os.path.join(args.host_build, "static-checks")
    run = run_cppcheck if args.tool == "cppcheck" else run_clang_tidy
    try:
        return run(os.path.abspath(args.host_build), os.path.abspath(args.firmware_build), work,
                   max(1, args.jobs))
    except Fatal as e:
        print(f"static_checks: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())

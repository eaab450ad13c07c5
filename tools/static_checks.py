#!/usr/bin/env python3
"""cppcheck and clang-tidy over the firmware and the host code.

    static_checks.py cppcheck|clang-tidy --host-build DIR --firmware-build DIR [--jobs N]

Both read the compilation databases CMake exports (compile_commands.json) of the host
build and of the firmware's cross build; only the files of this repository are checked.
clang-tidy reads .clang-tidy at the repository root. For the firmware it gets a copy of
the database rewritten for clang: the arm-none-eabi target, the cross toolchain's newlib
and libstdc++ headers in GCC's order, and none of GCC's own flags or headers. cppcheck's
suppressions, each with its reason, are in tools/cppcheck-suppressions.txt.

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
        text = "\n".join(line for line in (r.stdout + r.stderr).splitlines()
                         if not re.match(r"^\d+ warnings? (and \d+ errors? )?generated\.$", line))
        return path, r.returncode, text.strip()

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, rc, text in pool.map(tidy, files):
            if rc != 0 or text:
                failed.append(path)
                print(text or f"{path}: clang-tidy exited with status {rc}")
    print(f"clang-tidy: {len(files)} files, "
          + (f"findings in {len(failed)}" if failed else "clean"))
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("tool", choices=("cppcheck", "clang-tidy"))
    ap.add_argument("--host-build", required=True, help="host build tree with compile_commands.json")
    ap.add_argument("--firmware-build", required=True, help="firmware build tree with compile_commands.json")
    ap.add_argument("--work", help="scratch directory (default: static-checks in the host build tree)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = ap.parse_args()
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

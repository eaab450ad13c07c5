#!/usr/bin/env python3
"""Sums up soak result files (one key=value line per session, from any number
of shards) into one summary, and checks that every seed asked for is there.

    soak_merge.py [--seeds FIRST:COUNT] RESULTS...

Exit status: 0 when every session passed (and, with --seeds, every seed of the
range has a result), 1 when a session failed or one is missing, 2 on bad input.
"""
import argparse
import shlex
import sys


def parse_line(line, where):
    fields = {}
    for word in shlex.split(line):
        key, sep, value = word.partition("=")
        if not sep:
            raise ValueError(f"{where}: '{word}' is not key=value")
        fields[key] = value
    for key in ("seed", "status"):
        if key not in fields:
            raise ValueError(f"{where}: no {key}")
    return fields


def number(fields, key):
    return float(fields.get(key, "0"))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", help="FIRST:COUNT, the seed range the shards were to cover")
    ap.add_argument("results", nargs="+")
    args = ap.parse_args(argv)

    sessions = {}
    try:
        for path in args.results:
            with open(path, encoding="utf-8") as f:
                for n, line in enumerate(f, 1):
                    if line.strip():
                        fields = parse_line(line, f"{path}:{n}")
                        sessions[int(fields["seed"])] = fields
    except (OSError, ValueError) as e:
        print(f"soak_merge: {e}", file=sys.stderr)
        return 2

    missing = []
    if args.seeds:
        try:
            first, count = (int(v) for v in args.seeds.split(":"))
        except ValueError:
            print(f"soak_merge: --seeds wants FIRST:COUNT, not '{args.seeds}'", file=sys.stderr)
            return 2
        missing = [s for s in range(first, first + count) if s not in sessions]
    if not sessions:
        print("soak: no results")
        return 1

    failed = sorted(s for s, f in sessions.items() if f["status"] != "ok")

    def worst(key):
        seed = max(sessions, key=lambda s: number(sessions[s], key))
        return number(sessions[seed], key), seed

    fit, fit_seed = worst("fit_px")
    track, track_seed = worst("track_max_px")
    stacks = [number(f, "stack") for f in sessions.values()]
    virtual_s = sum(number(f, "end_s") for f in sessions.values())
    lifted = sum(number(f, "across_lift") for f in sessions.values())
    noises = sorted({f.get("noise", "1") for f in sessions.values()})
    print(f"soak: {len(sessions)} sessions, seeds {min(sessions)} to {max(sessions)}, noise x{'/'.join(noises)}, "
          f"{len(failed)} failed, {len(missing)} missing; {virtual_s:.0f} s of virtual time")
    print(f"  worst fit          {fit:.2f} px (seed {fit_seed})")
    print(f"  worst tracking     {track:.2f} px (seed {track_seed}), pen down throughout; "
          f"{lifted:.0f} readings across a lift counted apart")
    print(f"  stack high-water   deepest {max(stacks):.0f} B, mean {sum(stacks) / len(stacks):.0f} B of 1024")
    for s in failed[:20]:
        print(f"  failed seed {s}: {sessions[s].get('problem', '')}  (SOAK_SEED={s} SOAK_SESSIONS=1)")
    if missing:
        shown = ", ".join(str(s) for s in missing[:20])
        print(f"  missing seeds: {shown}{' ...' if len(missing) > 20 else ''}")
    return 1 if failed or missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/bin/sh
# Builds the fuzzers into BUILD_DIR and runs each one from its seeds, with the given
# libFuzzer options (-runs=N or -max_total_time=S). A crash stops the run and leaves
# the input in BUILD_DIR/crashes: keep it in tests/data/fuzz/<target>/.
#   run.sh BUILD_DIR [libFuzzer options]
set -eu
[ $# -ge 1 ] || { echo "usage: run.sh BUILD_DIR [libFuzzer options]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$1
shift
cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ > /dev/null
cmake --build "$build" -j 2 > /dev/null
mkdir -p "$build/crashes"
for target in elf stylus rsp scenario insn uart state; do
  # Each run starts from the seeds alone, so that a given -runs is repeatable.
  work="$build/corpus/$target"
  rm -rf "$work"
  mkdir -p "$work"
  dict=""
  [ -f "$here/$target.dict" ] && dict="-dict=$here/$target.dict"
  # An instruction stream runs a whole program on two engines in lockstep, a
  # thousand times the work of a parser's input: a thirtieth of the runs.
  opts=""
  for o in "$@"; do
    case "$target:$o" in
      insn:-runs=*) opts="$opts -runs=$(( ${o#-runs=} / 30 ))" ;;
      # A state load walks a whole board (a megabyte of memory) twice.
      state:-runs=*) opts="$opts -runs=$(( ${o#-runs=} / 30 ))" ;;
      *) opts="$opts $o" ;;
    esac
  done
  echo "== ${target}_fuzz"
  # shellcheck disable=SC2086
  if ! "$build/${target}_fuzz" -seed=1 -print_final_stats=1 -artifact_prefix="$build/crashes/$target-" $dict \
      $opts "$work" "$here/corpus/$target" > "$build/$target.log" 2>&1; then
    tail -n 40 "$build/$target.log"
    echo "${target}_fuzz failed: the input is in $build/crashes; keep it in tests/data/fuzz/$target/" >&2
    exit 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(average_exec_per_sec|new_units_added)' "$build/$target.log"
done

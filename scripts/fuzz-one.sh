#!/usr/bin/env bash
# Runs one fuzz target for the given seconds on its corpus (kept in
# build/fuzz/corpus-<target>) and its seeds, and prints one line: its runs
# and corpus, or its log's tail and the failure.
#   scripts/fuzz-one.sh TARGET SECONDS, e.g.
#   scripts/fuzz-one.sh build/fuzz/fuzz/fuzz_parcels 20
# (build/fuzz: tests/README.md says how it is configured)
# SECONDS is a whole number, 1 or more (libFuzzer would take 0, or what it
# cannot read, as no limit at all).
set -uo pipefail
usage() { sed -n '2,/^set /{/^set /d;s/^# \{0,1\}//;p}' "$0"; }
if [ $# -ge 1 ] && { [ "$1" = --help ] || [ "$1" = -h ]; }; then
  usage
  exit 0
fi
if [ $# -ne 2 ]; then
  usage
  echo "scripts/fuzz-one.sh: give TARGET and SECONDS${1+, not '$*'}" >&2
  exit 2
fi
target=$1
seconds=$2
if ! [[ $seconds =~ ^[0-9]{1,9}$ ]] || [ $(( 10#$seconds )) -eq 0 ]; then
  usage
  echo "scripts/fuzz-one.sh: SECONDS is '$seconds': give a whole number of seconds, 1 or more" >&2
  exit 2
fi
# A target that is not a built program leaves nothing behind (no corpus
# folder, no log).
if [ ! -f "$target" ] || [ ! -x "$target" ]; then
  usage
  echo "scripts/fuzz-one.sh: TARGET $target is not a built fuzz target: give one of build/fuzz/fuzz/fuzz_*" >&2
  exit 2
fi
name=$(basename "$target")
dir=$(dirname "$(dirname "$target")")
corpus=$dir/corpus-$name
mkdir -p "$corpus"
# The seeds are the tree's, wherever the script is run from.
seeds=$(cd "$(dirname "$0")/.." && pwd)/tests/fuzz/seeds/$name
[ -d "$seeds" ] || seeds=""
log=$dir/$name.log
start=$(date +%s)
# One fuzzing process, in this process's place (no fork per input).
if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/$name-" \
     "$corpus" $seeds >"$log" 2>&1; then
  tail -n 80 "$log"
  echo "-- $name: FAILED after $(( $(date +%s) - start )) s (log in $log)"
  exit 1
fi
runs=$(awk '/^stat::number_of_executed_units:/ { print $2 }' "$log")
echo "-- $name: ${runs:-?} runs in $(( $(date +%s) - start )) s, corpus $(ls "$corpus" | wc -l) inputs"

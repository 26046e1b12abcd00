#!/usr/bin/env bash
# Builds the benchmarks (Release), runs them all and prints the table of
# ratios; see bench/README.md. Arguments go to bench/run_all.py
# (bench/run.sh --help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
# --help, and a mistake in the arguments, before anything is installed
# (where Python is there already; run_all.py checks them again).
if [ -x /usr/bin/python3 ]; then
  for a in "$@"; do
    case $a in -h | --help) exec /usr/bin/python3 bench/run_all.py --help ;; esac
  done
  /usr/bin/python3 bench/run_all.py --check-arguments "$@" || exit $?
fi
scripts/install-bench-deps.sh
exec /usr/bin/python3 bench/run_all.py "$@"

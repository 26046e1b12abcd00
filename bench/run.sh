#!/usr/bin/env bash
# Builds the benchmarks (Release), runs them all and prints the table of
# ratios; see bench/README.md. Arguments go to bench/run_all.py.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-bench-deps.sh
exec /usr/bin/python3 bench/run_all.py "$@"

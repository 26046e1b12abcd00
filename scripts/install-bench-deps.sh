#!/usr/bin/env bash
# Installs what the benchmarks need beyond scripts/install-deps.sh: the
# PostgreSQL server and libpq for the peer's figure, and valgrind for the
# instruction counts. Optional: CI does not run the benchmarks.
#
#   scripts/install-bench-deps.sh      (no arguments)
set -euo pipefail
usage() { sed -n '2,/^set /{/^set /d;s/^# \{0,1\}//;p}' "$0"; }
if [ $# -ge 1 ]; then
  usage
  case $1 in -h | --help) exit 0 ;; esac
  echo "scripts/install-bench-deps.sh takes no arguments (given '$1')" >&2
  exit 2
fi
exec "$(dirname "$0")/install-deps.sh" postgresql libpq-dev valgrind

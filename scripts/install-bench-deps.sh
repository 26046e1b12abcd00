#!/usr/bin/env bash
# Installs what the benchmarks need beyond scripts/install-deps.sh: the
# PostgreSQL server and libpq for the peer's figure, and valgrind for the
# instruction counts. Optional: CI does not run the benchmarks.
set -euo pipefail
exec "$(dirname "$0")/install-deps.sh" postgresql libpq-dev valgrind
